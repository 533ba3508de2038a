// edge-pulse: the heartbeat service.

#include "heartbeat.hpp"
#include "heartbeatType.hpp"
#include "startup.hpp"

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

int main(int argc, char** argv) {
    Started started = startAgent(profile, argc, argv);
    const heartbeatType::HeartbeatService& service = started.service;
    heartbeat::RunBody(profile, service.MqttType, service.ArchType, service.RootPath);
}
