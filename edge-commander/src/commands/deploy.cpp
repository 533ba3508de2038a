// deploy: an application's installation from a zip archive (appDeploy), and its start, stop and
// removal; after appDeploy the listing of its JSON files follows as a second answer.

#include <array>

#include "commands/command.hpp"
#include "foundation/http.hpp"
#include "foundation/log.hpp"

namespace commands {
namespace {

using controlType::CmdDeploy;

// The digest an appDeploy pins its archive to: "" when the payload has none (absent, null or
// ""). A value of another kind than a text is the error, so that a digest the cloud meant to
// give is never dropped; the text's own form is checked by Deploy.
Error pinnedSha256(const json::Value& given, std::string& out) {
    out.clear();
    if (given.isNull()) return {};
    if (const std::string* text = given.str()) {
        out = *text;
        return {};
    }
    return Error(
        fmt::format("invalid sha256 of JSON type {}: expected a string of 64 hexadecimal digits", given.kind()));
}

deploy::Outcome appDeploy(const CmdDeploy& c, const Request& r) {
    std::string sha256;
    if (Error err = pinnedSha256(c.Sha256, sha256)) {
        return deploy::Outcome{std::nullopt, std::move(err), controlType::codeFailed, {}};
    }
    return r.ops.deploy(c.AppId, c.App, c.FileUrl, c.AppName, r.arch, sha256);
}

// The sub-commands: one line each.
struct SubCommand {
    std::string_view name;
    deploy::Outcome (*run)(const CmdDeploy& c, const Request& r);
};
constexpr std::array subCommands{
    SubCommand{"appDeploy", appDeploy},
    SubCommand{"appDelete",
               [](const CmdDeploy& c, const Request& r) { return r.ops.remove(c.AppId, c.AppName, r.arch); }},
    SubCommand{"appStart",
               [](const CmdDeploy& c, const Request& r) { return r.ops.start(c.AppId, c.AppName, r.arch); }},
    SubCommand{"appStop", [](const CmdDeploy& c, const Request& r) { return r.ops.stop(c.AppId, c.AppName, r.arch); }},
};

deploy::Outcome runSub(const CmdDeploy& c, const Request& r) {
    for (const SubCommand& sub : subCommands) {
        if (sub.name == r.m.SubCmdType) return sub.run(c, r);
    }
    return deploy::Outcome{std::nullopt, Error(std::string(control::notFoundText)), controlType::codeNotFound, {}};
}

control::Answers run(const CmdDeploy& c, const Request& r, control::Answer a) {
    const std::string& sub = r.m.SubCmdType;
    const deploy::Outcome got = runSub(c, r);
    std::optional<json::Object> second;
    if (sub == "appDeploy")
        second = control::getConfig(c.AppId, c.AppName, r.config.AssetCode, r.m.RequestId, r.arch, r.ops);

    settle(a, got.err, got.code);
    if (got.err || got.code != controlType::codeOK || !got.record) {
        processRequestLog().Error("[DEPLOY] Error1: {}\n", deploy::describe(got.record));
        processRequestLog().Error("[DEPLOY] Error2: {}\n", http::loggable(got.err.msg));
        // A failure, even one that came without words (a silent install script).
        if (!a.errData) a.errData = Error(std::string());
        a.returnMessage = fmt::format("{}'s {} failed.", c.AppName, sub);
    } else {
        a.returnMessage = fmt::format("{}'s {} successed.", c.AppName, sub);
        a.pid = got.record->pid;
        a.fileSize = got.record->size;
    }
    a.appRepoPath = got.appRepoPath;
    return {control::CheckResult(a), std::move(second)};
}

}  // namespace

Command deploy() {
    return make<CmdDeploy>({
        .type = "deploy",
        .tag = "[DEPLOY]",
        .check =
            [](const CmdDeploy& c, const controlType::CmdControl& m) {
                if (m.SubCmdType == "appDeploy") return !c.FileUrl.empty() && !c.FileType.empty();
                return !c.AppName.empty();
            },
        .frame = [](const CmdDeploy& c, const controlType::CmdControl& m,
                    control::Answer& a) { name(a, "deploy", m.SubCmdType, c.AppName, c.AppId); },
        .run = run,
    });
}

}  // namespace commands
