// docker: a container run from an image (run) or removed (rm) on the local Docker Engine.

#include "commands/command.hpp"

namespace commands {
namespace {

using controlType::CmdDocker;

controlType::TextResult runSub(const CmdDocker& c, const Request& r) {
    if (c.Cmd == "run") {
        json::Array ports;
        json::Object env;
        if (Error e = model::checkOptions(json::Value(c.Options), ports, env)) return {"", e, controlType::codeFailed};
        return r.ops.inferenceCreate(r.docker, c.Image, c.Name, ports, env);
    }
    if (c.Cmd == "rm") return r.ops.inferenceDelete(r.docker, c.Name);
    return notFound();
}

}  // namespace

Command docker() {
    return make<CmdDocker>({
        .type = "docker",
        .tag = "[DOCKER]",
        .check =
            [](const CmdDocker& c, const controlType::CmdControl&) {
                return !c.Cmd.empty() && !c.Image.empty() && !c.Name.empty() && !c.Options.empty();
            },
        .frame = [](const CmdDocker& c, const controlType::CmdControl&,
                    control::Answer& a) { name(a, "docker", c.Cmd, c.Name); },
        .run =
            [](const CmdDocker& c, const Request& r, control::Answer a) {
                const controlType::TextResult result = runSub(c, r);
                settle(a, result.err, result.code);
                a.returnMessage = result.text;
                return single(a);
            },
    });
}

}  // namespace commands
