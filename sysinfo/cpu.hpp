#pragma once
// The machine's CPU time counters and its logical processors, from /proc/stat.

#include <cstdint>
#include <string_view>

#include "foundation/error.hpp"

namespace sysinfo {

// Machine-wide CPU time counters in clock ticks, all processors together.
struct CpuTimes {
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0, guest = 0,
                  guestNice = 0;
};

struct CpuStat {
    CpuTimes total;
    int count = 0;  // logical processors: the "cpuN" lines
};

Error parseCpuStat(std::string_view text, CpuStat& out);
Error readCpuStat(CpuStat& out);

// All time less guest time, which the kernel already counts in user and nice time.
std::uint64_t totalTicks(const CpuTimes& t);
// Total time less idle and I/O-wait time.
std::uint64_t busyTicks(const CpuTimes& t);

// Busy share of the time between two samples, in percent from 0 to 100: 0 when busy time did
// not grow, 100 when busy time grew but total time did not.
double busyPercent(const CpuTimes& before, const CpuTimes& after);

}  // namespace sysinfo
