// edge-pulse: the heartbeat service.

#include "edge-pulse/src/heartbeat.hpp"
#include "edge-pulse/src/heartbeatType.hpp"
#include "foundation/startup.hpp"

namespace {

constexpr AgentProfile profile{
    .program = "edge-pulse",
    .logFile = "edge-pulse.log",
    .archHelp = archHelpLinux,
    .configTag = "[HEARTBEAT]",
    .configErrorsFatal = false,
    .configKeys = keyAssetCode | keyMqttUrl | keyProjectCode,
    .connectLine = "[HEARTBEAT] In connectToMqtt Function \n",
    .mosqClientId = "",
    .awsClientId = "fenwright-client-heartbeat-{}",
    .connectErrorLine = "[MQTT] Error: {}\n",
    .encodeErrorLine = "[MQTT] Unmarshal error: {}\n",
    .publishErrorLine = "[MQTT] Error: {}\n",
    .awsChecksToLog = false,
};

}  // namespace

// The process ends only in exitsWith, as start-up or the service body asks.
int main(int argc, char** argv) {
    Result<Started> started = startAgent(profile, argc, argv);
    if (!started) exitsWith(started.error());
    const heartbeatType::HeartbeatService& service = started->service;
    exitsWith(heartbeat::RunBody(profile, service.MqttType, service.ArchType, service.RootPath));
}
