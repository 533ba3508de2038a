// edge-commander: carries out the cloud's commands on the device and answers each of them.

#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "config/config.hpp"
#include "control/control.hpp"
#include "deploy/deploy.hpp"
#include "model/model.hpp"
#include "paths.hpp"
#include "session.hpp"
#include "signals.hpp"
#include "startup.hpp"
#include "state/recent.hpp"
#include "state/state.hpp"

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
    .persistentClientId = "fenwright-client-control-{}",
};

const LogTrio& procLog = processLog();
// The loggers of request handling: what a flood of requests adds to the log is bounded.
const LogTrio& requestLog = processRequestLog();
// Written once before the subscription exists, only read by the handler afterwards.
ConfigInfo configData;
Session* cli = nullptr;
model::DockerClient dockerClient;
Arch systemArch;
// The agent's own state file: the version that ran last and the commands being carried out.
// Read and written on the main thread until the subscription exists, then only by the handler.
std::string stateFile;
state::AgentState agentState;
Error stateReadError;
// With a persistent session, the answers of lately carried out requests (handler thread only).
state::RecentAnswers recentAnswers;

// Reads the state file before start-up writes the log's first line, which names the version that
// ran before this one when it differs.
std::string replacedVersion(const std::string& rootPath) {
    stateFile = state::statePath(rootPath);
    stateReadError = state::load(stateFile, agentState);
    state::removeLeftovers(stateFile);
    return agentState.version != buildVersion() ? agentState.version : std::string();
}

void saveState(const Logger& errorLog, state::Write how) {
    if (Error e = state::save(stateFile, agentState, how)) errorLog("[MAIN] State file Error: {}\n", e);
}

// Records the command about to run, so that the next start answers it should the agent be
// stopped before its own answer is sent. A state file that cannot be written does not keep the
// command from running.
void remember(const control::Answer& cutOff) {
    agentState.inFlight.push_back({cutOff.requestId, cutOff.command, cutOff.subCommand, cutOff.appName, cutOff.appId});
    saveState(requestLog.Error, state::Write::Quick);
}

void forgetLatest() {
    agentState.inFlight.pop_back();
    saveState(requestLog.Error, state::Write::Quick);
}

// Publishes an answer on the response topic of the asset code it carries; adds it to kept, when
// given, with its encoded size.
void sendDataEdgeMqtt(const json::Object& response, const std::string& projectCode,
                      std::vector<state::KeptAnswer>* kept = nullptr, std::size_t* keptBytes = nullptr) {
    const auto asset = response.find("assetCode");
    const std::string* assetCode = asset != response.end() ? asset->second.str() : nullptr;
    const std::string responseTopic = topic(projectCode, assetCode ? *assetCode : "", "control/response");
    cli->publish(responseTopic, json::Value(response));
    if (!kept) return;
    std::string text;
    (void)json::encode(json::Value(response), text);
    *keptBytes += text.size() + responseTopic.size();
    kept->emplace_back(responseTopic, json::Value(response));
}

// A request delivered again (a persistent session's broker may, and so may a cloud that sends it
// again): answered as before, from the answers kept, and not carried out a second time.
bool answeredAlready(const std::string& requestId) {
    if (!cli->persistent() || requestId.empty()) return false;
    const auto* kept = recentAnswers.find(requestId, state::RecentAnswers::Clock::now());
    if (!kept) return false;
    requestLog.Warn("[MAIN] Request {} was carried out already: its answer is sent again\n", requestId);
    for (const auto& [answerTopic, answer] : *kept) cli->publish(answerTopic, answer);
    return true;
}

void subMessage(const std::string& /*topic*/, const std::string& payload) {
    requestLog.Info("[MQTT] Get command message: {}\n", control::loggableMessage(payload));
    controlType::CmdControl m;
    if (Error e = controlType::decodeEnvelope(payload, m)) {
        requestLog.Error("[MQTT] Unmarshal Error: {}\n", e);
        return;
    }
    if (answeredAlready(m.RequestId)) return;
    const std::optional<control::Answer> cutOff = control::cutOffAnswer(configData, m);
    if (cutOff) remember(*cutOff);
    const control::Answers answers = control::Control(configData, m, dockerClient, systemArch);
    // The agent is stopping (the command may have been what stopped it, and the stop's signal
    // may have ended the command's program): the connection is going and the answer with it, so
    // the command stays recorded for the next start to answer.
    if (cutOff && cli->stopping()) return;
    std::vector<state::KeptAnswer> kept;
    std::size_t keptBytes = 0;
    const bool keep = cli->persistent() && !answers.answeredAfterReboot;
    // The answer to a reboot is the notice sent by the next start.
    if (!answers.answeredAfterReboot) {
        sendDataEdgeMqtt(answers.response, configData.ProjectCode, keep ? &kept : nullptr, &keptBytes);
    }
    if (answers.second) sendDataEdgeMqtt(*answers.second, configData.ProjectCode, keep ? &kept : nullptr, &keptBytes);
    if (keep) recentAnswers.keep(m.RequestId, std::move(kept), keptBytes, state::RecentAnswers::Clock::now());
    if (cutOff) forgetLatest();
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

// Answers the commands that the previous run of the agent was carrying out when it stopped.
// They are forgotten before they are answered: a stop in between loses those answers, where
// the other order could send them a second time at the next start. A command whose answer is
// the reboot notice is left to the notice.
void answerCutOffCommands() {
    if (agentState.inFlight.empty()) return;
    std::vector<state::InFlight> cut;
    cut.swap(agentState.inFlight);
    if (Error e = state::save(stateFile, agentState, state::Write::Durable)) {
        procLog.Error("[MAIN] State file Error: {}\n", e);
        cut.swap(agentState.inFlight);  // still recorded: a later start answers them
        return;
    }
    for (const state::InFlight& c : cut) {
        if (configData.Reboot == "rebooting" && c.requestId == configData.RequestId) continue;
        procLog.Warn("[MAIN] Request {} ({} {}) was cut off by a restart of the agent\n", c.requestId, c.command,
                     c.subCommand);
        control::Answer a;
        a.assetcode = configData.AssetCode;
        a.returnMessage = control::cutOffText;
        a.errData = Error(std::string(control::cutOffText));
        a.statusCode = controlType::codeFailed;
        a.subCommand = c.subCommand;
        a.command = c.command;
        a.requestId = c.requestId;
        a.appName = c.appName;
        a.appId = c.appId;
        sendDataEdgeMqtt(control::CheckResult(a), configData.ProjectCode);
    }
}

void runBody(const std::string& mqttType, const Arch& archType, const std::string& rootPath) {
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
    session.expect(requestTopic);
    session.open(mqttType, configData, certs);
    rebootNotice(rootPath);
    answerCutOffCommands();
    if (Error e = session.subscribe(requestTopic); e && !session.interrupted()) {
        stopWith(procLog.Error, 1, "[MAIN] {} \n", e);
    }

    session.serveUntilInterrupt();
    procLog.Error("[MAIN] Interrupt, exit.");
    session.close();
}

}  // namespace

int main(int argc, char** argv) {
    Started started = startAgent(profile, argc, argv, replacedVersion);
    if (stateReadError) procLog.Error("[MAIN] State file Error: {}\n", stateReadError);
    // The next start names this version as the one it replaced.
    if (agentState.version != buildVersion()) {
        agentState.version = buildVersion();
        saveState(procLog.Error, state::Write::Durable);
    }
    requestLoggers(started);
    runBody(started.service.MqttType, started.service.ArchType, started.service.RootPath);
    closeLog(started);
    return 0;
}
