// Command envelopes and their payloads through the dispatcher, with recording stand-ins for
// every operation. Input: one byte choosing the architecture, one byte of call outcomes, the
// programs' output up to a NUL byte, then the envelope text.
//
// Checks: every envelope that decodes gets an answer record; the answers encode, parse back
// and, once read, encode again to the same text; they carry the device's asset code and the request id;
// "succeed" agrees with "errMsg"; only the operations of the command's type are called, and
// programs get exactly the argument lists the dispatcher promises.

#include <cstdlib>
#include <string>

#include "control/control.hpp"
#include "commands/records.hpp"
#include "fuzz_support.hpp"
#include "standins.hpp"

using fuzzsupport::check;

namespace {

const ConfigInfo device{.AssetCode = "A-0001", .ProjectCode = "proj"};

std::string encoded(const json::Value& v) {
    std::string text;
    check(!json::encode(v, text), "an answer does not encode");
    return text;
}

const json::Object& member(const json::Object& o, const char* key) {
    const auto it = o.find(key);
    check(it != o.end() && it->second.object(), "an answer lacks an object member", key);
    return *it->second.object();
}

void checkAnswer(const json::Object& answer, const controlType::CmdControl& m) {
    const std::string text = encoded(answer);
    json::Value back, again;
    check(!json::parse(text, back), "an answer does not parse back", text);
    // Bytes that are not UTF-8 are written as "\ufffd" and read back as that character, which
    // is then written as itself: from the first reading on, the text must be stable.
    const std::string settled = encoded(back);
    check(!json::parse(settled, again) && again == back && encoded(again) == settled,
          "an answer encodes differently after parsing", text);

    const json::Object& o = *back.object();
    check(o.at("assetCode") == json::Value(device.AssetCode), "answer with another asset code", text);
    json::Value id;
    check(!json::parse(encoded(json::Value(m.RequestId)), id) && o.at("requestId") == id, "answer with another id",
          text);
    const json::Object& status = member(o, "status");
    (void)member(o, "result");
    const bool failed = status.at("errMsg") != json::Value("");
    check(encoded(status.at("succeed")) == (failed ? "0" : "1"), "succeed disagrees with errMsg", text);
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.starts_with(prefix);
}

// Which operations a command type may reach.
void checkCalls(const controlType::CmdControl& m, const std::string& arch) {
    for (const standins::Call& c : standins::calls()) {
        const std::string& op = c.operation;
        bool allowed = false;
        if (m.CmdType == "pid") allowed = op == "deploy::GetPid";
        if (m.CmdType == "config") allowed = startsWith(op, "config::") && op != "config::Rebooting";
        if (m.CmdType == "deploy") allowed = startsWith(op, "deploy::") || op == "config::GetConfig";
        if (m.CmdType == "docker") allowed = startsWith(op, "model::");
        if (m.CmdType == "bash") {
            allowed = op == "config::Rebooting" ||
                      (op == "child::run" && (arch == "win" ? c.args.size() == 1
                                                            : c.args.size() == 3 && c.args[0] == "sh" &&
                                                                  c.args[1] == "-c" && !c.args[2].empty()));
        }
        if (m.CmdType == "systemd") {
            allowed = op == "child::run" && c.args.size() == 3 && c.args[0] == "systemctl" && !c.args[1].empty() &&
                      !c.args[2].empty();
        }
        check(allowed, "an operation outside the command's type", m.CmdType + " -> " + op);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::discardLogs();
    // Nothing here should touch the device's directories; point them at a place that is not there.
    ::setenv("OVRA_ROOT", "/nonexistent/fuzz-root", 1);
    ::setenv("OVRA_APP_DIR", "/nonexistent/fuzz-app", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string arch = data[0] & 1 ? "win" : "linux";
    const auto pieces = fuzzsupport::splitNul(fuzzsupport::asText(data + 2, size - 2), 2);
    const std::string_view output = pieces.size() == 2 ? pieces[0] : std::string_view();
    const std::string_view envelope = pieces.back();
    standins::reset(data[1], std::string(output));

    controlType::CmdControl m;
    if (controlType::decodeEnvelope(envelope, m)) return 0;  // not a command: the agent only logs it

    const control::Answers got = control::Control(device, m, model::DockerClient{}, arch, standins::operations());
    checkAnswer(got.response, m);
    if (got.second) checkAnswer(*got.second, m);
    checkCalls(m, arch);
    if (got.answeredAfterReboot) {
        check(m.CmdType == "bash", "a reboot answered later for another command type", m.CmdType);
    }
    return 0;
}
