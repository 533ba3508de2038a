#include "disk.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "foundation/files.hpp"
#include "text.hpp"

namespace sysinfo {

namespace {

constexpr const char* mountsPath = "/proc/self/mounts";

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

// The kernel writes blanks, tabs, line feeds and backslashes in names as \ooo.
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

Error parseMounts(std::string_view text, std::vector<Mount>& out) {
    std::vector<Mount> mounts;
    while (!text.empty()) {
        std::string_view line = text::nextLine(text);
        const std::string_view device = text::nextField(line);
        const std::string_view mountpoint = text::nextField(line);
        const std::string_view fstype = text::nextField(line);
        const std::string_view options = text::nextField(line);
        if (device.empty()) continue;
        if (fstype.empty()) return Error("mounts: short line");
        mounts.push_back({unescape(device), unescape(mountpoint), unescape(fstype), unescape(options)});
    }
    out = std::move(mounts);
    return {};
}

Error readMounts(std::vector<Mount>& out) {
    std::string content;
    if (Error e = readWholeFile(mountsPath, content)) return e;
    return parseMounts(content, out);
}

Usage usageOf(std::uint64_t blocks, std::uint64_t freeBlocks, std::uint64_t availableBlocks, std::uint64_t blockSize) {
    Usage u;
    u.total = blocks * blockSize;
    u.free = freeBlocks * blockSize;
    u.available = availableBlocks * blockSize;
    u.used = u.free < u.total ? u.total - u.free : 0;
    const double fillable = static_cast<double>(u.used) + static_cast<double>(u.available);
    u.usedPercent = fillable > 0 ? static_cast<double>(u.used) / fillable * 100 : 0;
    return u;
}

Error readUsage(const std::string& path, Usage& out) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return osError("statfs", path, errno);
    struct stat where {};
    if (::stat(path.c_str(), &where) != 0) return osError("stat", path, errno);
    out = usageOf(st.f_blocks, st.f_bfree, st.f_bavail, st.f_frsize);
    out.device = where.st_dev;
    return {};
}

}  // namespace sysinfo
