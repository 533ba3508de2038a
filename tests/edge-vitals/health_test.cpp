// The health samplers on figures fed by the tests, and the texts of the report cycle.

#include <cstdlib>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "edge-vitals/src/health.hpp"
#include "tests/support/support.hpp"

using namespace std::chrono_literals;
using healthType::Time;

namespace {

// 2023-11-14T22:13:20.5Z
const Time when = Time(std::chrono::seconds(1700000000)) + 500ms;

std::string fixture(const std::string& name) {
    return testsupport::readFile(testsupport::sourceDir() / "tests/fixtures/sysinfo" / name);
}

std::string encoded(const json::Value& v) {
    std::string text;
    const Error e = json::encode(v, text);
    EXPECT_FALSE(e) << e.msg;
    return text;
}

// Runs the test body with the local zone set to UTC.
struct UtcZone {
    UtcZone() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};
const UtcZone utc;

TEST(ByteSize, DecimalUnits) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {7, "7 B"},
        {9, "9 B"},
        {10, "10 B"},
        {999, "999 B"},
        {1000, "1.0 kB"},
        {1500, "1.5 kB"},
        {9950, "10 kB"},   // 9.95 rounds up to a whole 10
        {12500, "12 kB"},  // a half rounds to the even neighbour
        {13500, "14 kB"},
        {999999, "1000 kB"},
        {7516192768, "7.5 GB"},
        {31914983424, "32 GB"},
        {18446744073709551615ull, "18 EB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(health::byteSize(bytes), text) << bytes;
}

TEST(Memory, KiBReportAndGBRecord) {
    sysinfo::Memory m;
    m.total = 3942184ull * 1024 + 1023;  // the fraction of a KiB is cut, not rounded
    m.used = 1575636ull * 1024 + 1000;
    m.usedPercent = 39.97;
    const health::MemReport r = health::memSample(m, when);
    // Memory as whole KiB in texts is what the cloud reads: kept (docs/compatibility.md).
    EXPECT_EQ(encoded(r.report), R"({"total":"3942184","usage":"1575636"})");
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(encoded(healthType::toJson(r.records)),
              R"([{"Mem":39.97,"Total":"4.03680","Time":"2023-11-14T22:13:20.5Z"}])");

    // An unreadable summary reports zeros.
    EXPECT_EQ(encoded(health::memSample({}, when).report), R"({"total":"0","usage":"0"})");
}

TEST(Processes, LifetimeShareAndThreshold) {
    const auto ticks = static_cast<std::uint64_t>(sysinfo::clockTicks());
    // A process started at boot, on a machine up for 1000 s.
    auto process = [&](std::uint64_t cpuTicks) {
        sysinfo::ProcessStat p;
        p.pid = 77;
        p.name = "worker";
        p.userTicks = cpuTicks;
        p.residentPages = 1000;
        return p;
    };
    health::ProcFigures four{1000, 100.0 * 1000 * static_cast<double>(sysinfo::pageSize()), 4};

    // 40 % of one processor on four processors.
    auto info = health::procInfo(process(400 * ticks), four, when);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Id, "77");
    EXPECT_EQ(info->Context, "worker");
    EXPECT_FLOAT_EQ(info->Cpu, 10);
    EXPECT_FLOAT_EQ(info->Memory, 1);

    EXPECT_TRUE(health::procInfo(process(3 * ticks), four, when));                         // exactly 0.3 %
    EXPECT_FALSE(health::procInfo(process(29 * ticks / 10), four, when));                  // 0.29 %
    EXPECT_FALSE(health::procInfo(process(400 * ticks), {0, 1, 4}, when));                 // no time has passed
    EXPECT_FLOAT_EQ(health::procInfo(process(400 * ticks), {1000, 0, 0}, when)->Cpu, 40);  // 0 processors count as 1
    EXPECT_FLOAT_EQ(health::procInfo(process(400 * ticks), {1000, 0, 4}, when)->Memory, 0);
}

// Usage figures on the file system with the given device id.
sysinfo::Usage onDevice(std::uint64_t device, sysinfo::Usage u) {
    u.device = device;
    return u;
}

