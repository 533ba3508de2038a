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

void RunBody(const AgentProfile& profile, const std::string& mqttType, const Arch& /*archType*/,
             const std::string& rootPath) {
    const ConfigInfo config = loadConfig(profile, procLog, configPath(rootPath));
    const CertPaths certs = certPaths(rootPath, config.ProjectCode);
    ReportCadence cadence;
    if (Error e = reportCadence(settingHeartbeatPeriod, delay, metered::heartbeatPeriod, false, cadence)) {
        procLog.Error("{}", e);
        abandonStartup(e);
    }

    Session session(profile, procLog);
    session.open(mqttType, config, certs);

    for (;;) {
        sendDataEdgeMqtt(session, heartbeatMessage(std::time(nullptr)), config);
        session.wait(cadence.period);
    }
}

}  // namespace heartbeat
