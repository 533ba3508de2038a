#include "heartbeat.hpp"

#include <memory>
#include <thread>

#include "paths.hpp"
#include "session.hpp"
#include "settings.hpp"
#include "startup.hpp"

namespace heartbeat {

namespace {

const LogTrio& procLog = processLog();
std::unique_ptr<Session> cli;

}  // namespace


json::Value heartbeatMessage(std::time_t now) {
    return json::Object{
        {"data", json::Object{{"heartbeat", "OK"}}},
        {"timestamp", static_cast<std::int64_t>(now) * 1000},
    };
}

void sendDataEdgeMqtt(const json::Value& payload, const ConfigInfo& config) {
    cli->publish(topic(config.ProjectCode, config.AssetCode, "heartbeat"), payload);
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

    cli = std::make_unique<Session>(profile, procLog);
    cli->open(mqttType, config, certs);

    for (;;) {
        sendDataEdgeMqtt(heartbeatMessage(std::time(nullptr)), config);
        cli->wait(cadence.period);
    }
}

}  // namespace heartbeat
