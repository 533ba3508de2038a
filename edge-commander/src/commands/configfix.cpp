// config: configFix changes one of an application's JSON files; the listing of its JSON files
// follows as a second answer.

#include "commands/command.hpp"
#include "foundation/log.hpp"

namespace commands {
namespace {

control::Answers run(const controlType::CmdJson& c, const Request& r, control::Answer a) {
    controlType::TextResult result;
    std::optional<json::Object> second;
    if (r.m.SubCmdType == "configFix") {
        result = r.ops.jsonChange(c.AppId, c.FileName, c.AppName, r.arch, c.Parameter);
        second = control::getConfig(c.AppId, c.AppName, r.config.AssetCode, r.m.RequestId, r.arch, r.ops);
    } else {
        result = notFound();
    }
    if (result.err) {
        processRequestLog().Error("[DEPLOY] Error1: {}\n", result.text);
        processRequestLog().Error("[DEPLOY] Error2: {}\n", result.err);
    }
    settle(a, result.err, result.code);
    a.returnMessage = result.text;
    return {control::CheckResult(a), std::move(second)};
}

}  // namespace

Command appConfig() {
    using controlType::CmdJson;
    return make<CmdJson>({
        .type = "config",
        .tag = "[CONFIG]",
        .frame = [](const CmdJson& c, const controlType::CmdControl& m,
                    control::Answer& a) { name(a, "config", m.SubCmdType, c.AppName, c.AppId); },
        .run = run,
    });
}

}  // namespace commands
