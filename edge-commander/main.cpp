// edge-commander: carries out the cloud's commands on the device and answers each of them.

#include <memory>
#include <string>

#include "deploy/deploy.hpp"
#include "handler/handler.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings_table.hpp"
#include "foundation/signals.hpp"
#include "foundation/startup.hpp"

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
using handler::Commander;
using handler::saveState;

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
    auto ending = [&session, &c](Error e) {
        (void)session.release();
        c.backlog.abandon();
        return e;
    };
    c.cli = session.get();
    session->requestLog(requestLog);
    session->onMessage([&c](const std::string& topic, const std::string& payload) { handler::subMessage(c, topic, payload); });
    session->expect(requestTopic);
    // The journal is served at every start that finds one, and written with a persistent session.
    const bool persistent = processSettings().persistent;
    journal::JournalContent journaled;
    if (journal::openAtStart(c.journal, journal::journalPath(rootPath, profile.program), persistent, procLog.Error,
                             journaled)) {
        const auto now = state::RecentAnswers::Clock::now();
        for (journal::RecordedAnswer& a : journaled.kept) c.recentAnswers.keep(std::move(a), now);
        // (libmosquitto 2.0 has written the acknowledgement just before it calls back: a kill in
        // between loses the request; docs/operating.md says so.)
        if (persistent) journal::keepIn(*session, c.journal, c.journaled, requestLog.Error);
    }
    if (Error e = session->open(mqttType, c.configData, certs)) return ending(e);
    handler::rebootNotice(c, rootPath);
    handler::answerCutOffCommands(c);
    // A command served from the journal may take long: this thread goes on to run the
    // connection meanwhile, and the handler takes new requests only once they are served.
    c.backlog.serve([&c, open = std::move(journaled.open)]() mutable { handler::serveJournal(c, std::move(open)); });
    if (Error e = session->subscribe(requestTopic); e && !session->interrupted()) {
        return ending(stopWith(procLog.Error, 1, "[MAIN] {} \n", e));
    }

    session->serveUntilInterrupt();
    procLog.Error("[MAIN] Interrupt, exit.");
    if (Error e = session->close()) return ending(e);
    // As for the handler: a command still running is not waited for past the grace.
    if (!c.backlog.finishWithin(std::chrono::seconds(1))) {
        procLog.Error("[MAIN] A command still running is abandoned.");
        return ending(Error::exit(0));
    }
    c.journal.flush();
    return {};
}

}  // namespace

// Apart from the orderly stop after SIGINT, the process ends only in exitsWith, as start-up or
// the service body asks.
int main(int argc, char** argv) {
    Commander commander;
    Result<Started> started = startAgent(
        profile, argc, argv, [&commander](const std::string& root) { return handler::replacedVersion(commander, root); });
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