TEST(Disks, SkipsSortsAndTotals) {
    const sysinfo::Usage rootFs = onDevice(1, sysinfo::usageOf(1000000, 500000, 450000, 4096));
    const sysinfo::Usage shm = onDevice(4, sysinfo::usageOf(100000, 100000, 100000, 4096));
    const std::map<std::string, sysinfo::Usage> usage = {
        {"/", rootFs},
        {"/boot", onDevice(2, sysinfo::usageOf(130000, 100000, 100000, 4096))},
        {"/run", onDevice(3, sysinfo::usageOf(100000, 100000, 100000, 4096))},
        {"/dev/shm", shm},
        {"/proc", onDevice(5, sysinfo::usageOf(0, 0, 0, 4096))},
        {"/var/lib/docker/overlay2/x/merged", onDevice(6, sysinfo::usageOf(1000000, 1, 1, 4096))},
        {"/srv/var/lib", onDevice(7, sysinfo::usageOf(1000000, 1, 1, 4096))},
        {"/mnt/root-bind", rootFs},
    };
    std::vector<std::string> asked;
    const health::UsageReader reader = [&](const std::string& mountpoint, sysinfo::Usage& out) -> Error {
        asked.push_back(mountpoint);
        const auto it = usage.find(mountpoint);
        if (it == usage.end()) return Error("statfs " + mountpoint + ": permission denied");
        out = it->second;
        return {};
    };
    const std::vector<sysinfo::Mount> mounts = {
        {"proc", "/proc", "proc", "rw"},
        {"tmpfs", "/run", "tmpfs", "rw"},
        {"/dev/mmcblk0p1", "/boot", "vfat", "rw"},
        {"overlay", "/var/lib/docker/overlay2/x/merged", "overlay", "rw"},
        {"/dev/mmcblk0p2", "/", "ext4", "rw"},
        {"tmpfs", "/dev/shm", "tmpfs", "rw"},
        {"secret", "/root/locked", "fuse", "rw"},
        {"/dev/sdb1", "/srv/var/lib", "ext4", "rw"},
        // A bind mount of the root file system and a second mount at /dev/shm: listed again,
        // counted in the total once.
        {"/dev/mmcblk0p2", "/mnt/root-bind", "ext4", "rw"},
        {"tmpfs", "/dev/shm", "tmpfs", "rw"},
    };
    const health::DiskReport r = health::diskSample(mounts, reader, when);

    // var/lib mounts are not even asked about; size 0 and unreadable ones are left out.
    EXPECT_EQ(
        std::count_if(asked.begin(), asked.end(), [](const std::string& m) { return m.find("var/lib") != m.npos; }), 0);
    std::vector<std::string> listed;
    for (const healthType::DiskInfo& d : r.records) listed.push_back(d.Mountpoint);
    // Equal use keeps the table order, and an empty file system is 0.000001, not 0.
    EXPECT_EQ(listed, (std::vector<std::string>{"/", "/mnt/root-bind", "/boot", "/run", "/dev/shm", "/dev/shm"}));
    // "Used" plus 0.000001 is what tools on devices read in data.json: kept (docs/compatibility.md).
    EXPECT_DOUBLE_EQ(r.records[5].Used, 0.000001);

    const healthType::DiskInfo& root = r.records[0];
    EXPECT_EQ(root.Name, "/dev/mmcblk0p2");
    EXPECT_EQ(root.Totalsize, "4.1 GB");
    EXPECT_DOUBLE_EQ(root.Used, 500000.0 * 4096 / health::GiB + 0.000001);
    EXPECT_EQ(root.UsedPercent, "52.63");

    const double total = (1000000.0 + 130000 + 100000 + 100000) * 4096 / health::GiB;
    const double used = (500000.0 + 30000) * 4096 / health::GiB + 4 * 0.000001;
    EXPECT_NEAR(r.totalUsedDisk, used / total * 100, 1e-9);

    // The inspector records keep the old member names, read by tools on devices (docs/compatibility.md).
    EXPECT_EQ(encoded(healthType::toJson(r.records[4])),
              R"({"Name":"tmpfs","Totalsize":"410 MB","Used":0.000001,"UsedPercent":"0.00","Mountpoint":"/dev/shm",)"
              R"("Time":"2023-11-14T22:13:20.5Z"})");

    // No mounts at all: a total of 0, not 0 ÷ 0.
    EXPECT_EQ(health::diskSample({}, reader, when).totalUsedDisk, 0);
}

