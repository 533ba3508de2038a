// systemd: systemctl with an action and a unit, its output answered.

#include "commands/command.hpp"
#include "foundation/log.hpp"

namespace commands {
namespace {

control::Answers run(const controlType::CmdSystemd& c, const Request& r, control::Answer a) {
    // systemctl would take either as an option (-H runs it on another host).
    for (const auto& [what, value] : {std::pair{"cmd", &c.Cmd}, std::pair{"service", &c.Service}}) {
        if (value->front() != '-') continue;
        Error err(fmt::format("invalid {} {:?}: must not begin with \"-\"", what, *value));
        processRequestLog().Error("[SYSTEMD] Error: {}\n", err);
        settle(a, std::move(err), controlType::codeFailed);
        return single(a);
    }
    std::string output;
    const Error err = r.ops.run({"systemctl", c.Cmd, c.Service}, output);
    return programAnswer("[SYSTEMD]", output, err, std::move(a));
}

}  // namespace

Command systemd() {
    using controlType::CmdSystemd;
    return make<CmdSystemd>({
        .type = "systemd",
        .tag = "[SYSTEMD]",
        .check = [](const CmdSystemd& c,
                    const controlType::CmdControl&) { return !c.Cmd.empty() && !c.Service.empty(); },
        .frame = [](const CmdSystemd& c, const controlType::CmdControl&,
                    control::Answer& a) { name(a, "systemd", c.Cmd); },
        .run = run,
    });
}

}  // namespace commands
