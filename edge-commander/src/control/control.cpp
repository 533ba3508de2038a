#include "control/control.hpp"

#include <algorithm>
#include <cctype>

#include "foundation/answer.hpp"
#include "foundation/child.hpp"
#include "appconfig/appconfig.hpp"
#include "deploy/deploy.hpp"
#include "foundation/http.hpp"

namespace control {

namespace {

const LogTrio& procLog = processRequestLog();

using namespace controlType;

constexpr std::string_view hiddenValue = "(hidden)";

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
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

}  // namespace

// A message or its payload as the log shows it: encoded, environment values hidden, URLs through
// http::loggable (a text without one is taken as it is rather than copied: it may be large).
std::string shownPayload(json::Node payload) {
    std::string text;
    (void)json::encode(payload, text, hiddenEnv);
    if (text.find("://") == std::string::npos) return text;
    return http::loggable(text);
}

std::string loggableMessage(std::string_view payload, const CmdControl& m) {
    if (!m.Envelope || !holdsEnv(m.Envelope->root())) return http::loggable(payload);
    return shownPayload(m.Envelope->root());
}

json::Object CheckResult(const Answer& a) {
    return answer::build({
        .assetCode = a.assetcode,
        .result =
            {
                {"command", a.command},
                {"subCommand", a.subCommand},
                {"pid", a.pid},
                {"size", a.fileSize},
                {"appName", a.appName},
                {"appId", a.appId},
                {"message", a.jsonData ? json::Value(*a.jsonData) : json::Value(a.returnMessage)},
                {"appRepoPath", a.appRepoPath},
            },
        .err = a.errData,
        .statusCode = a.statusCode,
        .requestId = a.requestId,
    });
}

json::Object formError(const std::string& assetCode, const std::string& requestId) {
    return answer::build({
        .assetCode = assetCode,
        .result = {{"name", ""}, {"pid", -1}, {"size", -1}, {"message", wrongFormText}},
        .err = Error(std::string(wrongFormText)),
        .statusCode = controlType::codeFailed,
        .requestId = requestId,
    });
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

}  // namespace control