TEST(Serial, DriverFileLines) {
    const auto list = health::parseSerial(fixture("serial.txt"), when);
    struct Expected {
        const char *index, *uart, *port;
        std::int64_t irq, tx, rx;
    };
    const Expected expected[] = {
        {"0", "16550A", "000003F8", 4, 120, 37},
        {"1", "unknown", "000002F8", 3, -1, -1},  // an unused port prints no counters
        {"2", "16550A", "000003E8", 0, 5, -2},    // a piece that is no number reads as 0
        {"3", "ST16650V2", "0xFE215040", 29, 0, 0},
        {"6", "16550A", "000002E8", 3, 9, 0},
    };
    ASSERT_EQ(list.size(), std::size(expected));
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].Index, expected[i].index) << i;
        EXPECT_EQ(list[i].Uart, expected[i].uart) << i;
        EXPECT_EQ(list[i].Port, expected[i].port) << i;
        EXPECT_EQ(list[i].Irq, expected[i].irq) << i;
        EXPECT_EQ(list[i].Tx, expected[i].tx) << i;
        EXPECT_EQ(list[i].Rx, expected[i].rx) << i;
    }
    EXPECT_EQ(encoded(healthType::toJson(list[1])),
              R"({"Index":"1","Uart":"unknown","Port":"000002F8","Irq":3,"Tx":-1,"Rx":-1,)"
              R"("Time":"2023-11-14T22:13:20.5Z"})");

    EXPECT_TRUE(health::parseSerial(fixture("serial_header_only.txt"), when).empty());
    EXPECT_TRUE(health::parseSerial("", when).empty());
    EXPECT_FALSE(health::getSerial("win"));
    EXPECT_TRUE(health::getSerial("arm"));
}

sysinfo::Interface itf(int index, std::string name, std::vector<std::string> addrs, std::vector<std::uint8_t> hw = {}) {
    return {index, std::move(name), 1500, std::move(hw), std::move(addrs), 0};
}

TEST(Listing, PrivateAndPublicTexts) {
    const std::vector<sysinfo::Interface> interfaces = {
        itf(1, "lo", {"127.0.0.1/8", "::1/128"}),
        itf(2, "docker0", {"172.17.0.1/16"}),
        itf(3, "eth0", {"192.168.0.15/24"}, {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}),
        itf(4, "ham0", {"25.1.2.3/8", "fe80::1/64"}),
        itf(5, "ztt0", {"fd00::5/64"}),
        itf(6, "wlan0", {}),
        itf(7, "br-docker1", {"10.0.0.1/24"}),
        itf(8, "eth1", {"fe80::2/64", "10.1.1.1/16"}),
    };
    const health::Listing l = health::interfaceListing(interfaces, when);
    EXPECT_EQ(l.inNet, " lo: 127.0.0.1/8  / eth0: 192.168.0.15/24  / wlan0: notFound  / eth1: fe80::2/64  ");
    EXPECT_EQ(l.outNet, " ham0: 25.1.2.3/8  / ztt0: notFound  ");

    std::vector<std::string> names;
    for (const auto& r : l.records) names.push_back(r.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "ham0", "ztt0", "wlan0", "eth1"}));
    // "HardwareAddr" in base64 (null for none) is what tools on devices read (docs/compatibility.md).
    EXPECT_EQ(encoded(healthType::toJson(l.records[1])),
              R"({"Index":3,"Name":"eth0","Address":"192.168.0.15/24","Mtu":1500,"HardwareAddr":"AkKsEQAC",)"
              R"("Time":"2023-11-14T22:13:20.5Z"})");
    EXPECT_EQ(encoded(healthType::toJson(l.records[0])),
              R"({"Index":1,"Name":"lo","Address":"127.0.0.1/8","Mtu":1500,"HardwareAddr":null,)"
              R"("Time":"2023-11-14T22:13:20.5Z"})");

    const health::Listing none = health::interfaceListing({itf(1, "docker0", {"172.17.0.1/16"})}, when);
    EXPECT_EQ(none.inNet, "");
    EXPECT_EQ(none.outNet, "");
    EXPECT_TRUE(none.records.empty());
}

TEST(Listing, StopsPastTwoHundredFiftyBytes) {
    // Each entry "/ ethNN: 10.0.0.NN/24  " is 23 bytes: the eleventh takes the text to 253.
    std::vector<sysinfo::Interface> interfaces;
    for (int i = 10; i < 30; ++i)
        interfaces.push_back(itf(i, fmt::format("eth{}", i), {fmt::format("10.0.0.{}/24", i)}));
    interfaces.insert(interfaces.begin(), itf(1, "ham0", {"25.1.2.3/8"}));
    const health::Listing l = health::interfaceListing(interfaces, when);
    ASSERT_EQ(l.records.size(), 11u);  // ham0 and eth10 to eth19; eth20 is listed without a record
    EXPECT_EQ(l.records.back().Name, "eth19");
    EXPECT_NE(l.inNet.find("/ eth20: 10.0.0.20/24  "), std::string::npos);
    EXPECT_EQ(l.inNet.find("eth21"), std::string::npos);
    EXPECT_EQ(l.inNet.size(), 11 * 23u - 1);  // the leading slash is trimmed
    EXPECT_EQ(l.outNet, " ham0: 25.1.2.3/8  ");
}

