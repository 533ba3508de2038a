#pragma once
// The commander's own small state file: the version that ran last, and the commands being
// carried out, so that a start after the agent was stopped in the middle of one still answers it.

#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace state {

// A command being carried out, with what its answer names besides the outcome.
struct InFlight {
    std::string requestId;
    std::string command;
    std::string subCommand;
    std::string appName;
    std::string appId;
};

struct AgentState {
    std::string version;  // of the agent that wrote the file
    std::vector<InFlight> inFlight;
};

// Mode of the state file: it holds the commands' texts, which only root reads.
inline constexpr unsigned stateFileMode = 0600;

// "<root>/device.config/edge-commander.state".
std::string statePath(std::string_view root);

// Reads the state file. A missing file is the empty state without error; a file that cannot be
// read or decoded is an error, and out is then the empty state.
Error load(const std::string& path, AgentState& out);

// How far a write of the state file goes. Both survive the agent's own end, however it is
// stopped; only a durable one, flushed to storage, also survives a power loss. The commands'
// records are not flushed: a flush costs tens of milliseconds on a device's storage, twice per
// command, while a power loss also ends the command's work and the cloud sees the device go.
enum class Write { Durable, Quick };

// Replaces the state file in one step (the old or the new content, never a part). When it cannot
// be written and s holds no command, the file is removed instead (no error then), so that no
// command already answered stays recorded as running.
Error save(const std::string& path, const AgentState& s, Write how);

}  // namespace state
