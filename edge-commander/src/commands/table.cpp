// The table of edge-commander's commands, and the dispatcher and cut-off answers that read it.
// A new command type is a file of this folder that makes its entry, and its line below.

#include <vector>

#include "commands/command.hpp"

namespace commands {

Command pid();
Command bash();
Command appConfig();
Command deploy();
Command docker();
Command systemd();

namespace {

const std::vector<Command>& table() {
    static const std::vector<Command> all{
        pid(), bash(), appConfig(), deploy(), docker(), systemd(),
    };
    return all;
}

// The payload as the cloud's decoder reads it: numbers as double-precision values; null when
// one is too large for one.
json::Node asCloudReadsIt(json::Node payload) {
    return payload.asDoubles().value_or(json::Node());
}

}  // namespace

const Command* find(std::string_view type) {
    for (const Command& c : table()) {
        if (c.type == type) return &c;
    }
    return nullptr;
}

}  // namespace commands

namespace control {

Answers Control(const ConfigInfo& config, const controlType::CmdControl& m, const model::DockerClient& docker,
                const Arch& arch, const Operations& ops) {
    const commands::Command* command = commands::find(m.CmdType);
    if (!command) {
        // An unknown type is answered as the cloud's own agents did: "app" with the type.
        Answer a = commands::answerTo(config, m);
        a.command = "app";
        a.subCommand = m.CmdType;
        commands::settle(a, Error(std::string(notFoundText)), controlType::codeNotFound);
        return commands::single(a);
    }
    const json::Node payload = commands::asCloudReadsIt(m.CmdInfo);
    const std::string shown = shownPayload(payload);
    return command->run({config, m, payload, shown, docker, arch, ops});
}

std::optional<Answer> cutOffAnswer(const ConfigInfo& config, const controlType::CmdControl& m) {
    const commands::Command* command = commands::find(m.CmdType);
    if (!command) return std::nullopt;
    std::optional<Answer> a = command->frame(config, m, commands::asCloudReadsIt(m.CmdInfo));
    if (a) commands::markCutOff(*a);
    return a;
}

}  // namespace control
