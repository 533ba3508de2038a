#pragma once
// The application monitor: every cycle, the CPU and memory share of each deployed application
// (the main process of its unit or task and, on Linux, all of that process's descendants),
// published as one report. The process table is read once a cycle and the main processes of
// all applications come from one call of the service manager, so a cycle costs about the same
// with one application as with twenty.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/config.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/platform.hpp"
#include "processType.hpp"
#include "foundation/profile.hpp"
#include "sysinfo/process.hpp"  // the sysinfo header of the same name

class Session;

namespace process {

struct ProcessTable;


// The "pid" of an application without a process.
inline constexpr int noPid = -1;
// The line of a main process that could not be looked up.
void logGetPidError(const Error& e);

// Reads the configuration, connects and runs the monitoring cycle; returns only the exit the
// agent must end with (for exitsWith).
Error RunBody(const AgentProfile& profile, const std::string& mqttType, const Arch& archType,
              const std::string& rootPath, const std::string& appRoot);

// One cycle: the report of every application, or none (logged) when the application root
// holds no application.
std::optional<json::Value> monitor(const Arch& archType, const std::string& appRoot, const std::string& assetCode);
// The figures of that report, in listing order; false (logged) when there is no application.
// table holds the processes read, kept by the caller so that its storage is reused.
bool sampleApps(const Arch& archType, const std::string& appRoot, ProcessTable& table,
                std::vector<processType::AppShare>& out);
// {"assetCode", "data": the records of shares}. With a limit (bytes, 0: none), the records that
// would take the encoded report past it are left out, in listing order, and named in leftOut
// ("name_id") when given.
json::Value appsReport(const std::vector<processType::AppShare>& shares, const std::string& assetCode,
                       std::size_t limit = 0, std::vector<std::string>* leftOut = nullptr);

// --- Reports on change (OVRA_REPORT_ON_CHANGE): by how much an application's figures must move
// from the last report sent before the next goes out. The shares are whole percent.
inline constexpr std::int64_t cpuChangePoints = 5;
inline constexpr std::int64_t memoryChangePoints = 1;
// Whether now differs from published: an application deployed or removed, its process started,
// stopped or replaced (another pid), or a share moved by its threshold or more.
bool changedBeyond(const std::vector<processType::AppShare>& published, const std::vector<processType::AppShare>& now);

// --- Applications.

processType::App splitAppName(std::string dirName);
// The directories of the application root, ascending by name. Files (the archive a deployment
// keeps there for a moment) are not applications.
Result<std::vector<processType::App>> listApps(const std::string& appRoot);

// --- Main processes: one id per application, in order, noPid where there is none.

// Linux: one "systemctl show --property MainPID" call for all the applications' units.
std::vector<int> getPid(const std::vector<processType::App>& apps);
// That call's answer for count units: one block per unit, in order, separated by an empty line.
std::vector<int> mainPids(std::string_view output, std::size_t count);

// Windows: one wmic process listing, searched for each application's directory.
std::vector<int> winGetPid(const std::vector<processType::App>& apps, const std::string& appRoot);
// The process id on the first CSV line (node, command line, name, id) that holds search.
int winPidOf(std::string_view listing, std::string_view search);

// --- The process table, read once a cycle.

struct Proc {
    sysinfo::ProcessStat stat;
};

struct ProcessTable {
    std::vector<Proc> procs;                    // ascending by pid
    std::vector<std::pair<int, int>> byParent;  // (parent id, pid), ascending
    double uptimeSeconds = 0;
    double totalMemory = 0;  // bytes
    int processors = 1;
};

// Reads every process and the machine figures: uptime, total memory, processor count (1 when
// it cannot be read).
Error readProcessTable(ProcessTable& out);
// Sorts the processes and builds the parent index; readProcessTable does it.
void indexTable(ProcessTable& table);

// pid and all of its descendants by parent id; empty when pid is not in the table.
std::vector<int> familyOf(const ProcessTable& table, int pid);

// The application's shares: each process's lifetime CPU percent and memory percent, each cut
// to a whole number before summing; the CPU sum is then divided by the processor count.
// An id that occurs more than once counts once; ids not in the table count nothing.
processType::Usage getProc(const ProcessTable& table, std::vector<int> targetPid);

// {"appId","appName","cpu","memory","pid"}
json::Value appRecord(const processType::App& app, int pid, const processType::Usage& usage);

}  // namespace process
