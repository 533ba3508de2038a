// The operations of edge-commander as the fuzz target links them: nothing is run, downloaded
// or written; calls are recorded and answer as the input chooses.

#include "standins.hpp"

#include <cstdlib>

#include "child.hpp"
#include "config/config.hpp"
#include "deploy/deploy.hpp"
#include "model/model.hpp"

namespace standins {
namespace {

std::vector<Call> recorded;
std::uint8_t outcomeBits = 0;
std::string programOutput;

constexpr int pidOfRunningApp = 4242;
constexpr std::int64_t archiveSize = 1234;

// Records a call and says whether it fails.
bool record(std::string operation, std::vector<std::string> args) {
    const bool fails = (outcomeBits >> (recorded.size() % 8)) & 1;
    recorded.push_back({std::move(operation), std::move(args)});
    return fails;
}

deploy::Outcome appOutcome(const char* operation, const std::string& appId, const std::string& appName,
                           const std::string& arch) {
    const bool fails = record(operation, {appId, appName, arch});
    const std::string repo = "/stand-in/app/" + appName + "_" + appId;
    if (fails) return {std::nullopt, Error("exit status 1"), controlType::codeFailed, repo};
    return {deploy::AppRecord{appName, pidOfRunningApp, archiveSize}, {}, controlType::codeOK, repo};
}

controlType::TextResult textOutcome(bool fails, std::string text) {
    if (fails) return {text, Error("Error response from daemon: stand-in"), controlType::codeFailed};
    return {std::move(text), {}, controlType::codeOK};
}

std::string compact(const json::Value& v) {
    std::string text;
    (void)json::encode(v, text);
    return text;
}

}  // namespace

void reset(std::uint8_t outcomes, std::string output) {
    recorded.clear();
    outcomeBits = outcomes;
    programOutput = std::move(output);
}

const std::vector<Call>& calls() {
    return recorded;
}

}  // namespace standins

// Helpers of the real configuration code compiled into the target; only the operations that
// are replaced below use them, so reaching one means the wiring is wrong.
namespace deploy {

Error checkAppNames(const std::string&, const std::string&) {
    std::abort();
}
Error checkPlainName(std::string_view, const std::string&) {
    std::abort();
}
std::string applicationPath(const std::string&, const std::string&, const std::string&) {
    std::abort();
}

std::string describe(const std::optional<AppRecord>& record) {
    if (!record) return "map[]";
    return fmt::format("map[name:{} pid:{} size:{}]", record->name, record->pid, record->size);
}

Outcome Deploy(const std::string& appId, const std::string& app, const std::string& fileUrl, const std::string& appName,
               const std::string& arch, const std::string& sha256) {
    Outcome got = standins::appOutcome("deploy::Deploy", appId, appName, arch);
    standins::recorded.back().args.insert(standins::recorded.back().args.end(), {app, fileUrl, sha256});
    return got;
}
Outcome Start(const std::string& appId, const std::string& appName, const std::string& arch) {
    return standins::appOutcome("deploy::Start", appId, appName, arch);
}
Outcome Stop(const std::string& appId, const std::string& appName, const std::string& arch) {
    return standins::appOutcome("deploy::Stop", appId, appName, arch);
}
Outcome Delete(const std::string& appId, const std::string& appName, const std::string& arch) {
    return standins::appOutcome("deploy::Delete", appId, appName, arch);
}

PidOutcome GetPid(const std::string& appName) {
    if (standins::record("deploy::GetPid", {appName})) return {-1, Error("exit status 1"), controlType::codeFailed};
    return {standins::pidOfRunningApp, {}, controlType::codeOK};
}

}  // namespace deploy

namespace config {

FilesResult GetConfig(const std::string& appId, const std::string& appName, const std::string& arch) {
    if (standins::record("config::GetConfig", {appId, appName, arch})) {
        return {{}, Error("open /stand-in: no such file or directory"), codeFailed};
    }
    if (standins::programOutput.empty()) return {{}, {}, codeNoContent};
    return {{{"app.json", json::Object{{"text", standins::programOutput}}}, {"bad.json", nullptr}}, {}, codeOK};
}

TextResult JsonChange(const std::string& appId, const std::string& fileName, const std::string& appName,
                      const std::string& arch, const std::optional<json::Object>& paramData) {
    const std::string params = paramData ? standins::compact(*paramData) : "null";
    return standins::textOutcome(standins::record("config::JsonChange", {appId, fileName, appName, arch, params}),
                                 params);
}

StatusResult Rebooting(const std::string& rebootVal, const std::string& requestid, const std::string& root) {
    if (standins::record("config::Rebooting", {rebootVal, requestid, root})) {
        return {Error("open /stand-in/device.config: permission denied"), codeFailed};
    }
    return {{}, codeOK};
}

}  // namespace config

namespace model {

TextResult InferenceCreate(const DockerClient&, const std::string& imageName, const std::string& containerName,
                           const json::Array& portData, const json::Object& envData) {
    const bool fails = standins::record(
        "model::InferenceCreate", {imageName, containerName, standins::compact(portData), standins::compact(envData)});
    return standins::textOutcome(fails, "Success to create container " + containerName);
}

TextResult InferenceDelete(const DockerClient&, const std::string& removeName) {
    return standins::textOutcome(standins::record("model::InferenceDelete", {removeName}),
                                 "Success to delete container " + removeName);
}

}  // namespace model

namespace child {

Error run(const std::vector<std::string>& argv, std::string& output, Capture) {
    output = standins::programOutput;
    if (standins::record("child::run", argv)) return Error("exit status 1");
    return {};
}

}  // namespace child
