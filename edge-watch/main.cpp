// edge-watch: the application monitor.

#include "foundation/paths.hpp"
#include "edge-watch/src/process.hpp"
#include "edge-watch/src/processType.hpp"
#include "foundation/startup.hpp"

namespace {

constexpr AgentProfile profile{
    .program = "edge-watch",
    .logFile = "edge-watch.log",
    .archHelp = archHelpLinux,
    .configTag = "[EDGE-WATCH]",
    .configErrorsFatal = false,
    .configKeys = keyAssetCode | keyDeviceType | keyMqttUrl | keyProjectCode,
    .connectLine = "[MQTT] In connectToMqtt Function",
    .mosqClientId = "",
    .awsClientId = "fenwright-client-edgewatch-{}",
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
    const processType::processService service{started->service.MqttType, started->service.ArchType,
                                              started->service.RootPath, appPath(started->service.ArchType)};
    exitsWith(process::RunBody(profile, service.MqttType, service.ArchType, service.RootPath, service.AppPath));
}
