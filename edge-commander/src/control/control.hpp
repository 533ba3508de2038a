#pragma once
// The dispatcher of edge-commander: turns a command envelope into the work its type names and
// builds the answers the cloud receives on the control response topic.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config.hpp"
#include "appconfig/appconfig.hpp"
#include "commands/records.hpp"
#include "deploy/deploy.hpp"
#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "containers/containers.hpp"
#include "foundation/platform.hpp"

namespace control {

inline constexpr std::string_view notFoundText = "This command not found.";
inline constexpr std::string_view wrongFormText = "This is not the correct form.";
// The answer, at the next start, to a command that was running when the agent stopped.
inline constexpr std::string_view cutOffText =
    "The command was cut off by a restart of the agent; its outcome is unknown.";

// The values of one response record, named as the cloud's fields are filled from them.
struct Answer {
    std::string assetcode;
    std::string appName;
    std::string returnMessage;
    Error errData;
    int statusCode = 0;
    std::string subCommand;
    std::string command;
    std::string requestId;
    int pid = -1;
    std::int64_t fileSize = -1;
    std::optional<json::Object> jsonData;  // when set, the message is this object
    std::string appRepoPath;
    std::string appId;
};

// The response record: assetCode, requestId, result{...} and status{errMsg, statusCode, succeed}.
json::Object CheckResult(const Answer& a);
// The answer to a payload that lacks a required field.
json::Object formError(const std::string& assetCode, const std::string& requestId);
struct Operations;

// The application's configuration listing as a second answer ("config"/"get").
json::Object getConfig(const std::string& appId, const std::string& appName, const std::string& assetCode,
                       const std::string& requestId, const Arch& arch, const Operations& ops);

// What the dispatcher starts: deployments and the service manager, the applications'
// configuration files, the reboot marker, containers and programs. On the device these are the
// real operations (realOperations); tests and fuzz targets give the dispatcher fakes instead.
struct Operations {
    std::function<deploy::Outcome(const std::string& appId, const std::string& app, const std::string& fileUrl,
                                  const std::string& appName, const Arch& arch, const std::string& sha256)>
        deploy;
    std::function<deploy::Outcome(const std::string&appId, const std::string&appName, const Arch&arch)> start, stop,
        remove;
    std::function<Result<int>(const std::string& appName)> getPid;
    std::function<config::FilesResult(const std::string& appId, const std::string& appName, const Arch& arch)>
        getConfig;
    std::function<controlType::TextResult(const std::string& appId, const std::string& fileName,
                                          const std::string& appName, const Arch& arch,
                                          const std::optional<json::Object>& paramData)>
        jsonChange;
    std::function<Error(const std::string& rebootVal, const std::string& requestId, const std::string& root)> rebooting;
    std::function<controlType::TextResult(const model::DockerClient& client, const std::string& imageName,
                                          const std::string& containerName, const json::Array& portData,
                                          const json::Object& envData)>
        inferenceCreate;
    std::function<controlType::TextResult(const model::DockerClient& client, const std::string& removeName)>
        inferenceDelete;
    // A program with its arguments, its output captured (child::run).
    std::function<Error(const std::vector<std::string>& argv, std::string& output)> run;
};
// The operations of the device: deploy::Deploy, config::GetConfig, model::InferenceCreate,
// child::run and the others.
const Operations& realOperations();

struct Answers {
    json::Object response;
    std::optional<json::Object> second;  // the configuration listing after configFix and appDeploy
    // A reboot was started with its marker stored: the next start of the agent answers it.
    bool answeredAfterReboot = false;
};

// Carries out one command and answers it. Every outcome, failures included, is an answer. The
// command table (commands/) says how each type is decoded, checked, run and answered.
Answers Control(const ConfigInfo& config, const controlType::CmdControl& m, const model::DockerClient& docker,
                const Arch& arch, const Operations& ops = realOperations());

// Fits an answer within limit bytes as encoded (the broker's bound of a payload; 0: none): its
// longest texts, a command's output or the command as echoed, are cut to what fits and end with
// child::cutMarker counting all that was left out; a listing of JSON files that does not fit
// becomes a failure (400) whose text names its size and OVRA_MQTT_MAX_PAYLOAD_KIB. An answer
// that still does not fit is left as it is, for the session to refuse.
void fitAnswer(json::Object& answer, std::size_t limit);

// The answer a command will have before it has run: its command, sub-command, application name
// and id as its own answer states them, failed with cutOffText and status code 400. None for a
// command that is answered at once without running anything (an unknown type, a missing field).
std::optional<Answer> cutOffAnswer(const ConfigInfo& config, const controlType::CmdControl& m);

// A command message as log lines show it: URLs without query or user information, and the
// values of a docker command's environment replaced by a placeholder. m is the message as
// decodeEnvelope left it, its Envelope unset when the payload is not JSON.
std::string loggableMessage(std::string_view payload, const controlType::CmdControl& m);

// Internals, exposed for tests.

// Output of a Windows program: EUC-KR (code page 949) to UTF-8, bytes that form no character
// as U+FFFD, and CR LF as LF.
std::string fromWindowsOutput(std::string_view bytes);
// A record as the log writes it: map[key:value ...], nested maps alike.
std::string describeRecord(const json::Value& v);
// A message or its payload as the log shows it: encoded, the values of a docker command's
// environment hidden, URLs without query or user information.
std::string shownPayload(json::Node payload);

}  // namespace control
