#pragma once
// Helpers shared by the fuzz targets: scratch directories, whole-file reads and writes, input
// splitting, and the failure report that ends a run as a crash libFuzzer keeps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzsupport {

// A new directory under $TMPDIR (or /tmp); the run ends when it cannot be made.
std::string makeTempDir(std::string_view tag);
// Makes dir and its missing parents; the run ends when that fails.
void makeDirs(const std::string& dir);
// Removes path and everything below it, without following symbolic links.
void removeTree(const std::string& path);
// Entry names of dir (without "." and ".."), sorted.
std::vector<std::string> listDir(const std::string& dir);

bool readFile(const std::string& path, std::string& out);
void writeFile(const std::string& path, std::string_view text);

// Ends the run: libFuzzer saves the input that got here.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});
inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

// Sends the process's log lines to /dev/null: they are still formatted and written, as on a
// device, but a run's output stays libFuzzer's own.
void discardLogs();

// Up to `count` pieces of data separated by NUL bytes; the last piece holds the rest.
std::vector<std::string_view> splitNul(std::string_view data, std::size_t count);

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzzsupport
