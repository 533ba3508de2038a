// edge-steward: moves the device to another cloud project on request.

#include "management.hpp"
#include "managementType.hpp"
#include "startup.hpp"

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

int main(int argc, char** argv) {
    Started started = startAgent(profile, argc, argv);
    const managementType::ManagementService& service = started.service;
    requestLoggers(started);
    management::RunBody(profile, service.MqttType, service.ArchType, service.RootPath);
    closeLog(started);
    return 0;
}