TEST(Network, RatesOverTheTimeThatPassed) {
    const auto t0 = std::chrono::steady_clock::time_point(100s);
    const health::NetCounters first{1e6, 2e6, t0};
    EXPECT_EQ(encoded(health::networkRates(std::nullopt, first)), R"({"downlink":"0.0000","uplink":"0.0000"})");

    // 2.5 s later: 10000 bytes received (kbit/s) and 3125000 sent (Mbit/s).
    const health::NetCounters second{1e6 + 10000, 2e6 + 3125000, t0 + 2500ms};
    // uplink = received in kbit/s, downlink = sent in Mbit/s, as the cloud reads them (docs/compatibility.md).
    EXPECT_EQ(encoded(health::networkRates(first, second)), R"({"downlink":"10.0000","uplink":"32.0000"})");

    // A counter that went down (an interface removed) gives 0 for that sample, not a negative rate.
    const health::NetCounters third{5e5, 2e6 + 3125000 + 12345, t0 + 4500ms};
    EXPECT_EQ(encoded(health::networkRates(second, third)), R"({"downlink":"0.0494","uplink":"0.0000"})");
}

TEST(Ports, DeviceOrder) {
    const sysinfo::OpenFiles table = {{"/dev/ttyMAX0", {12}}, {"/dev/ttyMAX3", {40, 41}}, {"/dev/ttyS0", {5}}};
    EXPECT_EQ(encoded(health::portReport(table)),
              R"([{"code":"1","status":0},{"code":"2","status":1},{"code":"3","status":0},{"code":"4","status":1}])");
    EXPECT_EQ(encoded(health::portReport({})),
              R"([{"code":"1","status":0},{"code":"2","status":0},{"code":"3","status":0},{"code":"4","status":0}])");
}

health::Sample sample() {
    health::Sample s;
    s.cpu.report = {{"usage", "12.3457"}, {"total", "400"}};
    s.cpu.records = {{12.345678, 4, when}};
    s.mem = health::memSample({}, when);
    s.procs = {{"42", 10.5f, 0.1f, "a<b", when}, {"43", 0.0000001f, 33.333332f, "x", when}};
    s.disk.report = {{"total", "100"}, {"usage", "50"}};
    s.disk.totalUsedDisk = 50;
    s.serial = std::vector<healthType::SerialInfo>{};
    s.net.report = health::networkRates(std::nullopt, {});
    s.ports = health::portReport({});
    return s;
}

TEST(Texts, HealthMessageAndInspectorObject) {
    health::Sample s = sample();
    EXPECT_EQ(encoded(health::healthMessage(s, 1700000000)),
              R"({"data":{"cpu":{"total":"400","usage":"12.3457"},"disk":{"total":"100","usage":"50"},)"
              R"("memory":{"total":"0","usage":"0"},"network":{"downlink":"0.0000","uplink":"0.0000"},)"
              R"("port":[{"code":"1","status":0},{"code":"2","status":0},{"code":"3","status":0},)"
              R"({"code":"4","status":0}]},"timestamp":1700000000000})");

    EXPECT_EQ(encoded(health::inspectorObject(s, 1700000000)),
              R"({"cpu":[{"Cpu":12.345678,"Total":4,"Time":"2023-11-14T22:13:20.5Z"}],"disk":[],)"
              R"("memory":[{"Mem":0,"Total":"0.00000","Time":"2023-11-14T22:13:20.5Z"}],"network":[],)"
              R"("process":[{"Id":"42","Cpu":10.5,"Memory":0.1,"Context":"a\u003cb","Time":"2023-11-14T22:13:20.5Z"},)"
              R"({"Id":"43","Cpu":1e-7,"Memory":33.333332,"Context":"x","Time":"2023-11-14T22:13:20.5Z"}],)"
              R"("serial":[],"time":1700000000,"totalUsedDisk":50})");

    s.serial.reset();  // Windows
    EXPECT_NE(encoded(health::inspectorObject(s, 1)).find(R"("serial":null,)"), std::string::npos);

    s.procs[0].Cpu = std::numeric_limits<float>::quiet_NaN();
    std::string text;
    EXPECT_TRUE(json::encode(health::inspectorObject(s, 1), text));
}

