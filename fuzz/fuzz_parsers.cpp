// The readers of outside text: /proc files (CPU times, memory, network counters, mounts, a
// process's stat line, uptime), the serial port statistics, os-release, and the interface
// listings built from the kernel's records. The first input byte chooses the reader; the rest
// is its text. Checks: no crash, and whatever the report built from a reading holds encodes as
// JSON (a NaN or an infinity would lose the whole health message).

#include <chrono>
#include <cmath>
#include <string>

#include "sysinfo/cpu.hpp"
#include "sysinfo/disk.hpp"
#include "fuzz_support.hpp"
#include "edge-enroll/src/hardware.hpp"
#include "edge-vitals/src/health.hpp"
#include "sysinfo/memory.hpp"
#include "sysinfo/network.hpp"
#include "sysinfo/process.hpp"

using fuzzsupport::check;

namespace {

const healthType::Time now = std::chrono::system_clock::time_point(std::chrono::seconds(1765800000));

template <class Records>
void checkEncodes(const Records& records, const json::Object& report = {}) {
    std::string text;
    check(!json::encode(healthType::toJson(records), text), "a report record does not encode", text);
    check(!json::encode(report, text), "a report does not encode", text);
}

// Two samples separated by a NUL byte.
void cpuStat(std::string_view text) {
    const auto p = fuzzsupport::splitNul(text, 2);
    sysinfo::CpuStat before, after;
    if (sysinfo::parseCpuStat(p[0], before)) return;
    if (p.size() < 2 || sysinfo::parseCpuStat(p[1], after)) return;
    const double busy = sysinfo::busyPercent(before.total, after.total);
    check(busy >= 0 && busy <= 100, "a busy share outside 0 to 100", std::to_string(busy));
}

void meminfo(std::string_view text) {
    sysinfo::Memory m;
    if (sysinfo::parseMeminfo(text, m)) return;
    const health::MemReport r = health::memSample(m, now);
    checkEncodes(r.records, r.report);
}

void netDev(std::string_view text) {
    std::vector<sysinfo::NetCounters> counters;
    (void)sysinfo::parseNetDev(text, counters);
}

void mounts(std::string_view text) {
    std::vector<sysinfo::Mount> table;
    if (sysinfo::parseMounts(text, table)) return;
    std::uint64_t seed = text.size();
    const health::UsageReader usage = [&seed](const std::string&, sysinfo::Usage& out) -> Error {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        const std::uint64_t blocks = seed >> 40;
        out = sysinfo::usageOf(blocks, blocks / 3, blocks / 4, 4096);
        return {};
    };
    const health::DiskReport r = health::diskSample(table, usage, now);
    checkEncodes(r.records, r.report);
}

void processStat(std::string_view text) {
    sysinfo::ProcessStat p;
    if (sysinfo::parseProcessStat(text, p)) return;
    const health::ProcFigures figures{.uptimeSeconds = 86400, .totalMemory = 8.0 * (1u << 30), .totalCpu = 4};
    if (const auto info = health::procInfo(p, figures, now)) {
        checkEncodes(std::vector<healthType::ProcInfo>{*info});
    }
}

void uptime(std::string_view text) {
    double seconds = 0;
    if (sysinfo::parseUptime(text, seconds)) return;
    check(std::isfinite(seconds), "an uptime that is not a number", std::string(text));
}

void serial(std::string_view text) {
    checkEncodes(health::parseSerial(text, now));
}

void osRelease(std::string_view text) {
    enroll::OsInfo os;
    enroll::parseOsRelease(text, os);
    os.createdAt = enroll::parseBootTime(text);
    std::string body;
    check(!enroll::hardwareBody(os, {}, body), "a hardware report does not encode", body);
}

// One interface per line: "NAME ADDRESS ADDRESS ...", the hardware address from the name's bytes.
void interfaces(std::string_view text) {
    std::vector<sysinfo::Interface> list;
    int index = 1;
    while (!text.empty() && list.size() < 64) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        sysinfo::Interface itf;
        itf.index = index++;
        itf.mtu = 1500;
        for (auto space = line.find(' '); !line.empty(); space = line.find(' ')) {
            const std::string_view word = line.substr(0, space);
            if (itf.name.empty()) {
                itf.name = word;
                itf.hardwareAddr.assign(word.begin(), word.end());
            } else {
                itf.addrs.emplace_back(word);
            }
            line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
        }
        list.push_back(std::move(itf));
    }
    const health::Listing vitals = health::interfaceListing(list, now);
    checkEncodes(vitals.records);
    const enroll::NetTexts texts = enroll::interfaceListing(list);
    std::string body;
    check(!enroll::hardwareBody({}, texts, body), "a hardware report does not encode", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text = fuzzsupport::asText(data + 1, size - 1);
    switch (data[0] % 9) {
        case 0:
            cpuStat(text);
            break;
        case 1:
            meminfo(text);
            break;
        case 2:
            netDev(text);
            break;
        case 3:
            mounts(text);
            break;
        case 4:
            processStat(text);
            break;
        case 5:
            uptime(text);
            break;
        case 6:
            serial(text);
            break;
        case 7:
            osRelease(text);
            break;
        default:
            interfaces(text);
            break;
    }
    return 0;
}
