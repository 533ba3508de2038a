// Project-change requests, decoded and checked as edge-steward does, without downloads,
// restarts or a broker. The input is the request text.
// Checks: decoding never crashes; the topic text check agrees with the MQTT library's own on
// any bytes (the input itself and every decoded code); a project code that passes the check is
// one plain name that the library takes in a topic, so the key and certificate files named
// after it stay in the certificate directory and its topics can be subscribed to; the text logged for a request
// keeps no query, fragment or user information of any URL in it; the project change
// rewrites only "projectcode" of the device configuration; the answer encodes and parses.

#include <mosquitto.h>

#include <string>

#include "foundation/config.hpp"
#include "fuzz_support.hpp"
#include "foundation/http.hpp"
#include "foundation/json.hpp"
#include "edge-steward/src/management.hpp"
#include "edge-steward/src/managementType.hpp"
#include "foundation/paths.hpp"
#include "foundation/session.hpp"

using fuzzsupport::check;

namespace {

std::string scratch;
constexpr std::string_view deviceConfig =
    "{\n\t\"assetcode\": \"A-0001\",\n\t\"mqtturl\": \"tls://broker:8883\",\n\t\"port\": 8883.50,\n"
    "\t\"projectcode\": \"old\"\n}";

// After every "://" the logged text runs to a quote, blank or line end without "?", "#" or "@".
void checkLoggable(std::string_view logged) {
    for (auto at = logged.find("://"); at != std::string_view::npos; at = logged.find("://", at + 3)) {
        const auto end = std::min(logged.find_first_of("\" \t\r\n", at), logged.size());
        const std::string_view url = logged.substr(at, end - at);
        check(url.find_first_of("?#@") == std::string_view::npos, "a logged URL keeps its query or user",
              std::string(logged));
    }
}

constexpr std::string_view assetCode = "A-0001";

// The library's judgement of text as one topic level: valid UTF-8 by its rules, no "/" and no
// wildcard.
bool libraryTakesLevel(std::string_view text) {
    // A copy ends in NUL: the library looks past the end of a sequence cut short there.
    const std::string copy(text);
    return copy.size() <= maxTopicBytes &&
           mosquitto_validate_utf8(copy.c_str(), static_cast<int>(copy.size())) == MOSQ_ERR_SUCCESS &&
           copy.find_first_of("/+#") == std::string::npos;
}

void checkLevel(std::string_view text) {
    if (text.size() > maxTopicBytes) return;
    check(topicLevelFault(text).empty() == libraryTakesLevel(text),
          "the topic text check and the MQTT library disagree", std::string(text));
}

void checkChange(const std::string& projectCode) {
    const std::string root = scratch + "/device";
    fuzzsupport::removeTree(root);
    fuzzsupport::makeDirs(root + "/device.config");
    fuzzsupport::writeFile(configPath(root), deviceConfig);

    check(!management::projectChange(projectCode, root), "a project change failed on a good configuration");
    check(fuzzsupport::listDir(root) == std::vector<std::string>{"device.config"} &&
              fuzzsupport::listDir(root + "/device.config") ==
                  std::vector<std::string>{"config.json", "config.json.lock"},
          "the project change left something behind");
    std::string text;
    json::Value before, after;
    check(fuzzsupport::readFile(configPath(root), text) && !json::parse(text, after) && after.object(),
          "the changed configuration does not parse", text);
    (void)json::parse(deviceConfig, before);
    json::Object expected = *before.object();
    expected["projectcode"] = projectCode;
    check(after == json::Value(expected), "the project change altered other keys", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::discardLogs();
    scratch = fuzzsupport::makeTempDir("project");
    std::atexit([] { fuzzsupport::removeTree(scratch); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload = fuzzsupport::asText(data, size);
    checkLevel(payload);
    checkLoggable(http::loggable(payload));

    managementType::ProjectControl request;
    if (json::decode(payload, {{"ProjectCode", &request.ProjectCode},
                               {"RootCA", &request.RootCA},
                               {"PrivateKey", &request.PrivateKey},
                               {"Cert", &request.Cert}})) {
        return 0;
    }
    checkLoggable(http::loggable(request.PrivateKey));
    checkLoggable(http::loggable(request.Cert));

    checkLevel(request.ProjectCode);
    const Error refused = management::checkProjectCode(request.ProjectCode, std::string(assetCode));
    const json::Value answer = management::checkResult("A-0001", refused, request.ProjectCode);
    std::string encoded;
    json::Value back;
    check(!json::encode(answer, encoded) && !json::parse(encoded, back), "the answer does not encode", encoded);
    if (refused) return 0;

    const std::string requestTopic = topic(request.ProjectCode, assetCode, "register-project/request");
    check(isPlainName(request.ProjectCode) && libraryTakesLevel(request.ProjectCode) &&
              mosquitto_sub_topic_check2(requestTopic.data(), requestTopic.size()) == MOSQ_ERR_SUCCESS,
          "an unusable project code passed the check", request.ProjectCode);
    checkChange(request.ProjectCode);
    return 0;
}
