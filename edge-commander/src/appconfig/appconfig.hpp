#pragma once
// The JSON configuration files of a deployed application (listing them all, changing named
// parameters in one) and the reboot marker of the device configuration.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "commands/results.hpp"
#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/platform.hpp"

namespace config {

using controlType::codeFailed;
using controlType::codeNoContent;
using controlType::codeOK;
using controlType::TextResult;

// GetConfig: file name → decoded object, or null for a file that cannot be read or decoded.
struct FilesResult {
    json::Object files;
    Error err;
    int code = 0;
};

// Limits on reading an application's JSON files, which a configuration request answers in
// full. A decoded value costs far more than its text: "[0,0,...]" spends 2 bytes of text per
// element and 56 bytes of decoded value (more while its array grows, and the heap keeps what
// the growth freed), and the answer holds the decoded files twice (the answer record, then the
// message being sent) beside their encoded text, which may be 6 times the file's ("<" is
// written \u003c). Measured, the worst files at these limits take the agent to 35 MB at its
// peak (about 110 bytes per byte of file), within its 64 MiB with room for the libraries a
// deployment loads and for the request itself. A file, or a set of files, over them is
// refused before any is read; so is a change whose rewrite (tab-indented: a tab per level on
// every line) would take the file or the set over them.
inline constexpr off_t appJsonLimit = 256 << 10;       // one file
inline constexpr off_t appJsonTotalLimit = 256 << 10;  // all of an application's files together

// Every JSON configuration file directly inside the application's directory.
FilesResult GetConfig(const std::string& appId, const std::string& appName, const Arch& arch);

// Changes the named top-level members of one configuration file and rewrites it; returns the
// parameters as compact JSON ("null" when the request had none).
TextResult JsonChange(const std::string& appId, const std::string& fileName, const std::string& appName,
                      const Arch& arch, const std::optional<json::Object>& paramData);

// Sets "reboot" and "requestid" in the device configuration under root, keeping every other key.
Error Rebooting(const std::string& rebootVal, const std::string& requestid, const std::string& root);

// Internals, exposed for tests.

// The decoded object of one file in targetDir, with numbers as double-precision values; null
// when the file cannot be read or does not hold an object.
json::Value getJson(const std::string& appId, const std::string& appName, const std::string& fileName,
                    const std::string& targetDir);
// "%.1f": one decimal place, correctly rounded (exact ties to even).
std::string toNumber(double v);
// Replaces every number inside v by its double-precision value, as the cloud's own decoder
// reads them; a magnitude out of range is an error.
Error toDoubles(json::Value& v);
// The double-precision value of a JSON number; none for another kind or a magnitude out of range.
std::optional<double> numberValue(const json::Value& v);

}  // namespace config
