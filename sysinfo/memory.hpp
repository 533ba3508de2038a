#pragma once
// The memory summary of the machine, from /proc/meminfo.

#include <cstdint>
#include <string_view>

#include "foundation/error.hpp"

namespace sysinfo {

// Bytes. Used memory is total less free, buffers and page cache (reclaimable slab included).
struct Memory {
    std::uint64_t total = 0, free = 0, available = 0, buffers = 0, cached = 0, used = 0;
    double usedPercent = 0;  // used ÷ total × 100; 0 when total is 0
};

Error parseMeminfo(std::string_view text, Memory& out);
Error readMemory(Memory& out);

}  // namespace sysinfo
