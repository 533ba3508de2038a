#include "publishing.hpp"

#include "paths.hpp"
#include "session.hpp"
#include "settings_table.hpp"
#include "startup.hpp"

std::string Publishing::topicOf(std::string_view kind) const {
    return topic(config.ProjectCode, config.AssetCode, kind);
}

bool Publishing::sendDataEdgeMqtt(std::string_view kind, const json::Value& payload) const {
    return session.publish(topicOf(kind), payload);
}

Error runPublishing(const AgentProfile& profile, const LogTrio& log, const std::string& mqttType,
                    const std::string& rootPath, const ReportSetting& setting, const Cycle& cycle) {
    Result<ConfigInfo> loaded = loadConfig(profile, log, configPath(rootPath));
    if (!loaded) return std::move(loaded).takeError();
    const ConfigInfo& config = *loaded;
    const CertPaths certs = certPaths(rootPath, config.ProjectCode);
    // Read and checked at start.
    const ReportCadence cadence = processSettings().cadence(setting.periodName, setting.changes);
    const std::chrono::seconds pause = setting.pause ? setting.pause(cadence.period) : cadence.period;

    Session& session = *new Session(profile, log);
    if (Error e = session.open(mqttType, config, certs)) return e;

    Publishing p{config, session, ReportGate{}};
    p.gate.cadence = cadence;
    for (;;) {
        if (Error e = cycle(p)) return e;
        session.wait(pause);
    }
}
