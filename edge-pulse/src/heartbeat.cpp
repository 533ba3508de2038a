#include "heartbeat.hpp"

#include "foundation/publishing.hpp"
#include "foundation/settings.hpp"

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

Error RunBody(const AgentProfile& profile, const std::string& mqttType, const Arch& /*archType*/,
              const std::string& rootPath) {
    const ReportSetting setting{.periodName = settingHeartbeatPeriod};
    return runPublishing(profile, procLog, mqttType, rootPath, setting, [](Publishing& p) {
        p.sendDataEdgeMqtt("heartbeat", heartbeatMessage(std::time(nullptr)));
        return Error();
    });
}

}  // namespace heartbeat
