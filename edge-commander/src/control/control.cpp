#include "control/control.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "child.hpp"
#include "config/config.hpp"
#include "deploy/deploy.hpp"
#include "http.hpp"
#include "paths.hpp"

namespace control {

namespace {

const LogTrio& procLog = processRequestLog();

using namespace controlType;

constexpr int codeOK = controlType::codeOK;
constexpr int codeFailed = controlType::codeFailed;
constexpr int codeNotFound = controlType::codeNotFound;
constexpr std::string_view hiddenValue = "(hidden)";

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Milliseconds since the epoch, counted in whole seconds.
std::int64_t clockMillis() {
    return static_cast<std::int64_t>(std::time(nullptr)) * 1000;
}

// An answer to the command m on this device, with what every answer states.
Answer answerTo(const ConfigInfo& config, const CmdControl& m, std::string command, std::string subCommand,
                const Error& err, int statusCode) {
    Answer a;
    a.assetcode = config.AssetCode;
    a.requestId = m.RequestId;
    a.command = std::move(command);
    a.subCommand = std::move(subCommand);
    a.errData = err;
    a.statusCode = statusCode;
    return a;
}

// Writes the payload line, decodes the payload and writes the decoding line on a mismatch.
template <class Record>
Record readPayload(std::string_view tag, const std::string& payloadText, json::Node payload) {
    procLog.Info.runtime("{} Control: {} \n", tag, payloadText);
    Record record;
    if (Error e = decodePayload(payload, record)) procLog.Error.runtime("{} Unmarshal Error: {}\n", tag, e);
    return record;
}

Answers formErrorAnswer(std::string_view tag, const ConfigInfo& config, const CmdControl& m) {
    json::Object record = formError(config.AssetCode, m.RequestId);
    procLog.Error.runtime("{} Format Error: {}\n", tag, describeRecord(record));
    return {std::move(record), std::nullopt};
}

// A sub-command the command type does not have.
TextResult notFound() {
    return {"", Error(std::string(notFoundText)), codeNotFound};
}

Answers single(const Answer& a) {
    return {CheckResult(a), std::nullopt};
}

Answers pidCommand(const ConfigInfo& config, const CmdControl& m, const std::string& text, json::Node payload,
                   const Operations& ops) {
    const auto c = readPayload<CmdPid>("[PID]", text, payload);
    const Result<int> got = ops.getPid(c.AppName);
    Answer a = answerTo(config, m, "app", m.CmdType, got.error(), got ? codeOK : codeFailed);
    if (!got) {
        procLog.Error("[PID] Error: {}\n", got.error());
    } else {
        a.returnMessage = std::to_string(*got);
        a.pid = *got;
    }
    a.appName = c.AppName;
    return single(a);
}

// The answer of a program the command ran: its output, and its failure logged and reported.
Answer programAnswer(std::string_view tag, const ConfigInfo& config, const CmdControl& m, const std::string& output,
                     const Error& err, const std::string& subCommand, const char* command) {
    if (err) {
        procLog.Error.runtime("{} Error1: {}\n", tag, output);
        procLog.Error.runtime("{} Error2: {}\n", tag, err);
    }
    Answer a = answerTo(config, m, command, subCommand, err, err ? codeFailed : codeOK);
    a.returnMessage = output;
    return a;
}

// Runs a shell command (Windows: the text as a program) and collects its standard output.
Error runShell(const std::string& cmd, const Arch& arch, std::string& output, const Operations& ops) {
    if (arch.windows()) {
        std::string raw;
        Error e = ops.run({cmd}, raw);
        output = fromWindowsOutput(raw);
        return e;
    }
    return ops.run({"sh", "-c", cmd}, output);
}

Answers bashCommand(const ConfigInfo& config, const CmdControl& m, const std::string& text, json::Node payload,
                    const Arch& arch, const Operations& ops) {
    const auto c = readPayload<CmdBash>("[BASH]", text, payload);
    if (!checkBash(c)) return formErrorAnswer("[BASH]", config, m);

    const bool reboot = c.Cmd == "reboot";
    const std::string root = rootPath(arch);
    bool markerStored = false;
    if (reboot) markerStored = !ops.rebooting("rebooting", m.RequestId, root);

    std::string output;
    const Error err = runShell(c.Cmd, arch, output, ops);
    // The shutdown that a reboot begins stops this service, and the signal it stops it with
    // (SIGINT, SIGTERM at the end) may reach the reboot program before it returns: the reboot
    // is under way then, and its notice stays for the next start.
    const bool cutByShutdown = err.is(Error::Code::Interrupted);
    if (err && markerStored && !cutByShutdown) {
        // A reboot that did not start will not be reported by the next start either.
        (void)ops.rebooting("completed", "", root);
        markerStored = false;
    }
    Answers out = single(programAnswer("[BASH]", config, m, output, err, c.Cmd, "bash"));
    out.answeredAfterReboot = markerStored;
    return out;
}

Answers configCommand(const ConfigInfo& config, const CmdControl& m, const std::string& text,
                      json::Node payload, const Arch& arch, const Operations& ops) {
    const auto c = readPayload<CmdJson>("[CONFIG]", text, payload);
    TextResult result;
    std::optional<json::Object> second;
    if (m.SubCmdType == "configFix") {
        result = ops.jsonChange(c.AppId, c.FileName, c.AppName, arch, c.Parameter);
        second = getConfig(c.AppId, c.AppName, config.AssetCode, m.RequestId, arch, ops);
    } else {
        result = notFound();
    }
    if (result.err) {
        procLog.Error("[DEPLOY] Error1: {}\n", result.text);
        procLog.Error("[DEPLOY] Error2: {}\n", result.err);
    }
    Answer a = answerTo(config, m, "config", m.SubCmdType, result.err, result.code);
    a.appName = c.AppName;
    a.returnMessage = result.text;
    a.appId = c.AppId;
    return {CheckResult(a), std::move(second)};
}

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

deploy::Outcome appDeploy(const CmdDeploy& c, const Arch& arch, const Operations& ops) {
    std::string sha256;
    if (Error err = pinnedSha256(c.Sha256, sha256)) {
        return deploy::Outcome{std::nullopt, std::move(err), codeFailed, {}};
    }
    return ops.deploy(c.AppId, c.App, c.FileUrl, c.AppName, arch, sha256);
}

deploy::Outcome runDeploySub(const CmdDeploy& c, const std::string& sub, const Arch& arch, const Operations& ops) {
    if (sub == "appDeploy") return appDeploy(c, arch, ops);
    if (sub == "appDelete") return ops.remove(c.AppId, c.AppName, arch);
    if (sub == "appStart") return ops.start(c.AppId, c.AppName, arch);
    if (sub == "appStop") return ops.stop(c.AppId, c.AppName, arch);
    return deploy::Outcome{std::nullopt, Error(std::string(notFoundText)), codeNotFound, {}};
}

Answers deployCommand(const ConfigInfo& config, const CmdControl& m, const std::string& text,
                      json::Node payload, const Arch& arch, const Operations& ops) {
    const auto c = readPayload<CmdDeploy>("[DEPLOY]", text, payload);
    const std::string& sub = m.SubCmdType;
    if (!checkDeploy(c, sub)) return formErrorAnswer("[DEPLOY]", config, m);

    const deploy::Outcome got = runDeploySub(c, sub, arch, ops);
    std::optional<json::Object> second;
    if (sub == "appDeploy") second = getConfig(c.AppId, c.AppName, config.AssetCode, m.RequestId, arch, ops);

    Answer a = answerTo(config, m, "deploy", sub, got.err, got.code);
    if (got.err || got.code != codeOK || !got.record) {
        procLog.Error("[DEPLOY] Error1: {}\n", deploy::describe(got.record));
        procLog.Error("[DEPLOY] Error2: {}\n", http::loggable(got.err.msg));
        // A failure, even one that came without words (a silent install script).
        if (!a.errData) a.errData = Error(std::string());
        a.returnMessage = fmt::format("{}'s {} failed.", c.AppName, sub);
    } else {
        a.returnMessage = fmt::format("{}'s {} successed.", c.AppName, sub);
        a.pid = got.record->pid;
        a.fileSize = got.record->size;
    }
    a.appName = c.AppName;
    a.appRepoPath = got.appRepoPath;
    a.appId = c.AppId;
    return {CheckResult(a), std::move(second)};
}

TextResult runDockerCmd(const CmdDocker& c, const model::DockerClient& docker, const Operations& ops) {
    if (c.Cmd == "run") {
        json::Array ports;
        json::Object env;
        if (Error e = model::checkOptions(json::Value(c.Options), ports, env)) return {"", e, codeFailed};
        return ops.inferenceCreate(docker, c.Image, c.Name, ports, env);
    }
    if (c.Cmd == "rm") return ops.inferenceDelete(docker, c.Name);
    return notFound();
}

Answers dockerCommand(const ConfigInfo& config, const CmdControl& m, const std::string& text,
                      json::Node payload, const model::DockerClient& docker, const Operations& ops) {
    const auto c = readPayload<CmdDocker>("[DOCKER]", text, payload);
    if (!checkDocker(c)) return formErrorAnswer("[DOCKER]", config, m);
    const TextResult result = runDockerCmd(c, docker, ops);
    Answer a = answerTo(config, m, "docker", c.Cmd, result.err, result.code);
    a.appName = c.Name;
    a.returnMessage = result.text;
    return single(a);
}

Answers systemdCommand(const ConfigInfo& config, const CmdControl& m, const std::string& text,
                       json::Node payload, const Operations& ops) {
    const auto c = readPayload<CmdSystemd>("[SYSTEMD]", text, payload);
    if (!checkSystemd(c)) return formErrorAnswer("[SYSTEMD]", config, m);
    // systemctl would take either as an option (-H runs it on another host).
    for (const auto& [what, value] : {std::pair{"cmd", &c.Cmd}, std::pair{"service", &c.Service}}) {
        if (value->front() != '-') continue;
        const Error err(fmt::format("invalid {} {:?}: must not begin with \"-\"", what, *value));
        procLog.Error("[SYSTEMD] Error: {}\n", err);
        return single(answerTo(config, m, "systemd", c.Cmd, err, codeFailed));
    }
    std::string output;
    const Error err = ops.run({"systemctl", c.Cmd, c.Service}, output);
    return single(programAnswer("[SYSTEMD]", config, m, output, err, c.Cmd, "systemd"));
}

Answers unknownCommand(const ConfigInfo& config, const CmdControl& m) {
    return single(answerTo(config, m, "app", m.CmdType, Error(std::string(notFoundText)), codeNotFound));
}

// A container's environment may hold secrets: the values of every "env" object (any letter
// case, as the decoder matches keys) are shown as a placeholder.
const json::Redaction hiddenEnv{[](std::string_view key) { return equalFold(key, "env"); }, hiddenValue};

// True when v holds an "env" object whose values hiddenEnv hides.
bool holdsEnv(json::Node v) {
    bool found = false;
    v.forEachItem([&](json::Node item) { found = found || holdsEnv(item); });
    v.forEachMember([&](std::string_view key, json::Node item) {
        found = found || (item.isObject() && equalFold(key, "env")) || holdsEnv(item);
    });
    return found;
}

// A message or its payload as the log shows it: encoded, environment values hidden, URLs through
// http::loggable (a text without one is taken as it is rather than copied: it may be large).
std::string shownPayload(json::Node payload) {
    std::string text;
    (void)json::encode(payload, text, hiddenEnv);
    if (text.find("://") == std::string::npos) return text;
    return http::loggable(text);
}

// The payload as the cloud's decoder reads it: numbers as double-precision values; null when
// one is too large for one.
json::Node asCloudReadsIt(json::Node payload) {
    return payload.asDoubles().value_or(json::Node());
}

}  // namespace

std::string loggableMessage(std::string_view payload, const CmdControl& m) {
    if (!m.Envelope || !holdsEnv(m.Envelope->root())) return http::loggable(payload);
    return shownPayload(m.Envelope->root());
}

json::Object CheckResult(const Answer& a) {
    json::Object result{
        {"command", a.command},
        {"subCommand", a.subCommand},
        {"pid", a.pid},
        {"size", a.fileSize},
        {"appName", a.appName},
        {"appId", a.appId},
        {"message", a.jsonData ? json::Value(*a.jsonData) : json::Value(a.returnMessage)},
        {"releasedAt", clockMillis()},
        {"updatedAt", clockMillis()},
        {"appRepoPath", a.appRepoPath},
    };
    json::Object status{
        {"succeed", a.errData ? 0 : 1},
        {"statusCode", a.statusCode},
        {"errMsg", a.errData.msg},
    };
    return {
        {"assetCode", a.assetcode},
        {"result", std::move(result)},
        {"status", std::move(status)},
        {"requestId", a.requestId},
    };
}

json::Object formError(const std::string& assetCode, const std::string& requestId) {
    json::Object result{
        {"name", ""},
        {"pid", -1},
        {"size", -1},
        {"message", wrongFormText},
        {"releasedAt", clockMillis()},
        {"updatedAt", clockMillis()},
    };
    json::Object status{
        {"succeed", 0},
        {"statusCode", codeFailed},
        {"errMsg", wrongFormText},
    };
    return {
        {"assetCode", assetCode},
        {"result", std::move(result)},
        {"status", std::move(status)},
        {"requestId", requestId},
    };
}

json::Object getConfig(const std::string& appId, const std::string& appName, const std::string& assetCode,
                       const std::string& requestId, const Arch& arch, const Operations& ops) {
    config::FilesResult got = ops.getConfig(appId, appName, arch);
    Answer a;
    a.assetcode = assetCode;
    a.appName = appName;
    a.errData = got.err;
    a.statusCode = got.code;
    a.subCommand = "get";
    a.command = "config";
    a.requestId = requestId;
    if (!got.err) a.jsonData = std::move(got.files);
    a.appId = appId;
    return CheckResult(a);
}

std::optional<Answer> cutOffAnswer(const ConfigInfo& config, const CmdControl& m) {
    const json::Node payload = asCloudReadsIt(m.CmdInfo);
    const Error err{std::string(cutOffText)};
    auto frame = [&](const char* command, const std::string& subCommand) {
        Answer a = answerTo(config, m, command, subCommand, err, codeFailed);
        a.returnMessage = cutOffText;
        return a;
    };
    // Decoding errors are logged when the command runs.
    if (m.CmdType == "pid") {
        CmdPid c;
        (void)decodePayload(payload, c);
        Answer a = frame("app", m.CmdType);
        a.appName = c.AppName;
        return a;
    }
    if (m.CmdType == "bash") {
        CmdBash c;
        (void)decodePayload(payload, c);
        if (!checkBash(c)) return std::nullopt;
        return frame("bash", c.Cmd);
    }
    if (m.CmdType == "config") {
        CmdJson c;
        (void)decodePayload(payload, c);
        Answer a = frame("config", m.SubCmdType);
        a.appName = c.AppName;
        a.appId = c.AppId;
        return a;
    }
    if (m.CmdType == "deploy") {
        CmdDeploy c;
        (void)decodePayload(payload, c);
        if (!checkDeploy(c, m.SubCmdType)) return std::nullopt;
        Answer a = frame("deploy", m.SubCmdType);
        a.appName = c.AppName;
        a.appId = c.AppId;
        return a;
    }
    if (m.CmdType == "docker") {
        CmdDocker c;
        (void)decodePayload(payload, c);
        if (!checkDocker(c)) return std::nullopt;
        Answer a = frame("docker", c.Cmd);
        a.appName = c.Name;
        return a;
    }
    if (m.CmdType == "systemd") {
        CmdSystemd c;
        (void)decodePayload(payload, c);
        if (!checkSystemd(c)) return std::nullopt;
        return frame("systemd", c.Cmd);
    }
    return std::nullopt;
}

bool checkBash(const CmdBash& c) {
    return !c.Cmd.empty();
}

bool checkDeploy(const CmdDeploy& c, const std::string& subCmdType) {
    if (subCmdType == "appDeploy") return !c.FileUrl.empty() && !c.FileType.empty();
    return !c.AppName.empty();
}

bool checkDocker(const CmdDocker& c) {
    return !c.Cmd.empty() && !c.Image.empty() && !c.Name.empty() && !c.Options.empty();
}

bool checkSystemd(const CmdSystemd& c) {
    return !c.Cmd.empty() && !c.Service.empty();
}

const Operations& realOperations() {
    static const Operations real{
        .deploy = deploy::Deploy,
        .start = deploy::Start,
        .stop = deploy::Stop,
        .remove = deploy::Delete,
        .getPid = deploy::GetPid,
        .getConfig = config::GetConfig,
        .jsonChange = config::JsonChange,
        .rebooting = config::Rebooting,
        .inferenceCreate = model::InferenceCreate,
        .inferenceDelete = model::InferenceDelete,
        .run = [](const std::vector<std::string>& argv, std::string& output) { return child::run(argv, output); },
    };
    return real;
}

Answers Control(const ConfigInfo& config, const CmdControl& m, const model::DockerClient& docker, const Arch& arch,
                const Operations& ops) {
    const json::Node payload = asCloudReadsIt(m.CmdInfo);
    const std::string text = shownPayload(payload);

    if (m.CmdType == "pid") return pidCommand(config, m, text, payload, ops);
    if (m.CmdType == "bash") return bashCommand(config, m, text, payload, arch, ops);
    if (m.CmdType == "config") return configCommand(config, m, text, payload, arch, ops);
    if (m.CmdType == "deploy") return deployCommand(config, m, text, payload, arch, ops);
    if (m.CmdType == "docker") return dockerCommand(config, m, text, payload, docker, ops);
    if (m.CmdType == "systemd") return systemdCommand(config, m, text, payload, ops);
    return unknownCommand(config, m);
}

}  // namespace control
