#include "memory.hpp"

#include <string>

#include "foundation/files.hpp"
#include "text.hpp"

namespace sysinfo {

namespace {

constexpr const char* meminfoPath = "/proc/meminfo";

}  // namespace

Error parseMeminfo(std::string_view text, Memory& out) {
    Memory m;
    std::uint64_t reclaimable = 0;
    bool haveTotal = false;
    while (!text.empty()) {
        std::string_view line = text::nextLine(text);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        std::uint64_t* target = key == "MemTotal"       ? &m.total
                                : key == "MemFree"      ? &m.free
                                : key == "MemAvailable" ? &m.available
                                : key == "Buffers"      ? &m.buffers
                                : key == "Cached"       ? &m.cached
                                : key == "SReclaimable" ? &reclaimable
                                                        : nullptr;
        if (!target) continue;
        std::string_view rest = line.substr(colon + 1);
        const std::string_view number = text::nextField(rest);
        if (!text::toUnsigned(number, *target)) return Error("meminfo: bad value of " + std::string(key));
        if (text::nextField(rest) == "kB") *target *= 1024;
        if (target == &m.total) haveTotal = true;
    }
    if (!haveTotal) return Error("meminfo: no MemTotal");
    m.cached += reclaimable;
    const std::uint64_t unused = m.free + m.buffers + m.cached;
    m.used = unused < m.total ? m.total - unused : 0;
    m.usedPercent = m.total ? static_cast<double>(m.used) / static_cast<double>(m.total) * 100 : 0;
    out = m;
    return {};
}

Error readMemory(Memory& out) {
    std::string content;
    if (Error e = readWholeFile(meminfoPath, content, FileShape::OnePiece)) return e;
    return parseMeminfo(content, out);
}

}  // namespace sysinfo
