#include "cpu.hpp"

#include <algorithm>
#include <string>

#include "foundation/files.hpp"
#include "text.hpp"

namespace sysinfo {

namespace {

constexpr const char* statPath = "/proc/stat";

// The counters after the "cpu" word; older kernels print fewer of them.
Error parseCounters(std::string_view rest, CpuTimes& out) {
    std::uint64_t* const all[] = {&out.user, &out.nice,    &out.system, &out.idle,  &out.iowait,
                                  &out.irq,  &out.softirq, &out.steal,  &out.guest, &out.guestNice};
    std::size_t n = 0;
    for (std::string_view f = text::nextField(rest); !f.empty() && n < std::size(all); f = text::nextField(rest), ++n) {
        if (!text::toUnsigned(f, *all[n])) return Error(std::string("stat: bad cpu counter ") + std::string(f));
    }
    if (n < 4) return Error("stat: too few cpu counters");
    return {};
}

bool isProcessorLine(std::string_view word) {
    return word.size() > 3 && word.starts_with("cpu") && word[3] >= '0' && word[3] <= '9';
}

}  // namespace

Error parseCpuStat(std::string_view text, CpuStat& out) {
    CpuStat stat;
    bool haveTotal = false;
    while (!text.empty()) {
        std::string_view line = text::nextLine(text);
        const std::string_view word = text::nextField(line);
        if (word == "cpu") {
            if (Error e = parseCounters(line, stat.total)) return e;
            haveTotal = true;
        } else if (isProcessorLine(word)) {
            ++stat.count;
        } else if (haveTotal) {
            break;  // the per-processor lines follow the total line directly
        }
    }
    if (!haveTotal) return Error("stat: no cpu line");
    out = stat;
    return {};
}

Error readCpuStat(CpuStat& out) {
    std::string content;
    if (Error e = readWholeFile(statPath, content, FileShape::OnePiece)) return e;
    return parseCpuStat(content, out);
}

std::uint64_t totalTicks(const CpuTimes& t) {
    return t.user + t.nice + t.system + t.idle + t.iowait + t.irq + t.softirq + t.steal;
}

std::uint64_t busyTicks(const CpuTimes& t) {
    return totalTicks(t) - t.idle - t.iowait;
}

double busyPercent(const CpuTimes& before, const CpuTimes& after) {
    const std::uint64_t busy0 = busyTicks(before), busy1 = busyTicks(after);
    const std::uint64_t total0 = totalTicks(before), total1 = totalTicks(after);
    if (busy1 <= busy0) return 0;
    if (total1 <= total0) return 100;
    const double percent = static_cast<double>(busy1 - busy0) / static_cast<double>(total1 - total0) * 100;
    return std::clamp(percent, 0.0, 100.0);
}

}  // namespace sysinfo
