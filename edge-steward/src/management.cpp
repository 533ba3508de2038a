// edge-steward's requests: each change request journaled, carried out and answered once, and what
// a start finds open served first.

#include "management.hpp"

#include <memory>
#include <string_view>
#include <vector>

#include "foundation/answer.hpp"
#include "foundation/http.hpp"
#include "foundation/paths.hpp"
#include "foundation/session.hpp"
#include "foundation/settings_table.hpp"
#include "foundation/signals.hpp"
#include "foundation/startup.hpp"

namespace management {
namespace {

// Requests are logged within the flood budget; start-up and the session's connection lines,
// which are never left out, through mainLog.
const LogTrio& procLog = processRequestLog();
const LogTrio& mainLog = processLog();

constexpr std::string_view requestKind = "register-project/request";
constexpr std::string_view responseKind = "register-project/response";

// What a change request cut off by a stop of the agent is answered with at the next start.
constexpr std::string_view cutOffText =
    "The command was cut off by a restart of the agent; its outcome is unknown. The configuration names project {}.";

void journalError(const Error& e) {
    if (e) procLog.Error("[MAIN] Journal Error: {}", e);
}

// The request is done: its record goes, and the journal is rewritten once it has grown.
void finish(Steward& s, std::uint64_t seq) {
    if (seq == 0) return;
    journalError(s.journal.done(seq));
    if (s.journal.grown()) journalError(s.journal.compact({}));
}

// Publishes a recorded answer; the request is done once the connection has taken it (otherwise
// the next start publishes the same bytes again).
void publishRecorded(Steward& s, Session& cli, std::uint64_t seq, const journal::RecordedAnswer& answer) {
    bool sent = true;
    for (const journal::Published& p : answer.answers) sent = cli.publishText(p.topic, p.payload) && sent;
    if (sent) finish(s, seq);
}

// Answers a request on responseTopic. With a journal (seq not 0) the answer's bytes are recorded
// before they go out, so that a stop before they have gone makes the next start publish the very
// same answer.
void answerOn(Steward& s, Session& cli, std::uint64_t seq, const json::Value& payload, std::string responseTopic) {
    journal::RecordedAnswer answer;
    answer.atMs = answer::nowMillis();
    std::string text;
    if (!cli.encode(payload, text)) {
        finish(s, seq);
        return;
    }
    answer.answers.push_back({std::move(responseTopic), std::move(text)});
    if (seq != 0) journalError(s.journal.answered(seq, answer));
    publishRecorded(s, cli, seq, answer);
}

// Answers a request on the response topic of projectCode.
void sendDataEdgeMqtt(Steward& s, Session& cli, std::uint64_t seq, const json::Value& payload,
                      const std::string& projectCode) {
    answerOn(s, cli, seq, payload, topic(projectCode, s.assetCode, responseKind));
}

// None, or the exit with status 1 when the topic is refused (its line is on standard output).
Error changeSubscription(Session& cli, const Steward& s) {
    const std::string newTopic = topic(s.pjCode, s.assetCode, requestKind);
    procLog.Info("[Topic] Changing subscription new topic to: {}", newTopic);
    if (Error err = cli.subscribe(newTopic)) {
        // Interrupted while moving, or while taking its first topic: the agent is stopping anyway.
        if (cli.closing() || cli.interrupted()) return {};
        printLine(fmt::format("[MAIN] {} ", err));
        return Error::exit(1);
    }
    return {};
}

}  // namespace

json::Value checkResult(const std::string& assetcode, const Error& errData, const std::string& curProject) {
    return answer::build({
        .assetCode = assetcode,
        .result = {{"message", errData ? std::string() : fmt::format("Change {} successed.", curProject)}},
        .err = errData,
    });
}

namespace {

// Carries out one change request and answers it; seq is its journal record (0 without one).
void handleRequest(Steward& s, Session& cli, std::uint64_t seq, const std::string& payload) {
    const std::string& dir = s.rootDir;
    const std::string& assetCode = s.assetCode;
    const std::string cntTopic = topic(s.pjCode, assetCode, requestKind);
    procLog.Info("[Topic] Before Changing, subscription topic to: {}", cntTopic);
    procLog.Info("[MQTT] Get command message: {}", http::loggable(payload));

    managementType::ProjectControl request;
    if (Error err = json::decode(payload, {{"ProjectCode", &request.ProjectCode},
                                           {"RootCA", &request.RootCA},
                                           {"PrivateKey", &request.PrivateKey},
                                           {"Cert", &request.Cert}})) {
        procLog.Error("[MQTT] Unmarshal Error: {}", err);
        finish(s, seq);
        return;
    }

    if (seq != 0) journalError(s.journal.begun(seq));
    if (Error err = moveProject(s, cli, request)) {
        // Nothing changed: the device stays in its project and keeps listening there.
        procLog.Error("[Project] Can't change projectcode Error: {}", err);
        sendDataEdgeMqtt(s, cli, seq, checkResult(assetCode, err, request.ProjectCode), s.pjCode);
        return;
    }
    const std::string previous = s.pjCode;
    const std::string& next = request.ProjectCode;
    Error pjerr = processRestart(s.arch);
    if (pjerr) {
        pjerr = Error(fmt::format("{}; the device is now in project {}", pjerr, next));
        procLog.Error("[Project] Can't change projectcode Error: {}", pjerr);
    }
    // The new topic is taken before the answer: a steward that cannot hear its new project
    // would leave the device cut off for good. The same project again (a certificate renewal)
    // keeps its subscription as it is: the session holds it and renews it after every
    // reconnection, and leaving it even for a moment could miss a request.
    const std::string newTopic = topic(next, assetCode, requestKind);
    procLog.Info("[Topic] Changing subscription new topic to: {}", newTopic);
    if (newTopic != cntTopic) {
        if (Error refused = cli.subscribe(newTopic)) {
            if (cli.closing()) return;  // interrupted while moving: the agent is stopping anyway
            Error answer(fmt::format("{}; the device stays in project {}", refused, previous));
            if (Error back = moveBack(s, previous, next)) {
                answer = Error(fmt::format("{}; moving back to project {} failed: {}", refused, previous, back));
            }
            // The session connected with the new pair: it goes back to the previous one.
            const bool reconnect = cli.clientCertificate() && !cli.stopping();
            if (Error back = reconnect ? cli.reconnectWith(certPaths(dir, previous)) : Error()) {
                answer = Error(fmt::format("{}; connecting again with project {}'s key and certificate failed: {}",
                                           answer, previous, back));
            }
            procLog.Error("[Project] Can't change projectcode Error: {}", answer);
            sendDataEdgeMqtt(s, cli, seq, checkResult(assetCode, answer, next), previous);
            return;
        }
        if (Error err = cli.unsubscribe(cntTopic)) {
            procLog.Error("[Project] Error unsubscribing from the current topic: {}", err);
        }
    }
    // Leaving all projects ends the use of the current pair; a move between two projects
    // keeps it. The pair of "no_project" itself is the enrolment credential: never removed.
    if (next == noProject && previous != noProject) deleteCert(previous, dir);
    sendDataEdgeMqtt(s, cli, seq, checkResult(assetCode, pjerr, next), previous);
    s.pjCode = next;
}

// Serves what the journal held at start, in order: an answer recorded is published again byte
// for byte, a request that had begun is answered as cut off, on the response topic of the project
// it came from, and one that had not is carried out.
void serveJournal(Steward& s, Session& cli, std::vector<journal::JournaledRequest> open) {
    for (journal::JournaledRequest& q : open) {
        if (cli.stopping()) return;
        if (q.answer) {
            mainLog.Warn("[MAIN] A change request was answered before a restart of the agent: its answer is sent again");
            publishRecorded(s, cli, q.seq, *q.answer);
            continue;
        }
        if (!q.begun) {
            handleRequest(s, cli, q.seq, q.payload);
            continue;
        }
        managementType::ProjectControl request;
        (void)json::decode(q.payload, {{"ProjectCode", &request.ProjectCode}});
        mainLog.Warn("[MAIN] The change to project {} was cut off by a restart of the agent", request.ProjectCode);
        const Error cutOff(fmt::format(fmt::runtime(cutOffText), s.pjCode));
        // On the response topic beside the request's own, which names the project it came from.
        std::string to = q.topic;
        if (to.ends_with(requestKind)) {
            to.replace(to.size() - requestKind.size(), requestKind.size(), responseKind);
        } else {
            to = topic(s.pjCode, s.assetCode, responseKind);
        }
        answerOn(s, cli, q.seq, checkResult(s.assetCode, cutOff, request.ProjectCode), std::move(to));
    }
}

}  // namespace

void subMessage(Steward& s, Session& cli, const std::string&, const std::string& payload) {
    const std::uint64_t seq = s.arrivals.take();
    s.backlog.wait();
    // Once a stop has begun, a request in the journal is left to the next start.
    if (seq != 0 && cli.stopping()) return;
    handleRequest(s, cli, seq, payload);
}

Error RunBody(const AgentProfile& profile, const std::string& mqttType, const Arch& archType,
              const std::string& rootPath) {
    Result<ConfigInfo> loaded = loadConfig(profile, mainLog, configPath(rootPath));
    if (!loaded) return std::move(loaded).takeError();
    const ConfigInfo& config = *loaded;
    const CertPaths certs = certPaths(rootPath, config.ProjectCode);
    // Made before the session opens; from then on the handler of requests changes it.
    auto steward = std::make_unique<Steward>();
    steward->arch = archType;
    steward->rootDir = rootPath;
    steward->pjCode = config.ProjectCode;
    steward->assetCode = config.AssetCode;
    steward->rules = mqttType == "aws" ? BrokerRules::Aws : BrokerRules::Mqtt;

    blockInterrupt();
    auto session = std::make_unique<Session>(profile, mainLog);
    // On an exit the session and what its handler uses are kept: the process ends at once in
    // main, without closing the connection or waiting for the handler.
    auto ending = [&steward, &session](Error e) {
        steward->backlog.abandon();
        (void)steward.release();
        (void)session.release();
        return e;
    };
    session->requestLog(procLog);
    session->onMessage([s = steward.get(), cli = session.get()](const std::string& topic, const std::string& payload) {
        subMessage(*s, *cli, topic, payload);
    });
    session->expect(topic(config.ProjectCode, config.AssetCode, requestKind));
    // The journal is served at every start that finds one, and written with a persistent session.
    const bool persistent = processSettings().persistent;
    journal::JournalContent journaled;
    if (journal::openAtStart(steward->journal, journal::journalPath(rootPath, profile.program), persistent,
                             mainLog.Error, journaled) &&
        persistent) {
        journal::keepIn(*session, steward->journal, steward->arrivals, procLog.Error);
    }
    if (Error e = session->open(mqttType, config, certs)) return ending(e);
    if (Error e = changeSubscription(*session, *steward)) return ending(e);
    // A change served from the journal takes long (downloads, restarts): this thread goes on to
    // run the connection meanwhile. From here on the steward's state is the handlers' alone.
    steward->backlog.serve([s = steward.get(), cli = session.get(), open = std::move(journaled.open)]() mutable {
        serveJournal(*s, *cli, std::move(open));
    });

    session->serveUntilInterrupt();
    procLog.Error("[MAIN] Interrupt, exit.");
    if (Error e = session->close()) return ending(e);
    // A change still being carried out is not waited for past the grace.
    if (!steward->backlog.finishWithin(std::chrono::seconds(1))) {
        procLog.Error("[MAIN] A change still running is abandoned.");
        return ending(Error::exit(0));
    }
    steward->journal.flush();
    return {};
}

}  // namespace management
