// The two rewrites of JSON files on the device, on files in a scratch directory.
// Input: a mode byte, the file's text, then NUL-separated arguments.
//   even mode: the device configuration; arguments: the "reboot" and "requestid" values.
//   odd mode: an application's configuration file; arguments: the parameters (JSON) and the
//             file name.
// Checks: a rewrite succeeds exactly when the file holds an object; afterwards the file parses,
// the keys it did not set keep their values (numbers as written), and the keys it set read back
// through the configuration decoder. A failed rewrite leaves the file as it was, and no rewrite
// leaves anything else behind in the directory.

#include <cstdlib>
#include <string>

#include "foundation/config.hpp"
#include "appconfig/appconfig.hpp"
#include "fuzz_support.hpp"
#include "foundation/json.hpp"
#include "foundation/paths.hpp"

using fuzzsupport::check;

namespace {

std::string scratch;

constexpr unsigned allKeys = keyAssetCode | keyDeviceType | keyMqttUrl | keyProjectCode | keyReboot | keyRequestId;

// What the codec makes of a text value (invalid UTF-8 becomes U+FFFD).
json::Value asWritten(std::string_view text) {
    std::string encoded;
    json::Value back;
    check(!json::encode(json::Value(text), encoded) && !json::parse(encoded, back), "a text does not round trip");
    return back;
}

bool parsesAsObject(std::string_view text, json::Value& out) {
    return !json::parse(text, out) && out.object();
}

void deviceConfig(std::string_view file, std::string_view reboot, std::string_view requestId) {
    const std::string root = scratch + "/device";
    const std::string path = configPath(root);
    fuzzsupport::removeTree(root);
    fuzzsupport::makeDirs(root + "/device.config");
    fuzzsupport::writeFile(path, file);

    ConfigInfo decoded;
    (void)decodeConfig(file, allKeys, decoded);

    const Error err = rewriteConfig(path, {{"reboot", std::string(reboot)}, {"requestid", std::string(requestId)}});
    std::string after;
    check(fuzzsupport::readFile(path, after), "the configuration file is gone");
    check(fuzzsupport::listDir(root + "/device.config") == std::vector<std::string>{"config.json", "config.json.lock"},
          "the rewrite left something behind");
    json::Value before;
    const bool wasObject = parsesAsObject(file, before);
    check(wasObject == !err, "a rewrite result disagrees with the file", err.msg);
    if (err) {
        check(after == file, "a failed rewrite changed the file");
        return;
    }
    json::Value now;
    check(parsesAsObject(after, now), "the rewritten file does not parse", after);
    for (const auto& [key, value] : *before.object()) {
        if (key == "reboot" || key == "requestid") continue;
        check(now.object()->count(key) && now.object()->at(key) == value, "a key not set was changed", key);
    }
    check(now.object()->size() ==
              before.object()->size() + 2 - before.object()->count("reboot") - before.object()->count("requestid"),
          "the rewrite added or lost keys", after);
    ConfigInfo reread;
    // Another spelling of a key with a wrong type may still raise a decoding error; the exact
    // key sorts after its other spellings, so its value is the one kept.
    (void)decodeConfig(after, keyReboot | keyRequestId, reread);
    check(json::Value(reread.Reboot) == asWritten(reboot) && json::Value(reread.RequestId) == asWritten(requestId),
          "the rewritten keys read back differently", after);
}

void applicationFile(std::string_view file, std::string_view paramText, std::string_view fileName) {
    const std::string appRoot = scratch + "/app";
    const std::string dir = appRoot + "/demo_7";
    fuzzsupport::removeTree(appRoot);
    fuzzsupport::makeDirs(dir);
    const std::string name = fileName.empty() ? "app.json" : std::string(fileName);
    const bool plain = isPlainName(name);
    const std::string path = dir + "/" + (plain ? name : "app.json");
    fuzzsupport::writeFile(path, file);
    const std::vector<std::string> listing = fuzzsupport::listDir(dir);

    json::Value params;
    if (!parsesAsObject(paramText, params)) params = json::Object{};
    const config::TextResult got = config::JsonChange("7", name, "demo", "linux", *params.object());

    check(fuzzsupport::listDir(dir) == listing && fuzzsupport::listDir(appRoot) == std::vector<std::string>{"demo_7"},
          "the change left something behind or took something away");
    std::string after;
    check(fuzzsupport::readFile(path, after), "the file is gone");
    json::Value before;
    if (got.err) {
        check(after == file, "a failed change altered the file", got.err.msg);
        return;
    }
    check(plain && parsesAsObject(file, before), "a change succeeded on an unusable file or name", name);
    json::Value answer, now;
    check(!json::parse(got.text, answer), "the answer does not parse", got.text);
    check(parsesAsObject(after, now), "the changed file does not parse", after);
    check(now.object()->size() == before.object()->size(), "the change added or lost keys", after);
    for (const auto& [key, value] : *before.object()) {
        check(now.object()->count(key), "a key was lost", key);
        if (!params.object()->count(key)) check(now.object()->at(key) == value, "a key not named was changed", key);
    }
    (void)config::GetConfig("7", "demo", "linux");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::discardLogs();
    scratch = fuzzsupport::makeTempDir("config");
    ::setenv("OVRA_APP_DIR", (scratch + "/app").c_str(), 1);
    ::setenv("OVRA_ROOT", (scratch + "/device").c_str(), 1);
    std::atexit([] { fuzzsupport::removeTree(scratch); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto p = fuzzsupport::splitNul(fuzzsupport::asText(data + 1, size - 1), 3);
    const std::string_view file = p[0];
    const std::string_view first = p.size() > 1 ? p[1] : std::string_view();
    const std::string_view second = p.size() > 2 ? p[2] : std::string_view();
    if (data[0] % 2 == 0) {
        deviceConfig(file, first, second);
    } else {
        applicationFile(file, first, second);
    }
    return 0;
}
