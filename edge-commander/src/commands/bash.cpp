// bash: a shell command (on Windows the text as a program), its output answered; "reboot"
// is answered by the next start.

#include "commands/command.hpp"
#include "foundation/paths.hpp"

namespace commands {
namespace {

// Runs a shell command (Windows: the text as a program) and collects its standard output.
Error runShell(const std::string& cmd, const Arch& arch, std::string& output, const control::Operations& ops) {
    if (arch.windows()) {
        std::string raw;
        Error e = ops.run({cmd}, raw);
        output = control::fromWindowsOutput(raw);
        return e;
    }
    return ops.run({"sh", "-c", cmd}, output);
}

control::Answers run(const controlType::CmdBash& c, const Request& r, control::Answer a) {
    const bool reboot = c.Cmd == "reboot";
    const std::string root = rootPath(r.arch);
    bool markerStored = false;
    if (reboot) markerStored = !r.ops.rebooting("rebooting", r.m.RequestId, root);

    std::string output;
    const Error err = runShell(c.Cmd, r.arch, output, r.ops);
    // The shutdown that a reboot begins stops this service, and the signal it stops it with
    // (SIGINT, SIGTERM at the end) may reach the reboot program before it returns: the reboot
    // is under way then, and its notice stays for the next start.
    const bool cutByShutdown = err.is(Error::Code::Interrupted);
    if (err && markerStored && !cutByShutdown) {
        // A reboot that did not start will not be reported by the next start either.
        (void)r.ops.rebooting("completed", "", root);
        markerStored = false;
    }
    control::Answers out = programAnswer("[BASH]", output, err, std::move(a));
    out.answeredAfterReboot = markerStored;
    return out;
}

}  // namespace

Command bash() {
    using controlType::CmdBash;
    return make<CmdBash>({
        .type = "bash",
        .tag = "[BASH]",
        .check = [](const CmdBash& c, const controlType::CmdControl&) { return !c.Cmd.empty(); },
        .frame = [](const CmdBash& c, const controlType::CmdControl&, control::Answer& a) { name(a, "bash", c.Cmd); },
        .run = run,
    });
}

}  // namespace commands
