#pragma once
// The device configuration file: decoding at start, and the rewrite that keeps every key.

#include <map>
#include <string>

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

// The configuration prologue of a service body: reads and decodes the file, writing the
// profile's error lines. Agents whose profile says so end the process on failure (exit 2);
// the others go on with what could be decoded.
ConfigInfo loadConfig(const AgentProfile& profile, const LogTrio& log, const std::string& path);

// The step at which a rewrite failed, for the callers' own log lines.
enum class RewriteStep { None, Read, Decode, Write };

// Sets the given keys (adding those absent) and keeps every other key and value as written,
// numbers included; the file is written sorted, tab-indented, without a final line feed,
// atomically and with mode 0644. The read, change and rename hold the lock file path + ".lock",
// so that rewrites by several processes follow one another. On failure *failed (when given)
// names the step.
Error rewriteConfig(const std::string& path, const std::map<std::string, std::string>& updates,
                    RewriteStep* failed = nullptr);
