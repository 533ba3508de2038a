#pragma once
// The mount table and the usage of mounted file systems.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace sysinfo {

struct Mount {
    std::string device;  // device or source
    std::string mountpoint;
    std::string fstype;
    std::string options;
};

// Lines of /proc/self/mounts, in table order; octal escapes (\040 for a blank) are decoded.
Error parseMounts(std::string_view text, std::vector<Mount>& out);
Error readMounts(std::vector<Mount>& out);

// Bytes. Used = total less free; the used percentage counts only the space that unprivileged
// users may fill: used ÷ (used + available) × 100, 0 when both are 0.
// device: the id of the file system (a bind mount or a repeated mount shares it).
struct Usage {
    std::uint64_t total = 0, free = 0, available = 0, used = 0;
    double usedPercent = 0;
    std::uint64_t device = 0;
};

Usage usageOf(std::uint64_t blocks, std::uint64_t freeBlocks, std::uint64_t availableBlocks, std::uint64_t blockSize);
Error readUsage(const std::string& path, Usage& out);

}  // namespace sysinfo
