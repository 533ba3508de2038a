// edge-commander: carries out the cloud's commands on the device and answers each of them.

#include <memory>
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
// What the agent holds while it runs, owned by main. Read and written on the main thread until
// the subscription exists, then only by the handler of commands.
struct Commander {
    ConfigInfo configData;  // written once before the subscription exists
    Session* cli = nullptr;
    model::DockerClient dockerClient;
    Arch systemArch;
    // The agent's own state file: the version that ran last and the commands being carried out.
    std::string stateFile;
    state::AgentState agentState;
    Error stateReadError;
    // With a persistent session, the answers of lately carried out requests.
    state::RecentAnswers recentAnswers;
};

// Reads the state file before start-up writes the log's first line, which names the version that
// ran before this one when it differs.
std::string replacedVersion(Commander& c, const std::string& rootPath) {
    c.stateFile = state::statePath(rootPath);
    c.stateReadError = state::load(c.stateFile, c.agentState);
    state::removeLeftovers(c.stateFile);
    return c.agentState.version != buildVersion() ? c.agentState.version : std::string();
}

void saveState(const Commander& c, const Logger& errorLog, state::Write how) {
    if (Error e = state::save(c.stateFile, c.agentState, how)) errorLog("[MAIN] State file Error: {}\n", e);
}

// Records the command about to run, so that the next start answers it should the agent be
// stopped before its own answer is sent. A state file that cannot be written does not keep the
// command from running.
void remember(Commander& c, const control::Answer& cutOff) {
    c.agentState.inFlight.push_back(
        {cutOff.requestId, cutOff.command, cutOff.subCommand, cutOff.appName, cutOff.appId});
    saveState(c, requestLog.Error, state::Write::Quick);
}

void forgetLatest(Commander& c) {
    c.agentState.inFlight.pop_back();
    saveState(c, requestLog.Error, state::Write::Quick);
}

// Publishes an answer on the response topic of the asset code it carries; adds it to kept, when
// given, with its encoded size.
void sendDataEdgeMqtt(Session& cli, const json::Object& response, const std::string& projectCode,
                      std::vector<state::KeptAnswer>* kept = nullptr, std::size_t* keptBytes = nullptr) {
    const auto asset = response.find("assetCode");
    const std::string* assetCode = asset != response.end() ? asset->second.str() : nullptr;
    const std::string responseTopic = topic(projectCode, assetCode ? *assetCode : "", "control/response");
    cli.publish(responseTopic, json::Value(response));
    if (!kept) return;
    std::string text;
    (void)json::encode(json::Value(response), text);
    *keptBytes += text.size() + responseTopic.size();
    kept->emplace_back(responseTopic, json::Value(response));
}

// A request delivered again (a persistent session's broker may, and so may a cloud that sends it
// again): answered as before, from the answers kept, and not carried out a second time.
bool answeredAlready(Commander& c, const std::string& requestId) {
    if (!c.cli->persistent() || requestId.empty()) return false;
    const auto* kept = c.recentAnswers.find(requestId, state::RecentAnswers::Clock::now());
    if (!kept) return false;
    requestLog.Warn("[MAIN] Request {} was carried out already: its answer is sent again\n", requestId);
    for (const auto& [answerTopic, answer] : *kept) c.cli->publish(answerTopic, answer);
    return true;
}

void subMessage(Commander& c, const std::string& /*topic*/, const std::string& payload) {
    requestLog.Info("[MQTT] Get command message: {}\n", control::loggableMessage(payload));
    controlType::CmdControl m;
    if (Error e = controlType::decodeEnvelope(payload, m)) {
        requestLog.Error("[MQTT] Unmarshal Error: {}\n", e);
        return;
    }
    if (answeredAlready(c, m.RequestId)) return;
    const std::optional<control::Answer> cutOff = control::cutOffAnswer(c.configData, m);
    if (cutOff) remember(c, *cutOff);
    control::Answers answers = control::Control(c.configData, m, c.dockerClient, c.systemArch);
    control::fitAnswers(answers, c.cli->maxPayload());
    // The agent is stopping (the command may have been what stopped it, and the stop's signal
    // may have ended the command's program): the connection is going and the answer with it, so
    // the command stays recorded for the next start to answer.
    if (cutOff && c.cli->stopping()) return;
    std::vector<state::KeptAnswer> kept;
    std::size_t keptBytes = 0;
    const bool keep = c.cli->persistent() && !answers.answeredAfterReboot;
    // The answer to a reboot is the notice sent by the next start.
    if (!answers.answeredAfterReboot) {
        sendDataEdgeMqtt(*c.cli, answers.response, c.configData.ProjectCode, keep ? &kept : nullptr, &keptBytes);
    }
    if (answers.second) {
        sendDataEdgeMqtt(*c.cli, *answers.second, c.configData.ProjectCode, keep ? &kept : nullptr, &keptBytes);
    }
    if (keep) c.recentAnswers.keep(m.RequestId, std::move(kept), keptBytes, state::RecentAnswers::Clock::now());
    if (cutOff) forgetLatest(c);
}

