// The samplers of the health cycle: CPU, memory and processes from /proc, disks, serial ports,
// network interfaces and their byte counters, and the port devices held open, each read and
// turned into its report and its inspector records.

#include "health.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "sysinfo/cpu.hpp"
#include "foundation/files.hpp"
#include "foundation/startup.hpp"

namespace health {

namespace {

const LogTrio& procLog = processLog();

constexpr const char* serialPath = "/proc/tty/driver/serial";
constexpr std::string_view byteUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
// Device numbers of the port codes "1" to "4".
constexpr std::array<int, 4> portDevices = {1, 0, 2, 3};
// Longest listing text before the interface walk stops.
constexpr std::size_t listingLimit = 250;

// "%d" of a figure divided as a float and cut toward zero.
std::string wholeUnits(double bytes, double unit) {
    return fmt::format("{}", static_cast<std::int64_t>(bytes / unit));
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A decimal integer with an optional sign; anything else reads as 0.
std::int64_t atoiOrZero(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    return ec == std::errc() && end == piece.data() + piece.size() ? value : 0;
}

// Splits at every single blank, keeping empty pieces; ":" counts as a blank.
std::vector<std::string_view> serialPieces(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ' ' || line[i] == ':') {
            pieces.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

// Two or more addresses: the first; one: itself unless it is IPv6; none: "notFound".
std::string listedAddress(const std::vector<std::string>& addrs) {
    if (addrs.size() >= 2) return addrs.front();
    if (addrs.size() == 1 && !contains(addrs.front(), ":")) return addrs.front();
    return "notFound";
}

void trimSlashes(std::string& text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(text.find_last_not_of('/') + 1);
    text.erase(0, first);
}

}  // namespace

Result<Sample> sampleAll(const Arch& archType, std::optional<NetCounters>& previousCounters) {
    Sample s;
    s.cpu = getCpu();
    s.mem = getMem();
    s.procs = getProc(s.cpu.records.front().Total);
    s.disk = getDisk();
    s.serial = getSerial(archType);
    Result<NetworkReport> net = getNetwork(previousCounters);
    if (!net) return std::move(net).takeError();
    s.net = std::move(*net);
    Result<json::Array> ports = getPort();
    if (!ports) return std::move(ports).takeError();
    s.ports = std::move(*ports);
    return s;
}

// --- Samplers

CpuReport getCpu() {
    sysinfo::CpuStat before, after;
    const Error first = sysinfo::readCpuStat(before);
    std::this_thread::sleep_for(cpuWindow);
    Error err = sysinfo::readCpuStat(after);
    if (!err && first) err = first;
    if (!err && after.count == 0) err = Error("no processors listed in /proc/stat");
    if (err) procLog.Error("[HEALTH] CPU Error: {}\n", err);

    // A share that cannot be measured counts as 0.
    const double percent = first || err ? 0 : sysinfo::busyPercent(before.total, after.total);
    const std::int64_t count = after.count;
    CpuReport r;
    r.report = {{"usage", fmt::format("{:.4f}", percent)}, {"total", fmt::format("{}", count * 100)}};
    r.records.push_back({percent, count, std::chrono::system_clock::now()});
    return r;
}

MemReport memSample(const sysinfo::Memory& m, healthType::Time now) {
    MemReport r;
    r.report = {{"usage", wholeUnits(static_cast<double>(m.used), KiB)},
                {"total", wholeUnits(static_cast<double>(m.total), KiB)}};
    r.records.push_back({m.usedPercent, fmt::format("{:.5f}", static_cast<double>(m.total) / GB), now});
    r.used = static_cast<double>(m.used);
    r.total = static_cast<double>(m.total);
    return r;
}

MemReport getMem() {
    sysinfo::Memory m;
    // An unreadable summary reports zeros.
    if (Error e = sysinfo::readMemory(m)) {
        procLog.Error("[HEALTH] Memory Error: {}\n", e);
        m = {};
    }
    return memSample(m, std::chrono::system_clock::now());
}

std::optional<healthType::ProcInfo> procInfo(const sysinfo::ProcessStat& p, const ProcFigures& f,
                                             healthType::Time now) {
    const double elapsed = sysinfo::runningSeconds(p, f.uptimeSeconds);
    const double cpu = elapsed > 0 ? 100 * sysinfo::cpuSeconds(p) / elapsed : 0;
    if (cpu < 0.3) return std::nullopt;
    const float resident = static_cast<float>(p.residentPages) * static_cast<float>(sysinfo::pageSize());
    const float memory = f.totalMemory > 0 ? 100 * resident / static_cast<float>(f.totalMemory) : 0;
    // A processor count of 0 counts as 1, so the share stays finite.
    const float processors = static_cast<float>(std::max<std::int64_t>(f.totalCpu, 1));
    return healthType::ProcInfo{std::to_string(p.pid), static_cast<float>(cpu) / processors, memory, p.name, now};
}

std::vector<healthType::ProcInfo> getProc(std::int64_t totalCpu) {
    std::vector<healthType::ProcInfo> list;
    std::vector<int> pids;
    if (Error e = sysinfo::listPids(pids)) {
        procLog.Error("[HEALTH] Process Error: {}\n", e);
        return list;
    }
    // Read once for all processes; failures leave the figures at 0, which lists no process
    // (uptime) or gives memory shares of 0 (total memory).
    ProcFigures figures;
    figures.totalCpu = totalCpu;
    (void)sysinfo::readUptime(figures.uptimeSeconds);
    sysinfo::Memory memory;
    if (!sysinfo::readMemory(memory)) figures.totalMemory = static_cast<double>(memory.total);

    sysinfo::ProcessStat stat;
    for (const int pid : pids) {
        if (sysinfo::readProcessStat(pid, stat)) continue;  // gone since the listing
        if (auto info = procInfo(stat, figures, std::chrono::system_clock::now())) list.push_back(std::move(*info));
    }
    return list;
}

std::string byteSize(std::uint64_t bytes) {
    if (bytes < 10) return fmt::format("{} B", bytes);
    const double size = static_cast<double>(bytes);
    const auto e = static_cast<std::size_t>(std::floor(std::log(size) / std::log(1000.0)));
    const double v = std::floor(size / std::pow(1000.0, static_cast<double>(e)) * 10 + 0.5) / 10;
    // Whole values round a half to the even neighbour, as printf does.
    char text[64];
    std::snprintf(text, sizeof text, v < 10 ? "%.1f" : "%.0f", v);
    return fmt::format("{} {}", text, byteUnits[std::min(e, std::size(byteUnits) - 1)]);
}

DiskReport diskSample(const std::vector<sysinfo::Mount>& mounts, const UsageReader& usage, healthType::Time now) {
    DiskReport r;
    double total = 0, used = 0;
    // Devices already in the total: bind mounts and repeated mounts list again but count once.
    std::set<std::uint64_t> counted;
    sysinfo::Usage u;
    for (const sysinfo::Mount& m : mounts) {
        // Container storage and the like under var/lib is left out (checked first: no file-system call).
        if (contains(m.mountpoint, "var/lib")) continue;
        if (usage(m.mountpoint, u) || u.total == 0) continue;
        const double usedGiB = static_cast<double>(u.used) / GiB;
        r.records.push_back(
            {m.device, byteSize(u.total), usedGiB + 0.000001, fmt::format("{:.2f}", u.usedPercent), m.mountpoint, now});
        if (!counted.insert(u.device).second) continue;
        total += static_cast<double>(u.total) / GiB;
        used += usedGiB;
        used += 0.000001;
    }
    std::stable_sort(r.records.begin(), r.records.end(),
                     [](const healthType::DiskInfo& a, const healthType::DiskInfo& b) { return a.Used > b.Used; });
    // No mounts: 0 rather than 0 ÷ 0.
    r.totalUsedDisk = total > 0 ? used / total * 100 : 0;
    return r;
}

DiskReport getDisk() {
    sysinfo::Usage root;
    if (Error e = sysinfo::readUsage("/", root)) {
        procLog.Error("[HEALTH] Disk Error: {}\n", e);
        root = {};
    }
    std::vector<sysinfo::Mount> mounts;
    if (Error e = sysinfo::readMounts(mounts)) procLog.Error("[HEALTH] Disk Error: {}\n", e);

    DiskReport r = diskSample(mounts, sysinfo::readUsage, std::chrono::system_clock::now());
    r.report = {{"total", wholeUnits(static_cast<double>(root.total), KB)},
                {"usage", wholeUnits(static_cast<double>(root.used), KB)}};
    r.rootUsed = static_cast<double>(root.used);
    r.rootTotal = static_cast<double>(root.total);
    return r;
}

std::vector<healthType::SerialInfo> parseSerial(std::string_view text, healthType::Time now) {
    std::vector<healthType::SerialInfo> list;
    bool header = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (header) {
            header = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::vector<std::string_view> p = serialPieces(line);
        // Lines of used ports have 12 or more pieces, those of unused ports 8; others are skipped.
        if (p.size() != 8 && p.size() < 12) continue;
        const bool counted = p.size() >= 12;
        list.push_back({std::string(p[0]), std::string(p[3]), std::string(p[5]), atoiOrZero(p[7]),
                        counted ? atoiOrZero(p[9]) : -1, counted ? atoiOrZero(p[11]) : -1, now});
    }
    return list;
}

std::optional<std::vector<healthType::SerialInfo>> getSerial(const Arch& archType) {
    if (archType.windows()) return std::nullopt;
    std::string text;
    if (Error e = readWholeFile(serialPath, text)) {
        printLine(e.msg);
        return std::vector<healthType::SerialInfo>{};
    }
    return parseSerial(text, std::chrono::system_clock::now());
}

Listing interfaceListing(const std::vector<sysinfo::Interface>& interfaces, healthType::Time now) {
    Listing l;
    for (const sysinfo::Interface& itf : interfaces) {
        if (contains(itf.name, "docker")) continue;
        const std::string address = listedAddress(itf.addrs);
        const bool isPublic = contains(itf.name, "ham") || contains(itf.name, "ztt");
        (isPublic ? l.outNet : l.inNet) += fmt::format("/ {}: {}  ", itf.name, address);
        // The entry that crosses the limit stays in the text but gets no record.
        if (l.inNet.size() > listingLimit || l.outNet.size() > listingLimit) break;
        l.records.push_back({itf.index, itf.name, address, itf.mtu, itf.hardwareAddr, now});
    }
    trimSlashes(l.inNet);
    trimSlashes(l.outNet);
    return l;
}

Rates rates(const std::optional<NetCounters>& previous, const NetCounters& now) {
    Rates r;
    if (!previous) return r;
    // Over the time that really passed, whatever the period.
    const double seconds = std::chrono::duration<double>(now.at - previous->at).count();
    if (seconds <= 0) return r;
    if (now.recv >= previous->recv) r.uplinkKbps = 8 * (now.recv - previous->recv) / seconds / 1000;
    if (now.sent >= previous->sent) r.downlinkMbps = (now.sent - previous->sent) * 8 / seconds / 1000 / 1000;
    return r;
}

json::Object networkRates(const std::optional<NetCounters>& previous, const NetCounters& now) {
    const Rates r = rates(previous, now);
    return {{"uplink", fmt::format("{:.4f}", r.uplinkKbps)}, {"downlink", fmt::format("{:.4f}", r.downlinkMbps)}};
}

Result<NetworkReport> getNetwork(std::optional<NetCounters>& previousCounters) {
    std::vector<sysinfo::NetCounters> counters;
    if (Error e = sysinfo::readNetDev(counters)) return stopWith(procLog.Error, 1, "[HEALTH] Network Error: {}\n", e);
    NetCounters now{0, 0, std::chrono::steady_clock::now()};
    for (const sysinfo::NetCounters& c : counters) {
        now.recv += static_cast<double>(c.bytesRecv);
        now.sent += static_cast<double>(c.bytesSent);
    }
    NetworkReport r;
    r.report = networkRates(previousCounters, now);
    const Rates measured = rates(previousCounters, now);
    r.recvKbps = measured.uplinkKbps;
    r.sentKbps = measured.downlinkMbps * 1000;
    previousCounters = now;

    std::vector<sysinfo::Interface> interfaces;
    if (Error e = sysinfo::readInterfaces(interfaces)) return Error::exit(1, fmt::format("Oops: {}\n", e));
    Listing l = interfaceListing(interfaces, std::chrono::system_clock::now());
    r.records = std::move(l.records);
    r.inNet = std::move(l.inNet);
    r.outNet = std::move(l.outNet);
    return r;
}

json::Array portReport(const sysinfo::OpenFiles& table) {
    json::Array ports;
    for (std::size_t k = 0; k < portDevices.size(); ++k) {
        const auto held = table.find(fmt::format("/dev/ttyMAX{}", portDevices[k]));
        const bool open = held != table.end() && !held->second.empty();
        ports.push_back(json::Object{{"code", std::to_string(k + 1)}, {"status", open ? 1 : 0}});
    }
    return ports;
}

Result<json::Array> getPort() {
    // Only devices that exist can be held open, so without any the descriptor walk is skipped.
    std::vector<std::string> present;
    for (const int n : portDevices) {
        std::string path = fmt::format("/dev/ttyMAX{}", n);
        if (::access(path.c_str(), F_OK) == 0) present.push_back(std::move(path));
    }
    sysinfo::OpenFiles table;
    if (!present.empty()) {
        if (Error e = sysinfo::readOpenFiles(table, present))
            return stopWith(procLog.Error, 1, "[HEALTH] Port Error: {}\n", e);
    }
    return portReport(table);
}

}  // namespace health
