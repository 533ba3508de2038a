#pragma once
// The process table: process ids, and each process's CPU times, start time, resident memory
// and name from /proc/<pid>/stat.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace sysinfo {

// Times in clock ticks; the start time counts from boot.
struct ProcessStat {
    int pid = 0;
    int ppid = 0;  // parent process id
    std::string name;
    std::uint64_t userTicks = 0, systemTicks = 0, startTicks = 0, blockIoTicks = 0;
    std::uint64_t residentPages = 0;
};

Error parseProcessStat(std::string_view text, ProcessStat& out);
// Fails when the process is gone.
Error readProcessStat(int pid, ProcessStat& out);

// Ids of every process, ascending.
Error listPids(std::vector<int>& out);

// Seconds since boot, from /proc/uptime.
Error parseUptime(std::string_view text, double& seconds);
Error readUptime(double& seconds);

long clockTicks();  // per second
long pageSize();    // bytes

// User and system time of the process in seconds.
double cpuSeconds(const ProcessStat& p);
// Seconds the process has been running at uptimeSeconds.
double runningSeconds(const ProcessStat& p, double uptimeSeconds);

}  // namespace sysinfo
