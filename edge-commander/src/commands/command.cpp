#include "commands/command.hpp"

#include "foundation/log.hpp"

namespace commands {

namespace {
const LogTrio& procLog = processRequestLog();
}  // namespace

control::Answer answerTo(const ConfigInfo& config, const controlType::CmdControl& m) {
    control::Answer a;
    a.assetcode = config.AssetCode;
    a.requestId = m.RequestId;
    return a;
}

void name(control::Answer& a, std::string command, std::string subCommand, std::string appName, std::string appId) {
    a.command = std::move(command);
    a.subCommand = std::move(subCommand);
    a.appName = std::move(appName);
    a.appId = std::move(appId);
}

void settle(control::Answer& a, Error err, int statusCode) {
    a.errData = std::move(err);
    a.statusCode = statusCode;
}

control::Answers programAnswer(std::string_view tag, const std::string& output, const Error& err, control::Answer a) {
    if (err) {
        procLog.Error.runtime("{} Error1: {}\n", tag, output);
        procLog.Error.runtime("{} Error2: {}\n", tag, err);
    }
    settle(a, err, err ? controlType::codeFailed : controlType::codeOK);
    a.returnMessage = output;
    return single(a);
}

controlType::TextResult notFound() {
    return {"", Error(std::string(control::notFoundText)), controlType::codeNotFound};
}

control::Answers single(const control::Answer& a) {
    return {control::CheckResult(a), std::nullopt};
}

void logPayload(std::string_view tag, const std::string& shown) {
    procLog.Info.runtime("{} Control: {} \n", tag, shown);
}

void logDecodeError(std::string_view tag, const Error& e) {
    procLog.Error.runtime("{} Unmarshal Error: {}\n", tag, e);
}

control::Answers formErrorAnswer(std::string_view tag, const ConfigInfo& config, const controlType::CmdControl& m) {
    json::Object record = control::formError(config.AssetCode, m.RequestId);
    procLog.Error.runtime("{} Format Error: {}\n", tag, control::describeRecord(record));
    return {std::move(record), std::nullopt};
}

void markCutOff(control::Answer& a) {
    settle(a, Error(std::string(control::cutOffText)), controlType::codeFailed);
    a.returnMessage = control::cutOffText;
}

}  // namespace commands
