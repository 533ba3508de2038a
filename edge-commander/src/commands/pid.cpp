// pid: the process id of an application's unit.

#include "commands/command.hpp"
#include "foundation/log.hpp"

namespace commands {

Command pid() {
    using controlType::CmdPid;
    return make<CmdPid>({
        .type = "pid",
        .tag = "[PID]",
        .frame = [](const CmdPid& c, const controlType::CmdControl& m,
                    control::Answer& a) { name(a, "app", m.CmdType, c.AppName); },
        .run =
            [](const CmdPid& c, const Request& r, control::Answer a) {
                const Result<int> got = r.ops.getPid(c.AppName);
                settle(a, got.error(), got ? controlType::codeOK : controlType::codeFailed);
                if (!got) {
                    processRequestLog().Error("[PID] Error: {}\n", got.error());
                } else {
                    a.returnMessage = std::to_string(*got);
                    a.pid = *got;
                }
                return single(a);
            },
    });
}

}  // namespace commands
