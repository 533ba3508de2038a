// edge-vitals: the health service.

#include "edge-vitals/src/health.hpp"
#include "edge-vitals/src/healthType.hpp"
#include "foundation/startup.hpp"

namespace {

constexpr AgentProfile profile{
    .program = "edge-vitals",
    .logFile = "edge-vitals.log",
    .archHelp = archHelpLinux,
    .configTag = "[HEALTH]",
    .configErrorsFatal = false,
    .configKeys = keyAssetCode | keyMqttUrl | keyProjectCode,
    .connectLine = "[MQTT] In connectToMqtt Function",
    // One identifier per agent and device: a shared fixed one would make the broker drop one
    // session each time another device's (or edge-steward's) connects.
    .mosqClientId = "fenwright-client-health-{}",
    .awsClientId = "fenwright-client-health-{}",
    .connectErrorLine = "[MQTT] Error: {}\n",
    .encodeErrorLine = "[MQTT Unmarshal error: {}\n",
    .publishErrorLine = "[MQTT] Error: {}\n",
    .awsChecksToLog = false,
};

}  // namespace

// The process ends only in exitsWith, as start-up or the service body asks.
int main(int argc, char** argv) {
    Result<Started> started = startAgent(profile, argc, argv);
    if (!started) exitsWith(started.error());
    const healthType::HealthService& service = started->service;
    exitsWith(health::RunBody(profile, service.MqttType, service.ArchType, service.RootPath));
}