// After a commanded reboot: tells the cloud the reboot is done and clears the marker.
void rebootNotice(const Commander& c, const std::string& rootPath) {
    if (c.configData.Reboot != "rebooting") return;
    procLog.Info("[REBOOT] Completed reboot. \n");
    (void)config::Rebooting("completed", "", rootPath);
    control::Answer a;
    a.assetcode = c.configData.AssetCode;
    a.returnMessage = "reboot completed.";
    a.statusCode = controlType::codeOK;
    a.subCommand = "reboot";
    a.command = "bash";
    a.requestId = c.configData.RequestId;
    sendDataEdgeMqtt(*c.cli, control::CheckResult(a), c.configData.ProjectCode);
}

// Answers the commands that the previous run of the agent was carrying out when it stopped.
// They are forgotten before they are answered: a stop in between loses those answers, where
// the other order could send them a second time at the next start. A command whose answer is
// the reboot notice is left to the notice.
void answerCutOffCommands(Commander& c) {
    if (c.agentState.inFlight.empty()) return;
    std::vector<state::InFlight> cut;
    cut.swap(c.agentState.inFlight);
    if (Error e = state::save(c.stateFile, c.agentState, state::Write::Durable)) {
        procLog.Error("[MAIN] State file Error: {}\n", e);
        cut.swap(c.agentState.inFlight);  // still recorded: a later start answers them
        return;
    }
    for (const state::InFlight& f : cut) {
        if (c.configData.Reboot == "rebooting" && f.requestId == c.configData.RequestId) continue;
        procLog.Warn("[MAIN] Request {} ({} {}) was cut off by a restart of the agent\n", f.requestId, f.command,
                     f.subCommand);
        control::Answer a;
        a.assetcode = c.configData.AssetCode;
        a.returnMessage = control::cutOffText;
        a.errData = Error(std::string(control::cutOffText));
        a.statusCode = controlType::codeFailed;
        a.subCommand = f.subCommand;
        a.command = f.command;
        a.requestId = f.requestId;
        a.appName = f.appName;
        a.appId = f.appId;
        sendDataEdgeMqtt(*c.cli, control::CheckResult(a), c.configData.ProjectCode);
    }
}

// None after the orderly stop, or the exit the agent must end with at once (for exitsWith).
Error runBody(Commander& c, const std::string& mqttType, const Arch& archType, const std::string& rootPath) {
    c.systemArch = archType;
    Result<ConfigInfo> loaded = loadConfig(profile, procLog, configPath(rootPath));
    if (!loaded) return std::move(loaded).takeError();
    c.configData = std::move(*loaded);
    const CertPaths certs = certPaths(rootPath, c.configData.ProjectCode);
    const std::string requestTopic = topic(c.configData.ProjectCode, c.configData.AssetCode, "control/request");

    blockInterrupt();
    // A deployment cut short by a kill leaves its staging directory; nothing else uses it.
    deploy::removeStaging(appPath(archType));
    if (Error e = model::newClientFromEnv(c.dockerClient)) {
        procLog.Error("[MAIN] Docker connection Error: {}\n", e);
        return abandonStartup(e);
    }
    auto session = std::make_unique<Session>(profile, procLog);
    // On an exit the session is kept: the process ends at once in main, without closing the
    // connection or waiting for a command being carried out.
    auto ending = [&session](Error e) {
        (void)session.release();
        return e;
    };
    c.cli = session.get();
    session->requestLog(requestLog);
    session->onMessage([&c](const std::string& topic, const std::string& payload) { subMessage(c, topic, payload); });
    session->expect(requestTopic);
    if (Error e = session->open(mqttType, c.configData, certs)) return ending(e);
    rebootNotice(c, rootPath);
    answerCutOffCommands(c);
    if (Error e = session->subscribe(requestTopic); e && !session->interrupted()) {
        return ending(stopWith(procLog.Error, 1, "[MAIN] {} \n", e));
    }

    session->serveUntilInterrupt();
    procLog.Error("[MAIN] Interrupt, exit.");
    if (Error e = session->close()) return ending(e);
    return {};
}

}  // namespace

// Apart from the orderly stop after SIGINT, the process ends only in exitsWith, as start-up or
// the service body asks.
int main(int argc, char** argv) {
    Commander commander;
    Result<Started> started = startAgent(
        profile, argc, argv, [&commander](const std::string& root) { return replacedVersion(commander, root); });
    if (!started) exitsWith(started.error());
    if (commander.stateReadError) procLog.Error("[MAIN] State file Error: {}\n", commander.stateReadError);
    // The next start names this version as the one it replaced.
    if (commander.agentState.version != buildVersion()) {
        commander.agentState.version = buildVersion();
        saveState(commander, procLog.Error, state::Write::Durable);
    }
    requestLoggers(*started);
    if (Error e = runBody(commander, started->service.MqttType, started->service.ArchType, started->service.RootPath))
        exitsWith(e);
    closeLog(*started);
    return 0;
}
