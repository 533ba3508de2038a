#pragma once
// What edge-commander holds while it runs, and how it handles the requests the session hands it:
// the log line, the journal and the in-flight record, the dispatcher, the answers as the broker
// takes them, those kept for a request delivered again, and what a start answers for the run
// before it (the reboot notice, the commands cut off, the journal's open requests).

#include <string>
#include <vector>

#include "foundation/config.hpp"
#include "containers/containers.hpp"
#include "foundation/journal.hpp"
#include "foundation/log.hpp"
#include "foundation/platform.hpp"
#include "foundation/session.hpp"
#include "state/recent.hpp"
#include "state/state.hpp"

namespace handler {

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
    // With a persistent session, every request acknowledged and its progress. The session
    // appends on its connection's thread and queues the request; the sequence numbers wait
    // here, in the same order, for the handler.
    journal::Journal journal;
    journal::Arrivals journaled;
    // What the journal held at start; the handler waits until it is served.
    journal::Backlog backlog;
};

// Reads the state file before start-up writes the log's first line, which names the version that
// ran before this one when it differs.
std::string replacedVersion(Commander& c, const std::string& rootPath);
void saveState(const Commander& c, const Logger& errorLog, state::Write how);

// The session's handler of requests.
void subMessage(Commander& c, const std::string& topic, const std::string& payload);
// Serves what the journal held at start, in order: answers recorded are published again byte for
// byte, requests that had begun are answered as cut off, and those that had not are carried out.
void serveJournal(Commander& c, std::vector<journal::JournaledRequest> open);
// After a commanded reboot: tells the cloud the reboot is done and clears the marker.
void rebootNotice(const Commander& c, const std::string& rootPath);
// Answers the commands that the previous run of the agent was carrying out when it stopped.
void answerCutOffCommands(Commander& c);

}  // namespace handler
