#pragma once
// The device configuration file: decoding at start, and the rewrite that keeps every key.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "error.hpp"
#include "log.hpp"
#include "profile.hpp"

struct ConfigInfo {
    std::string AssetCode;
    std::string DeviceType;
    std::string MqttUrl;
    std::string ProjectCode;
    std::string Reboot;
    std::string RequestId;
};

// Decodes the keys of `keys` from a configuration text; the fields that decode are kept even
// when another field has the wrong type, and the first mismatch is returned.
Error decodeConfig(std::string_view text, unsigned keys, ConfigInfo& out);

// The bound of a topic's length in bytes, in the MQTT library as at the broker.
inline constexpr std::size_t maxTopicBytes = 65535;

// Why text cannot stand as one level of a topic, judged as the MQTT library and the broker judge
// topic text; empty when it can. It must be valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF) without control characters (U+0000 to U+001F, U+007F to U+009F),
// non-characters (U+FDD0 to U+FDEF and the last two code points of every plane), "/", "+" or
// "#". A code that fails here would make every subscribe and publish of the agents fail.
std::string topicLevelFault(std::string_view text);

// AWS IoT Core refuses a longer topic or client id.
inline constexpr std::size_t awsMaxTopicBytes = 256;
inline constexpr std::size_t awsMaxClientIdBytes = 128;

// Whose bounds the codes must fit: any MQTT broker's, or AWS IoT Core's tighter ones.
enum class BrokerRules { Mqtt, Aws };

// Checks a project code and an asset code as they go into topics: each one level of topic text
// (either may be empty), and together short enough for the longest topic built from them; with
// the Aws rules also within AWS IoT Core's topic bound, and the asset code short enough for the
// longest client id built from it. The error names the code and why: `invalid project code "…":
// must …`, or `invalid asset code of N bytes: too long, …`.
Error checkCodes(std::string_view projectCode, std::string_view assetCode, BrokerRules rules = BrokerRules::Mqtt);

// The configuration prologue of a service body: reads and decodes the file, writing the
// profile's error lines. Agents whose profile says so end on failure: the error is then the
// exit of a failed start-up (abandonStartup, exit 2); the others go on with what could be
// decoded. A project or asset code that cannot go into a topic ends every agent (the decode
// failure's line, exit 2): it could never take part.
Result<ConfigInfo> loadConfig(const AgentProfile& profile, const LogTrio& log, const std::string& path);

// The step at which a rewrite failed, for the callers' own log lines.
enum class RewriteStep { None, Read, Decode, Write };

// How long a rewrite waits for another process's rewrite to end: past it the rewrite fails, so
// that a process holding the lock cannot stop an agent. OVRA_CONFIG_LOCK_TIMEOUT (1 to 3600 s,
// read at start) replaces it.
inline constexpr std::chrono::seconds configLockWait{10};
inline constexpr const char* settingConfigLockTimeout = "OVRA_CONFIG_LOCK_TIMEOUT";

// Sets the given keys (adding those absent) and keeps every other key and value as written,
// numbers included; the file is written sorted, tab-indented, without a final line feed,
// atomically and with mode 0644. The read, change and rename hold the lock file path + ".lock"
// (mode 0600, see lockFile), so that rewrites by several processes follow one another; a lock
// not had within configLockWait fails the rewrite ("configuration lock … held by another
// process for 10 s"). On failure *failed (when given) names the step.
Error rewriteConfig(const std::string& path, const std::map<std::string, std::string>& updates,
                    RewriteStep* failed = nullptr);
