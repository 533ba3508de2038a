#include "handler/handler.hpp"

#include <optional>

#include "appconfig/appconfig.hpp"
#include "control/control.hpp"
#include "foundation/files.hpp"
#include "foundation/options.hpp"
#include "foundation/paths.hpp"

namespace handler {
namespace {

const LogTrio& procLog = processLog();
// The loggers of request handling: what a flood of requests adds to the log is bounded.
const LogTrio& requestLog = processRequestLog();

// The answer to a request whose id names another command already carried out.
constexpr std::string_view reusedIdText = "request id {} was used for another command";

}  // namespace

std::string replacedVersion(Commander& c, const std::string& rootPath) {
    c.stateFile = state::statePath(rootPath);
    c.stateReadError = state::load(c.stateFile, c.agentState);
    removeLeftovers(c.stateFile);
    return c.agentState.version != buildVersion() ? c.agentState.version : std::string();
}

void saveState(const Commander& c, const Logger& errorLog, state::Write how) {
    if (Error e = state::save(c.stateFile, c.agentState, how)) errorLog("[MAIN] State file Error: {}\n", e);
}

namespace {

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

// The response topic of the asset code an answer carries.
std::string responseTopicOf(const json::Object& response, const std::string& projectCode) {
    const auto asset = response.find("assetCode");
    const std::string* assetCode = asset != response.end() ? asset->second.str() : nullptr;
    return topic(projectCode, assetCode ? *assetCode : "", "control/response");
}

// Publishes an answer on the response topic of the asset code it carries.
void sendDataEdgeMqtt(Session& cli, const json::Object& response, const std::string& projectCode) {
    cli.publish(responseTopicOf(response, projectCode), json::Value(response));
}

// An answer as it is published: its topic and its encoded text, cut to what the broker takes
// (limit) when it passes that; encoded once otherwise. One that cannot be encoded is logged and
// left out.
void encodeAnswer(const json::Object& response, const std::string& projectCode, std::size_t limit,
                  std::vector<journal::Published>& out) {
    std::string text;
    if (Error e = json::encode(json::Value(response), text)) {
        requestLog.Error("[MQTT] Unmarshal error: {}\n", e);
        return;
    }
    if (limit > 0 && text.size() > limit) {
        json::Object fitted = response;
        control::fitAnswer(fitted, limit);
        text.clear();
        (void)json::encode(json::Value(fitted), text);
    }
    out.push_back({responseTopicOf(response, projectCode), std::move(text)});
}

// True when every answer was handed to the connection.
bool publishAll(Commander& c, const std::vector<journal::Published>& answers) {
    bool all = true;
    for (const journal::Published& p : answers) all = c.cli->publishText(p.topic, p.payload) && all;
    return all;
}

void journalError(Error e) {
    if (e) requestLog.Error("[MAIN] Journal Error: {}\n", e);
}

// The request is done: its record goes, and the journal is rewritten once it has grown.
void finish(Commander& c, std::uint64_t seq) {
    if (seq == 0) return;
    journalError(c.journal.done(seq));
    if (c.journal.grown()) journalError(c.journal.compact(c.recentAnswers.all()));
}

// Records the answers of a request before they go out, publishes them, keeps them for a request
// delivered again (keep), and closes the request. A stop after the record and before the close
// makes the next start publish the same bytes again, and so does an answer that could not be
// handed to the connection (it was down): the request stays open until then.
void answerOnce(Commander& c, std::uint64_t seq, journal::RecordedAnswer answer, bool keep) {
    if (seq != 0) journalError(c.journal.answered(seq, answer));
    const bool sent = publishAll(c, answer.answers);
    if (keep) c.recentAnswers.keep(std::move(answer), state::RecentAnswers::Clock::now());
    if (sent) finish(c, seq);
}

// The answer of a request cut off by a stop of the agent, as answerCutOffCommands gives it.
json::Object cutOffRecord(const Commander& c, const control::Answer& cutOff) {
    control::Answer a = cutOff;
    a.assetcode = c.configData.AssetCode;
    a.returnMessage = control::cutOffText;
    a.errData = Error(std::string(control::cutOffText));
    a.statusCode = controlType::codeFailed;
    return control::CheckResult(a);
}

// A request delivered again (a persistent session's broker may, and so may a cloud that sends it
// again): answered as before, byte for byte, from the answers kept, and not carried out a second
// time. The same id with another payload names another command, which is refused.
bool answeredAlready(Commander& c, std::uint64_t seq, const controlType::CmdControl& m, const std::string& digest) {
    if (!c.cli->persistent() || m.RequestId.empty()) return false;
    const journal::RecordedAnswer* kept = c.recentAnswers.find(m.RequestId, state::RecentAnswers::Clock::now());
    if (!kept) return false;
    if (kept->digest == digest) {
        requestLog.Warn("[MAIN] Request {} was carried out already: its answer is sent again\n", m.RequestId);
        publishAll(c, kept->answers);
        finish(c, seq);
        return true;
    }
    const std::string text = fmt::format(fmt::runtime(reusedIdText), m.RequestId);
    requestLog.Error("[MAIN] {}: not carried out\n", text);
    control::Answer a;
    if (const auto named = control::cutOffAnswer(c.configData, m)) a = *named;
    a.assetcode = c.configData.AssetCode;
    a.requestId = m.RequestId;
    a.returnMessage = text;
    a.errData = Error(text);
    a.statusCode = controlType::codeFailed;
    journal::RecordedAnswer answer{
        m.RequestId, digest, state::RecentAnswers::millis(state::RecentAnswers::Clock::now()), {}};
    encodeAnswer(control::CheckResult(a), c.configData.ProjectCode, c.cli->maxPayload(), answer.answers);
    answerOnce(c, seq, std::move(answer), false);
    return true;
}

// Carries out one request and answers it. seq is its journal record (0 without one).
void handleRequest(Commander& c, std::uint64_t seq, const std::string& payload) {
    // Decoded once: the log line, the in-flight record and the dispatcher read m.
    controlType::CmdControl m;
    const Error decoded = controlType::decodeEnvelope(payload, m);
    requestLog.Info("[MQTT] Get command message: {}\n", control::loggableMessage(payload, m));
    if (Error e = decoded) {
        requestLog.Error("[MQTT] Unmarshal Error: {}\n", e);
        finish(c, seq);
        return;
    }
    const bool persistent = c.cli->persistent();
    const std::string digest = persistent ? journal::payloadDigest(payload) : std::string();
    if (answeredAlready(c, seq, m, digest)) return;
    const std::optional<control::Answer> cutOff = control::cutOffAnswer(c.configData, m);
    if (cutOff && seq != 0) journalError(c.journal.begun(seq));
    if (cutOff && seq == 0) remember(c, *cutOff);
    // What is recorded, kept and published is the answer as the broker takes it (encodeAnswer).
    const control::Answers answers = control::Control(c.configData, m, c.dockerClient, c.systemArch);
    // The agent is stopping (the command may have been what stopped it, and the stop's signal
    // may have ended the command's program): the connection is going and the answer with it, so
    // the command stays recorded for the next start to answer.
    if (cutOff && c.cli->stopping()) return;
    journal::RecordedAnswer answer{
        m.RequestId, digest, state::RecentAnswers::millis(state::RecentAnswers::Clock::now()), {}};
    // The answer to a reboot is the notice sent by the next start.
    if (!answers.answeredAfterReboot)
        encodeAnswer(answers.response, c.configData.ProjectCode, c.cli->maxPayload(), answer.answers);
    if (answers.second) encodeAnswer(*answers.second, c.configData.ProjectCode, c.cli->maxPayload(), answer.answers);
    answerOnce(c, seq, std::move(answer), persistent && !answers.answeredAfterReboot);
    if (cutOff && seq == 0) forgetLatest(c);
}

}  // namespace

void subMessage(Commander& c, const std::string& /*topic*/, const std::string& payload) {
    const std::uint64_t seq = c.journaled.take();
    c.backlog.wait();
    // Once a stop has begun, a request in the journal is left to the next start.
    if (seq != 0 && c.cli->stopping()) return;
    handleRequest(c, seq, payload);
}

void serveJournal(Commander& c, std::vector<journal::JournaledRequest> open) {
    for (journal::JournaledRequest& q : open) {
        if (c.cli->stopping()) return;
        if (q.answer) {
            procLog.Warn("[MAIN] Request {} was answered before a restart of the agent: its answer is sent again\n",
                         q.answer->requestId);
            journal::RecordedAnswer answer = std::move(*q.answer);
            const bool sent = publishAll(c, answer.answers);
            if (c.cli->persistent()) c.recentAnswers.keep(std::move(answer), state::RecentAnswers::Clock::now());
            if (sent) finish(c, q.seq);
            continue;
        }
        if (!q.begun) {
            handleRequest(c, q.seq, q.payload);
            continue;
        }
        controlType::CmdControl m;
        (void)controlType::decodeEnvelope(q.payload, m);
        const std::optional<control::Answer> cutOff = control::cutOffAnswer(c.configData, m);
        // A command whose answer is the reboot notice is left to the notice.
        if (!cutOff || (c.configData.Reboot == "rebooting" && m.RequestId == c.configData.RequestId)) {
            finish(c, q.seq);
            continue;
        }
        procLog.Warn("[MAIN] Request {} ({} {}) was cut off by a restart of the agent\n", m.RequestId, cutOff->command,
                     cutOff->subCommand);
        journal::RecordedAnswer answer{m.RequestId,
                                       journal::payloadDigest(q.payload),
                                       state::RecentAnswers::millis(state::RecentAnswers::Clock::now()),
                                       {}};
        encodeAnswer(cutOffRecord(c, *cutOff), c.configData.ProjectCode, c.cli->maxPayload(), answer.answers);
        answerOnce(c, q.seq, std::move(answer), c.cli->persistent());
    }
}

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
        a.subCommand = f.subCommand;
        a.command = f.command;
        a.requestId = f.requestId;
        a.appName = f.appName;
        a.appId = f.appId;
        sendDataEdgeMqtt(*c.cli, cutOffRecord(c, a), c.configData.ProjectCode);
    }
}
}  // namespace handler