TEST(Texts, LocalTimeWithOffset) {
    ::setenv("TZ", "KST-9", 1);
    ::tzset();
    EXPECT_EQ(healthType::timeText(Time(std::chrono::seconds(1700000000)) + 123456789ns),
              "2023-11-15T07:13:20.123456789+09:00");
    ::setenv("TZ", "XST+3:30", 1);
    ::tzset();
    EXPECT_EQ(healthType::timeText(Time(std::chrono::seconds(1700000000)) + 120ms), "2023-11-14T18:43:20.12-03:30");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(healthType::timeText(Time(std::chrono::seconds(1700000000))), "2023-11-14T22:13:20Z");
}

}  // namespace

TEST(ChangeReports, FiguresMoveBeyondTheirThresholdsFromTheLastReport) {
    health::Figures published;
    published.cpuUsage = 20;
    published.processors = 4;
    published.memTotal = 1000000;
    published.memUsed = 500000;
    published.diskTotal = 8e9;
    published.diskUsed = 4e9;
    published.recvKbps = 300;
    published.sentKbps = 10;
    published.portsHeld = 0b0001;

    const struct {
        const char* what;
        std::function<void(health::Figures&)> change;
        bool changed;
    } cases[] = {
        {"the same figures", [](health::Figures&) {}, false},
        {"CPU up 4.9 points", [](health::Figures& f) { f.cpuUsage = 24.9; }, false},
        {"CPU up 5 points", [](health::Figures& f) { f.cpuUsage = 25; }, true},
        {"CPU down 5 points", [](health::Figures& f) { f.cpuUsage = 15; }, true},
        {"a processor more", [](health::Figures& f) { f.processors = 5; }, true},
        {"memory up just under 1 % of the total", [](health::Figures& f) { f.memUsed = 509999; }, false},
        {"memory up 1 % of the total", [](health::Figures& f) { f.memUsed = 510000; }, true},
        {"memory down 1 % of the total", [](health::Figures& f) { f.memUsed = 490000; }, true},
        {"memory total changed", [](health::Figures& f) { f.memTotal = 1000001; }, true},
        {"disk up just under 1 %", [](health::Figures& f) { f.diskUsed = 4.0799e9; }, false},
        {"disk up 1 %", [](health::Figures& f) { f.diskUsed = 4.08e9; }, true},
        {"disk total changed (another file system at /)", [](health::Figures& f) { f.diskTotal = 16e9; }, true},
        {"received rate up by half", [](health::Figures& f) { f.recvKbps = 450; }, true},
        {"received rate up by less than half", [](health::Figures& f) { f.recvKbps = 449; }, false},
        {"sent rate up 99 kbit/s (under the floor)", [](health::Figures& f) { f.sentKbps = 109; }, false},
        {"sent rate up 100 kbit/s", [](health::Figures& f) { f.sentKbps = 110; }, true},
        {"a port opened", [](health::Figures& f) { f.portsHeld = 0b0011; }, true},
        {"a port closed", [](health::Figures& f) { f.portsHeld = 0; }, true},
    };
    for (const auto& c : cases) {
        health::Figures now = published;
        c.change(now);
        EXPECT_EQ(health::changedBeyond(published, now), c.changed) << c.what;
    }
}

TEST(ChangeReports, FiguresOfASampleAndThePause) {
    health::Sample s = sample();
    sysinfo::Memory m;
    m.total = 2000;
    m.used = 500;
    s.mem = health::memSample(m, when);
    s.disk.rootUsed = 7;
    s.disk.rootTotal = 9;
    s.ports = health::portReport({{"/dev/ttyMAX0", {12}}, {"/dev/ttyMAX3", {40}}});  // codes "2" and "4"
    const health::NetCounters first{1e6, 2e6, std::chrono::steady_clock::time_point(100s)};
    const health::Rates r = health::rates(first, {1e6 + 10000, 2e6 + 3125000, first.at + 2500ms});
    EXPECT_DOUBLE_EQ(r.uplinkKbps, 32);
    EXPECT_DOUBLE_EQ(r.downlinkMbps, 10);
    const health::Figures f = health::figuresOf(s);
    EXPECT_DOUBLE_EQ(f.cpuUsage, 12.345678);
    EXPECT_EQ(f.processors, 4);
    EXPECT_DOUBLE_EQ(f.memUsed, 500);
    EXPECT_DOUBLE_EQ(f.memTotal, 2000);
    EXPECT_DOUBLE_EQ(f.diskUsed, 7);
    EXPECT_DOUBLE_EQ(f.diskTotal, 9);
    EXPECT_EQ(f.portsHeld, 0b1010u);

    // The period counts the one-second CPU measurement.
    EXPECT_EQ(health::pauseFor(2s), 1s);
    EXPECT_EQ(health::pauseFor(1s), 0s);
    EXPECT_EQ(health::pauseFor(600s), 599s);
}
