// The CPU and memory share of each application's processes, and the report of them.

#include "process.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/ranges.h>

#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/publishing.hpp"
#include "foundation/session.hpp"
#include "foundation/settings.hpp"
#include "foundation/startup.hpp"
#include "sysinfo/cpu.hpp"
#include "sysinfo/memory.hpp"

namespace process {

using processType::App;
using processType::Usage;

namespace {

const LogTrio& procLog = processLog();

const Proc* findProc(const ProcessTable& t, int pid) {
    const auto it =
        std::lower_bound(t.procs.begin(), t.procs.end(), pid, [](const Proc& p, int id) { return p.stat.pid < id; });
    return it != t.procs.end() && it->stat.pid == pid ? &*it : nullptr;
}

// Lifetime CPU percent of one process: CPU time (user, system and block-I/O wait) over the time
// since it started.
double cpuPercent(const sysinfo::ProcessStat& p, double uptimeSeconds) {
    const double ticks = static_cast<double>(sysinfo::clockTicks());
    const double busy = static_cast<double>(p.userTicks + p.systemTicks + p.blockIoTicks) / ticks;
    const double elapsed = sysinfo::runningSeconds(p, uptimeSeconds);
    return elapsed > 0 ? 100 * busy / elapsed : 0;
}

float memoryPercent(const sysinfo::ProcessStat& p, double totalMemory) {
    if (totalMemory <= 0) return 0;
    const float resident = static_cast<float>(p.residentPages) * static_cast<float>(sysinfo::pageSize());
    return 100 * resident / static_cast<float>(totalMemory);
}

void readMachineFigures(ProcessTable& t) {
    // Unreadable figures give shares of 0 (uptime, memory) or count one processor.
    t.uptimeSeconds = 0;
    (void)sysinfo::readUptime(t.uptimeSeconds);
    sysinfo::Memory memory;
    t.totalMemory = sysinfo::readMemory(memory) ? 0 : static_cast<double>(memory.total);
    sysinfo::CpuStat cpu;
    t.processors = !sysinfo::readCpuStat(cpu) && cpu.count > 0 ? cpu.count : 1;
}

}  // namespace

void indexTable(ProcessTable& t) {
    std::sort(t.procs.begin(), t.procs.end(), [](const Proc& a, const Proc& b) { return a.stat.pid < b.stat.pid; });
    t.byParent.clear();
    for (const Proc& p : t.procs) t.byParent.emplace_back(p.stat.ppid, p.stat.pid);
    std::sort(t.byParent.begin(), t.byParent.end());
}

Error readProcessTable(ProcessTable& out) {
    static std::vector<int> pids;
    static std::string text;
    out.procs.clear();
    if (Error e = sysinfo::listPids(pids)) return e;
    char path[40];
    for (const int pid : pids) {
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        Proc p;
        // A process that ended since the listing is left out.
        if (readWholeFile(path, text, FileShape::OnePiece) || sysinfo::parseProcessStat(text, p.stat)) continue;
        out.procs.push_back(std::move(p));
    }
    readMachineFigures(out);
    indexTable(out);
    return {};
}

std::vector<int> familyOf(const ProcessTable& t, int pid) {
    if (!findProc(t, pid)) return {};
    std::vector<int> family = {pid};
    for (std::size_t i = 0; i < family.size(); ++i) {
        const auto children = std::equal_range(t.byParent.begin(), t.byParent.end(), std::pair{family[i], 0},
                                               [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto it = children.first; it != children.second; ++it) {
            // The table is read over time, so a reused id could seem to close a loop.
            if (std::find(family.begin(), family.end(), it->second) == family.end()) family.push_back(it->second);
        }
    }
    return family;
}

Usage getProc(const ProcessTable& t, std::vector<int> targetPid) {
    std::sort(targetPid.begin(), targetPid.end());
    targetPid.erase(std::unique(targetPid.begin(), targetPid.end()), targetPid.end());
    std::int64_t cpu = 0, memory = 0;
    for (const int pid : targetPid) {
        const Proc* p = findProc(t, pid);
        if (!p) continue;
        cpu += static_cast<std::int64_t>(cpuPercent(p->stat, t.uptimeSeconds));
        memory += static_cast<std::int64_t>(memoryPercent(p->stat, t.totalMemory));
    }
    return {cpu / std::max(t.processors, 1), memory};
}

json::Value appRecord(const App& app, int pid, const Usage& usage) {
    return json::Object{
        {"appId", app.id}, {"appName", app.name}, {"cpu", usage.cpu}, {"memory", usage.memory}, {"pid", pid},
    };
}

bool sampleApps(const Arch& archType, const std::string& appRoot, ProcessTable& table,
                std::vector<processType::AppShare>& out) {
    out.clear();
    const Result<std::vector<App>> listed = listApps(appRoot);
    if (!listed || listed->empty()) {
        procLog.Error("[EDGE-WATCH] Not found app.");
        return false;
    }
    const std::vector<App>& apps = *listed;
    const bool win = archType.windows();
    std::vector<int> pids = win ? winGetPid(apps, appRoot) : getPid(apps);
    // Read after the lookup, so that the main processes found are in it.
    if (Error e = readProcessTable(table)) {
        logGetPidError(e);
        std::fill(pids.begin(), pids.end(), noPid);
    }
    for (std::size_t i = 0; i < apps.size(); ++i) {
        const int pid = pids[i];
        // Windows lists no parents here: the task's process alone counts there.
        const std::vector<int> targets = pid == noPid ? std::vector<int>{}
                                         : win        ? std::vector<int>{pid}
                                                      : familyOf(table, pid);
        out.push_back({std::move(apps[i]), pid, getProc(table, targets)});
    }
    return true;
}

json::Value appsReport(const std::vector<processType::AppShare>& shares, const std::string& assetCode,
                       std::size_t limit, std::vector<std::string>* leftOut) {
    json::Array data;
    data.reserve(shares.size());
    std::string text;
    (void)json::encode(json::Object{{"assetCode", assetCode}, {"data", json::Array{}}}, text);
    std::size_t size = text.size();
    for (const processType::AppShare& s : shares) {
        json::Value record = appRecord(s.app, s.pid, s.usage);
        if (limit > 0) {
            text.clear();
            (void)json::encode(record, text);
            // Each record after the first is preceded by a comma.
            const std::size_t more = text.size() + (data.empty() ? 0 : 1);
            if (size + more > limit) {
                if (leftOut) leftOut->push_back(fmt::format("{}_{}", s.app.name, s.app.id));
                continue;
            }
            size += more;
        }
        data.push_back(std::move(record));
    }
    return json::Object{{"assetCode", assetCode}, {"data", std::move(data)}};
}

namespace {

// Names what a report that would not fit the broker's bound left out: once for each change of
// that list, with at most a few names.
void logLeftOut(const std::vector<std::string>& leftOut, std::vector<std::string>& logged, std::size_t limit) {
    if (leftOut == logged) return;
    logged = leftOut;
    if (leftOut.empty()) return;
    constexpr std::size_t named = 10;
    const std::size_t shown = std::min(named, leftOut.size());
    std::string names = fmt::format("{}", fmt::join(leftOut.begin(), leftOut.begin() + static_cast<long>(shown), ", "));
    if (leftOut.size() > shown) names += fmt::format(" and {} more", leftOut.size() - shown);
    procLog.Error("[MQTT] The apps report leaves out {} applications to fit {} ({} KiB): {}\n", leftOut.size(),
                  settingMqttMaxPayloadKib, limit / 1024, names);
}

}  // namespace

std::optional<json::Value> monitor(const Arch& archType, const std::string& appRoot, const std::string& assetCode) {
    std::vector<processType::AppShare> shares;
    ProcessTable table;
    if (!sampleApps(archType, appRoot, table, shares)) return std::nullopt;
    return appsReport(shares, assetCode);
}

bool changedBeyond(const std::vector<processType::AppShare>& published, const std::vector<processType::AppShare>& now) {
    if (published.size() != now.size()) return true;
    for (std::size_t i = 0; i < now.size(); ++i) {
        const processType::AppShare& a = published[i];
        const processType::AppShare& b = now[i];
        if (a.app.name != b.app.name || a.app.id != b.app.id || a.pid != b.pid ||
            std::abs(a.usage.cpu - b.usage.cpu) >= cpuChangePoints ||
            std::abs(a.usage.memory - b.usage.memory) >= memoryChangePoints)
            return true;
    }
    return false;
}

namespace {

constexpr std::string_view appsKind = "apps/health";

// Publishes the cycle's report, encoded once; only a report past the broker's bound is built
// again without the applications that do not fit (named in leftOut, logged once per change).
bool publishReport(Publishing& p, const std::vector<processType::AppShare>& shares, std::vector<std::string>& leftOut,
                   std::vector<std::string>& leftOutLogged) {
    const std::size_t limit = p.session.maxPayload();
    json::Value report = appsReport(shares, p.config.AssetCode);
    std::string text;
    // The session logs what cannot be encoded.
    if (json::encode(report, text)) return p.sendDataEdgeMqtt(appsKind, report);
    leftOut.clear();
    if (limit > 0 && text.size() > limit) {
        text.clear();
        (void)json::encode(appsReport(shares, p.config.AssetCode, limit, &leftOut), text);
    }
    logLeftOut(leftOut, leftOutLogged, limit);
    return p.session.publishText(p.topicOf(appsKind), text);
}

}  // namespace

Error RunBody(const AgentProfile& profile, const std::string& mqttType, const Arch& archType,
              const std::string& rootPath, const std::string& appRoot) {
    const ReportSetting setting{.periodName = settingAppsPeriod, .changes = true};
    // All kept from cycle to cycle, so that their storage is reused.
    ProcessTable table;
    std::vector<processType::AppShare> shares, published;
    std::vector<std::string> leftOut, leftOutLogged;
    return runPublishing(profile, procLog, mqttType, rootPath, setting, [&](Publishing& p) {
        if (!sampleApps(archType, appRoot, table, shares)) return Error();
        const unsigned reconnections = p.session.reconnections();
        const bool changed = p.gate.sent && changedBeyond(published, shares);
        if (reportDue(p.gate, changed, reconnections, std::chrono::steady_clock::now()) &&
            publishReport(p, shares, leftOut, leftOutLogged)) {
            reportSent(p.gate, reconnections, std::chrono::steady_clock::now());
            if (p.gate.cadence.onChange) published = shares;
        }
        return Error();
    });
}

}  // namespace process
