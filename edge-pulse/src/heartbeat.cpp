#include "heartbeat.hpp"

#include <thread>

#include "paths.hpp"
#include "session.hpp"
#include "settings.hpp"
#include "startup.hpp"

namespace heartbeat {

namespace {

const LogTrio& procLog = processLog();

}  // namespace

json::Value heartbeatMessage(std::time_t now) {
    return json::Object{
        {"data", json::Object{{"heartbeat", "OK"}}},
        {"timestamp", static_cast<std::int64_t>(now) * 1000},
    };
}

void sendDataEdgeMqtt(Session& cli, const json::Value& payload, const ConfigInfo& config) {
    cli.publish(topic(config.ProjectCode, config.AssetCode, "heartbeat"), payload);
}

Error RunBody(const AgentProfile& profile, const std::string& mqttType, const Arch& /*archType*/,
              const std::string& rootPath) {
    Result<ConfigInfo> loaded = loadConfig(profile, procLog, configPath(rootPath));
    if (!loaded) return std::move(loaded).takeError();
    const ConfigInfo& config = *loaded;
    const CertPaths certs = certPaths(rootPath, config.ProjectCode);
    ReportCadence cadence;
    if (Error e = reportCadence(settingHeartbeatPeriod, delay, metered::heartbeatPeriod, false, cadence)) {
        procLog.Error("{}", e);
        return abandonStartup(e);
    }

    // Never destroyed: the agent ends through exitsWith, and closing the connection on the way
    // there would tell the broker of an orderly stop.
    Session& session = *new Session(profile, procLog);
    if (Error e = session.open(mqttType, config, certs)) return e;

    for (;;) {
        sendDataEdgeMqtt(session, heartbeatMessage(std::time(nullptr)), config);
        session.wait(cadence.period);
    }
}

}  // namespace heartbeat
