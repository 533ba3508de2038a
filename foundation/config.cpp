#include "config.hpp"

#include <charconv>

#include "files.hpp"
#include "json.hpp"
#include "paths.hpp"
#include "session.hpp"
#include "settings.hpp"
#include "settings_table.hpp"
#include "startup.hpp"

namespace {

// The longest kind of topic any agent builds: the codes must leave room for it.
constexpr std::string_view longestKind = "register-project/response";
// The longest client id any agent builds from the asset code (edge-steward's), less the code.
constexpr std::string_view longestClientIdPrefix = "fenwright-client-edgesteward-";

// Decodes the code point that starts text[i], moving i past it; false for a byte sequence that
// is not UTF-8 (a stray continuation byte, a cut sequence, an overlong form, a surrogate or
// something above U+10FFFF).
bool nextCodePoint(std::string_view text, std::size_t& i, char32_t& cp) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    if (lead < 0x80) {
        cp = lead;
        ++i;
        return true;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        cp = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        cp = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return false;  // a continuation byte, 0xc0/0xc1 (always overlong) or 0xf5 and above
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xc0) != 0x80) return false;
        cp = (cp << 6) | (c & 0x3f);
    }
    if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000)) return false;
    if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
    i += length;
    return true;
}

bool isControl(char32_t cp) {
    return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f);
}

bool isNonCharacter(char32_t cp) {
    return (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe;
}

Error codeError(std::string_view what, std::string_view code, std::string_view fault) {
    return Error(fmt::format("invalid {} {:?}: {}", what, code, fault));
}


}  // namespace

std::string topicLevelFault(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        if (!nextCodePoint(text, i, cp)) return "must be valid UTF-8";
        if (isControl(cp)) return "must not hold control characters";
        if (isNonCharacter(cp)) return fmt::format("must not hold the non-character U+{:04X}", static_cast<std::uint32_t>(cp));
        if (cp == '/' || cp == '+' || cp == '#') return R"(must not hold "/", "+" or "#")";
    }
    return {};
}

Error checkCodes(std::string_view projectCode, std::string_view assetCode, BrokerRules rules) {
    if (std::string fault = topicLevelFault(projectCode); !fault.empty()) {
        return codeError("project code", projectCode, fault);
    }
    if (std::string fault = topicLevelFault(assetCode); !fault.empty()) {
        return codeError("asset code", assetCode, fault);
    }
    const bool aws = rules == BrokerRules::Aws;
    const std::size_t longest = topic(projectCode, assetCode, longestKind).size();
    if (const std::size_t most = aws ? awsMaxTopicBytes : maxTopicBytes; longest > most) {
        // Name the longer code: it is the one that does not fit.
        const bool project = projectCode.size() >= assetCode.size();
        return Error(fmt::format("invalid {} of {} bytes: too long, its topics would be {} bytes, above {} of {}",
                                 project ? "project code" : "asset code",
                                 project ? projectCode.size() : assetCode.size(), longest,
                                 aws ? "AWS IoT Core's limit" : "the limit", most));
    }
    if (const std::size_t id = longestClientIdPrefix.size() + assetCode.size(); aws && id > awsMaxClientIdBytes) {
        return Error(fmt::format("invalid asset code of {} bytes: too long, the agents' client ids would be {} bytes, "
                                 "above AWS IoT Core's limit of {}",
                                 assetCode.size(), id, awsMaxClientIdBytes));
    }
    return {};
}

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

Result<ConfigInfo> loadConfig(const AgentProfile& profile, const LogTrio& log, const std::string& path) {
    ConfigInfo config;
    std::string text;
    if (Error e = readWholeFile(path, text)) {
        log.Error("{} Not found file Error: {}\n", profile.configTag, e);
        if (profile.configErrorsFatal) return abandonStartup(e);
    }
    if (Error e = decodeConfig(text, profile.configKeys, config)) {
        log.Error("{} Unmarshal Error: {}\n", profile.configTag, e);
        if (profile.configErrorsFatal) return abandonStartup(e);
    }
    if (Error e = checkCodes(config.ProjectCode, config.AssetCode)) {
        log.Error("{} Unmarshal Error: {}\n", profile.configTag, e);
        return abandonStartup(e);
    }
    return config;
}

Error rewriteConfig(const std::string& path, const std::map<std::string, std::string>& updates, RewriteStep* failed) {
    RewriteStep ignored;
    RewriteStep& step = failed ? *failed : ignored;
    step = RewriteStep::Read;
    // One writer at a time across the agents: a rewrite that read the file before another's
    // rename would otherwise undo that change.
    // The wait, OVRA_CONFIG_LOCK_TIMEOUT, was read and checked at start.
    const std::chrono::milliseconds wait = processSettings().configLockTimeout;
    FileLock lock;
    Error locked = lockFile(path + ".lock", lock, wait);
    if (locked) locked = Error(fmt::format("configuration lock: {}", locked));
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
