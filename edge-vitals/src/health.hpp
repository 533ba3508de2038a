#pragma once
// The health agent: samples CPU, memory, processes, disks, serial ports, network and port
// devices every cycle, publishes the health message, tells the back-end when the device's
// addresses change and keeps the full sample in the inspector file.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config.hpp"
#include "sysinfo/disk.hpp"
#include "healthType.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "sysinfo/memory.hpp"
#include "sysinfo/network.hpp"
#include "sysinfo/openfiles.hpp"
#include "foundation/platform.hpp"
#include "sysinfo/process.hpp"
#include "foundation/profile.hpp"

class Session;

namespace health {

struct NetCounters;

// Divisors: memory is reported in units of 1024, disks in units of 1000.
inline constexpr double KiB = 1024;
inline constexpr double KB = 1000;
inline constexpr double GiB = 1073741824;
inline constexpr double GB = 1000000000;

// The CPU measurement at the start of each cycle.
inline constexpr std::chrono::seconds cpuWindow{1};
// The pause at the end of each cycle for a period setting (OVRA_HEALTH_PERIOD): the period less
// the CPU measurement, none for a period of 1 s.
std::chrono::seconds pauseFor(std::chrono::seconds period);

// Reads the configuration, connects and runs the report cycle; returns only the exit the agent
// must end with (for exitsWith).
Error RunBody(const AgentProfile& profile, const std::string& mqttType, const Arch& archType,
              const std::string& rootPath);

// PUTs {"network":{...}} to the back-end's "/assets/<asset>/hardware", repeated where a 307 or
// 308 points on the same scheme, host and port (a redirect elsewhere is a failure); true when
// the back-end took it (a final status below 300). Failures are logged.
bool sendNetInfo(const std::string& assetCode, const json::Value& input);

// --- Samplers, in the order of the cycle.

struct CpuReport {
    json::Object report;  // "usage", "total"
    std::vector<healthType::NodeCpu> records;
};
// Blocks for one second to measure.
CpuReport getCpu();

struct MemReport {
    json::Object report;  // "usage", "total" in KiB
    std::vector<healthType::NodeMem> records;
    double used = 0, total = 0;  // bytes
};
MemReport getMem();

std::vector<healthType::ProcInfo> getProc(std::int64_t totalCpu);

struct DiskReport {
    json::Object report;  // "total", "usage" of "/" in kB
    std::vector<healthType::DiskInfo> records;
    double totalUsedDisk = 0;
    double rootUsed = 0, rootTotal = 0;  // bytes of "/"
};
DiskReport getDisk();

// No list at all with the architecture word "win".
std::optional<std::vector<healthType::SerialInfo>> getSerial(const Arch& archType);

struct NetworkReport {
    json::Object report;  // "uplink", "downlink"
    std::vector<healthType::NetInfo> records;
    std::string inNet, outNet;  // the private and public listing texts
    double recvKbps = 0, sentKbps = 0;  // the rates of the report, both in kbit/s
};
// previousCounters: the byte counters of the previous sample (none before the first), replaced
// by this one's. Counters or interfaces that cannot be read end the agent: the error is then
// that exit (status 1), and the cycle stops there.
Result<NetworkReport> getNetwork(std::optional<NetCounters>& previousCounters);

// Four maps {"code","status"}: codes "1" to "4" report /dev/ttyMAX1, 0, 2 and 3. Open files that
// cannot be read end the agent as getNetwork's failures do.
Result<json::Array> getPort();

// --- The parts of the samplers that work on figures already read.

// Decimal byte-size text: "7 B", "1.5 kB", "32 GB".
std::string byteSize(std::uint64_t bytes);

MemReport memSample(const sysinfo::Memory& memory, healthType::Time now);

// Figures read once per cycle and shared by every process.
struct ProcFigures {
    double uptimeSeconds = 0;
    double totalMemory = 0;  // bytes
    std::int64_t totalCpu = 1;
};
// The record of a process, or none when its lifetime CPU share is below 0.3 %.
std::optional<healthType::ProcInfo> procInfo(const sysinfo::ProcessStat& p, const ProcFigures& figures,
                                             healthType::Time now);

using UsageReader = std::function<Error(const std::string& mountpoint, sysinfo::Usage& out)>;
// The per-mount records, sorted by used space (largest first, table order among equals), and the
// total used percentage, which counts each file system (device id) once. The root map of
// DiskReport is left empty.
DiskReport diskSample(const std::vector<sysinfo::Mount>& mounts, const UsageReader& usage, healthType::Time now);

std::vector<healthType::SerialInfo> parseSerial(std::string_view text, healthType::Time now);

struct Listing {
    std::vector<healthType::NetInfo> records;
    std::string inNet, outNet;
};
Listing interfaceListing(const std::vector<sysinfo::Interface>& interfaces, healthType::Time now);

// Machine-wide byte counters at one moment.
struct NetCounters {
    double recv = 0, sent = 0;
    std::chrono::steady_clock::time_point at;
};
// "uplink" from the received bytes in kbit/s, "downlink" from the sent bytes in Mbit/s, over the
// time that really passed; zero without a previous sample and for a counter that went down.
json::Object networkRates(const std::optional<NetCounters>& previous, const NetCounters& now);
// The same rates as numbers: "uplink" (received bytes) in kbit/s, "downlink" (sent bytes) in Mbit/s.
struct Rates {
    double uplinkKbps = 0, downlinkMbps = 0;
};
Rates rates(const std::optional<NetCounters>& previous, const NetCounters& now);

json::Array portReport(const sysinfo::OpenFiles& table);

// --- The cycle's texts.

struct Sample {
    CpuReport cpu;
    MemReport mem;
    std::vector<healthType::ProcInfo> procs;
    DiskReport disk;
    std::optional<std::vector<healthType::SerialInfo>> serial;
    NetworkReport net;
    json::Array ports;
};

// Every sampler, in the order of the cycle; a sampler's exit stops the sample at once.
Result<Sample> sampleAll(const Arch& archType, std::optional<NetCounters>& previousCounters);

// --- Reports on change (OVRA_REPORT_ON_CHANGE): the health message's figures, and by how much
// each must move from the last report sent before the next goes out.

struct Figures {
    double cpuUsage = 0;  // busy percentage of the machine
    std::int64_t processors = 0;
    double memUsed = 0, memTotal = 0;    // bytes
    double diskUsed = 0, diskTotal = 0;  // bytes of "/"
    double recvKbps = 0, sentKbps = 0;
    unsigned portsHeld = 0;  // bit k: the port of code k + 1 is held open
};
// The CPU busy share, in percentage points.
inline constexpr double cpuChangePoints = 5;
// Memory and disk use, in percent of their totals.
inline constexpr double usageChangePercent = 1;
// A network rate: at least this many kbit/s and at least this part of the rate last reported,
// so that the ordinary wobble of a steady transfer is no change.
inline constexpr double rateChangeKbps = 100;
inline constexpr double rateChangeShare = 0.5;

Figures figuresOf(const Sample& s);
// Whether now differs from published beyond the thresholds above; a change of the processor
// count, a total, or a port's status always counts.
bool changedBeyond(const Figures& published, const Figures& now);

// {"data":{"cpu","disk","memory","network","port"},"timestamp":<now × 1000>}
json::Value healthMessage(const Sample& s, std::time_t now);
// The inspector file's object; "time" in seconds.
json::Value inspectorObject(const Sample& s, std::time_t now);

}  // namespace health
