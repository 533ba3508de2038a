// The operations of edge-commander as the fuzz target gives them to the dispatcher: nothing is
// run, downloaded or written; calls are recorded and answer as the input chooses.

#include "standins.hpp"

#include <cstdlib>

#include "appconfig/appconfig.hpp"
#include "deploy/deploy.hpp"
#include "containers/containers.hpp"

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
                           const Arch& arch) {
    const bool fails = record(operation, {appId, appName, arch.name});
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

const control::Operations& operations() {
    using controlType::codeFailed;
    using controlType::codeNoContent;
    using controlType::codeOK;
    static const control::Operations fakes{
        .deploy =
            [](const std::string& appId, const std::string& app, const std::string& fileUrl, const std::string& appName,
               const Arch& arch, const std::string& sha256) {
                deploy::Outcome got = appOutcome("deploy::Deploy", appId, appName, arch);
                recorded.back().args.insert(recorded.back().args.end(), {app, fileUrl, sha256});
                return got;
            },
        .start = [](const std::string& appId, const std::string& appName,
                    const Arch& arch) { return appOutcome("deploy::Start", appId, appName, arch); },
        .stop = [](const std::string& appId, const std::string& appName,
                   const Arch& arch) { return appOutcome("deploy::Stop", appId, appName, arch); },
        .remove = [](const std::string& appId, const std::string& appName,
                     const Arch& arch) { return appOutcome("deploy::Delete", appId, appName, arch); },
        .getPid =
            [](const std::string& appName) {
                if (record("deploy::GetPid", {appName})) return Result<int>(Error("exit status 1"));
                return Result<int>(pidOfRunningApp);
            },
        .getConfig =
            [](const std::string& appId, const std::string& appName, const Arch& arch) {
                if (record("config::GetConfig", {appId, appName, arch.name})) {
                    return config::FilesResult{{}, Error("open /stand-in: no such file or directory"), codeFailed};
                }
                if (programOutput.empty()) return config::FilesResult{{}, {}, codeNoContent};
                return config::FilesResult{
                    {{"app.json", json::Object{{"text", programOutput}}}, {"bad.json", nullptr}}, {}, codeOK};
            },
        .jsonChange =
            [](const std::string& appId, const std::string& fileName, const std::string& appName, const Arch& arch,
               const std::optional<json::Object>& paramData) {
                const std::string params = paramData ? compact(*paramData) : "null";
                return textOutcome(record("config::JsonChange", {appId, fileName, appName, arch.name, params}), params);
            },
        .rebooting =
            [](const std::string& rebootVal, const std::string& requestId, const std::string& root) {
                if (record("config::Rebooting", {rebootVal, requestId, root})) {
                    return Error("open /stand-in/device.config: permission denied");
                }
                return Error();
            },
        .inferenceCreate =
            [](const model::DockerClient&, const std::string& imageName, const std::string& containerName,
               const json::Array& portData, const json::Object& envData) {
                const bool fails =
                    record("model::InferenceCreate", {imageName, containerName, compact(portData), compact(envData)});
                return textOutcome(fails, "Success to create container " + containerName);
            },
        .inferenceDelete =
            [](const model::DockerClient&, const std::string& removeName) {
                return textOutcome(record("model::InferenceDelete", {removeName}),
                                   "Success to delete container " + removeName);
            },
        .run =
            [](const std::vector<std::string>& argv, std::string& output) {
                output = programOutput;
                if (record("child::run", argv)) return Error("exit status 1");
                return Error();
            },
    };
    return fakes;
}

}  // namespace standins
