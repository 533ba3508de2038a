#include "config.hpp"

#include "files.hpp"
#include "json.hpp"
#include "startup.hpp"

Error decodeConfig(std::string_view text, unsigned keys, ConfigInfo& out) {
    // Keys this agent does not decode go to a scratch value, so they raise no type errors.
    json::Value ignored;
    auto target = [&](unsigned key, std::string& field) -> decltype(json::Field::target) {
        if (keys & key) return &field;
        return &ignored;
    };
    return json::decode(text, {
                                  {"assetcode", target(keyAssetCode, out.AssetCode)},
                                  {"devicetype", target(keyDeviceType, out.DeviceType)},
                                  {"mqtturl", target(keyMqttUrl, out.MqttUrl)},
                                  {"projectcode", target(keyProjectCode, out.ProjectCode)},
                                  {"reboot", target(keyReboot, out.Reboot)},
                                  {"requestid", target(keyRequestId, out.RequestId)},
                              });
}

ConfigInfo loadConfig(const AgentProfile& profile, const LogTrio& log, const std::string& path) {
    ConfigInfo config;
    std::string text;
    if (Error e = readWholeFile(path, text)) {
        log.Error("{} Not found file Error: {}\n", profile.configTag, e);
        if (profile.configErrorsFatal) abandonStartup(e);
    }
    if (Error e = decodeConfig(text, profile.configKeys, config)) {
        log.Error("{} Unmarshal Error: {}\n", profile.configTag, e);
        if (profile.configErrorsFatal) abandonStartup(e);
    }
    return config;
}

Error rewriteConfig(const std::string& path, const std::map<std::string, std::string>& updates, RewriteStep* failed) {
    RewriteStep ignored;
    RewriteStep& step = failed ? *failed : ignored;
    step = RewriteStep::Read;
    // One writer at a time across the agents: a rewrite that read the file before another's
    // rename would otherwise undo that change.
    FileLock lock;
    const Error locked = lockFile(path + ".lock", lock);
    std::string text;
    if (Error e = readWholeFile(path, text)) return e;  // a missing file is named as itself
    if (locked) {
        // Nothing can be written beside the file (a read-only directory, say).
        step = RewriteStep::Write;
        return locked;
    }
    step = RewriteStep::Decode;
    json::Value doc;
    if (Error e = json::parse(text, doc)) return e;
    json::Object* obj = doc.object();
    if (!obj) return Error(fmt::format("json: cannot unmarshal {} into a map", doc.kind()));
    for (const auto& [key, value] : updates) (*obj)[key] = value;
    step = RewriteStep::Write;
    std::string out;
    if (Error e = json::encode(doc, out, json::Style::Indented)) return e;
    if (Error e = writeFileAtomic(path, out, 0644)) return e;
    step = RewriteStep::None;
    return {};
}
