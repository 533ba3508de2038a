#pragma once
// One command of edge-commander as the dispatcher and the cut-off answers see it: how its payload
// (cmdInfo) is decoded and checked, the frame of its answer, and how it runs. Each command type is
// one source file of this folder, listed once in table.cpp.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "control/control.hpp"

namespace commands {

// What a command runs with.
struct Request {
    const ConfigInfo& config;
    const controlType::CmdControl& m;
    json::Node payload;        // the payload as the cloud's decoder reads it
    const std::string& shown;  // the payload as the log shows it
    const model::DockerClient& docker;
    const Arch& arch;
    const control::Operations& ops;
};

struct Command {
    std::string_view type;  // the cmdType it answers
    // Carries out the command and answers it: every outcome, failures included, is an answer.
    std::function<control::Answers(const Request&)> run;
    // Its answer's frame before it has run (command, sub-command, application), or none when it is
    // answered at once without running anything (a payload that lacks what the command needs).
    std::function<std::optional<control::Answer>(const ConfigInfo&, const controlType::CmdControl&, json::Node)> frame;
};

// A command whose payload decodes into Record.
template <class Record>
struct Spec {
    std::string_view type;
    std::string_view tag;  // what its log lines begin with, "[BASH]"
    // Whether the payload holds what the command needs; without one any payload does.
    bool (*check)(const Record&, const controlType::CmdControl&) = nullptr;
    // Fills its answer's command, sub-command and application.
    void (*frame)(const Record&, const controlType::CmdControl&, control::Answer&) = nullptr;
    // Runs it; a is its answer's frame, for the outcome to fill.
    control::Answers (*run)(const Record&, const Request&, control::Answer a) = nullptr;
};

// An answer to the command m on this device, with what every answer states.
control::Answer answerTo(const ConfigInfo& config, const controlType::CmdControl& m);
// Names the command in its answer's frame.
void name(control::Answer& a, std::string command, std::string subCommand, std::string appName = {},
          std::string appId = {});
// The outcome in an answer: its error and status code.
void settle(control::Answer& a, Error err, int statusCode);
// The answer of a program the command ran: its output, and its failure logged and reported.
control::Answers programAnswer(std::string_view tag, const std::string& output, const Error& err, control::Answer a);
// A sub-command the command type does not have.
controlType::TextResult notFound();
control::Answers single(const control::Answer& a);

// The lines and answers the entries share.
void logPayload(std::string_view tag, const std::string& shown);
void logDecodeError(std::string_view tag, const Error& e);
control::Answers formErrorAnswer(std::string_view tag, const ConfigInfo& config, const controlType::CmdControl& m);
void markCutOff(control::Answer& a);

// The entry of a command whose payload decodes into Record: decodePayload(const Payload&, Record&)
// is found beside Record (records.hpp, or the command's own file for a record only it reads).
template <class Record>
Command make(const Spec<Record>& spec) {
    using controlType::decodePayload;
    return Command{
        .type = spec.type,
        .run =
            [spec](const Request& r) {
                logPayload(spec.tag, r.shown);
                Record c;
                if (Error e = decodePayload(r.payload, c)) logDecodeError(spec.tag, e);
                if (spec.check && !spec.check(c, r.m)) return formErrorAnswer(spec.tag, r.config, r.m);
                control::Answer a = answerTo(r.config, r.m);
                spec.frame(c, r.m, a);
                return spec.run(c, r, std::move(a));
            },
        .frame = [spec](const ConfigInfo& config, const controlType::CmdControl& m,
                        json::Node payload) -> std::optional<control::Answer> {
            Record c;
            (void)decodePayload(payload, c);  // its errors are logged when it runs
            if (spec.check && !spec.check(c, m)) return std::nullopt;
            control::Answer a = answerTo(config, m);
            spec.frame(c, m, a);
            return a;
        },
    };
}

// The command of a type; none for a type the agent does not have.
const Command* find(std::string_view type);

}  // namespace commands
