// edge-commander: carries out the cloud's commands on the device and answers each of them.

#include <optional>

#include "config.hpp"
#include "config/config.hpp"
#include "control/control.hpp"
#include "deploy/deploy.hpp"
#include "model/model.hpp"
#include "paths.hpp"
#include "session.hpp"
#include "signals.hpp"
#include "startup.hpp"

namespace {

constexpr AgentProfile profile{
    .program = "edge-commander",
    .logFile = "edge-commander.log",
    .archHelp = archHelpWin,
    .configTag = "[MAIN]",
    .configErrorsFatal = true,
    .configKeys = keyAssetCode | keyDeviceType | keyMqttUrl | keyProjectCode | keyReboot | keyRequestId,
    .connectLine = "[MQTT] In connectToMqtt Function",
    .mosqClientId = "",
    .awsClientId = "fenwright-client-control-{}",
    .connectErrorLine = "[MAIN] Error {} \n",
    .encodeErrorLine = "[MQTT] Unmarshal error: {}\n",
    .publishErrorLine = "[MAIN] Error {} \n",
    .awsChecksToLog = false,
};

LogTrio procLog;
// The loggers of request handling: what a flood of requests adds to the log is bounded.
LogTrio requestLog;
// Written once before the subscription exists, only read by the handler afterwards.
ConfigInfo configData;
Session* cli = nullptr;
model::DockerClient dockerClient;
std::string systemArch;

// Publishes an answer on the response topic of the asset code it carries.
void sendDataEdgeMqtt(const json::Object& response, const std::string& projectCode) {
    const auto asset = response.find("assetCode");
    const std::string* assetCode = asset != response.end() ? asset->second.str() : nullptr;
    cli->publish(topic(projectCode, assetCode ? *assetCode : "", "control/response"), json::Value(response));
}

void subMessage(const std::string& /*topic*/, const std::string& payload) {
    requestLog.Info("[MQTT] Get command message: {}\n", control::loggableMessage(payload));
    controlType::CmdControl m;
    if (Error e = controlType::decodeEnvelope(payload, m)) {
        requestLog.Error("[MQTT] Unmarshal Error: {}\n", e);
        return;
    }
    const control::Answers answers = control::Control(configData, m, dockerClient, systemArch);
    // The answer to a reboot is the notice sent by the next start.
    if (!answers.answeredAfterReboot) sendDataEdgeMqtt(answers.response, configData.ProjectCode);
    if (answers.second) sendDataEdgeMqtt(*answers.second, configData.ProjectCode);
}

// After a commanded reboot: tells the cloud the reboot is done and clears the marker.
void rebootNotice(const std::string& rootPath) {
    if (configData.Reboot != "rebooting") return;
    procLog.Info("[REBOOT] Completed reboot. \n");
    (void)config::Rebooting("completed", "", rootPath);
    control::Answer a;
    a.assetcode = configData.AssetCode;
    a.returnMessage = "reboot completed.";
    a.statusCode = controlType::codeOK;
    a.subCommand = "reboot";
    a.command = "bash";
    a.requestId = configData.RequestId;
    sendDataEdgeMqtt(control::CheckResult(a), configData.ProjectCode);
}

void runBody(const std::string& mqttType, const std::string& archType, const std::string& rootPath) {
    systemArch = archType;
    configData = loadConfig(profile, procLog, configPath(rootPath));
    const CertPaths certs = certPaths(rootPath, configData.ProjectCode);
    const std::string requestTopic = topic(configData.ProjectCode, configData.AssetCode, "control/request");

    blockInterrupt();
    // A deployment cut short by a kill leaves its staging directory; nothing else uses it.
    deploy::removeStaging(appPath(archType));
    if (Error e = model::newClientFromEnv(dockerClient)) {
        procLog.Error("[MAIN] Docker connection Error: {}\n", e);
        abandonStartup(e);
    }
    Session session(profile, procLog);
    cli = &session;
    session.requestLog(requestLog);
    session.onMessage(subMessage);
    session.open(mqttType, configData, certs);
    rebootNotice(rootPath);
    if (Error e = session.subscribe(requestTopic)) stopWith(procLog.Error, 1, "[MAIN] {} \n", e);

    session.serveUntilInterrupt();
    procLog.Error("[MAIN] Interrupt, exit.");
    session.close();
}

}  // namespace

int main(int argc, char** argv) {
    Started started = startAgent(profile, argc, argv);
    procLog = started.log;
    requestLog = requestLoggers(started);
    control::Getlog(requestLog);
    deploy::Getlog(requestLog);
    config::Getlog(requestLog);
    runBody(started.service.MqttType, started.service.ArchType, started.service.RootPath);
    closeLog(started);
    return 0;
}
