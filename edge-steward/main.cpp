// edge-steward: moves the device to another cloud project on request.

#include "edge-steward/src/management.hpp"
#include "edge-steward/src/managementType.hpp"
#include "foundation/startup.hpp"

namespace {

constexpr AgentProfile profile{
    .program = "edge-steward",
    .logFile = "edge-steward.log",
    .archHelp = archHelpLinux,
    .configTag = "[MAIN]",
    .configErrorsFatal = true,
    .configKeys = keyAssetCode | keyMqttUrl | keyProjectCode,
    .connectLine = "[MQTT] In connectToMqtt Function",
    // The self-hosted broker gets the per-device identifier too: one shared identifier would
    // make every device's steward throw the others off the broker.
    .mosqClientId = "fenwright-client-edgesteward-{}",
    .awsClientId = "fenwright-client-edgesteward-{}",
    .connectErrorLine = "[MQTT] Error: {}\n",
    .encodeErrorLine = "[MQTT Unmarshal error: {}\n",
    .publishErrorLine = "[MQTT] Error: {}\n",
    .awsChecksToLog = true,
    .persistentClientId = "fenwright-client-edgesteward-{}",
};

}  // namespace

// Apart from the orderly stop after SIGINT, the process ends only in exitsWith, as start-up or
// the service body asks.
int main(int argc, char** argv) {
    Result<Started> started = startAgent(profile, argc, argv);
    if (!started) exitsWith(started.error());
    const managementType::ManagementService& service = started->service;
    requestLoggers(*started);
    if (Error e = management::RunBody(profile, service.MqttType, service.ArchType, service.RootPath)) exitsWith(e);
    closeLog(*started);
    return 0;
}
