// The machine readers: parsers over fixture texts, and the readers on this machine (shape only,
// or things the test creates itself).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "sysinfo/cpu.hpp"
#include "sysinfo/disk.hpp"
#include "sysinfo/memory.hpp"
#include "sysinfo/network.hpp"
#include "sysinfo/openfiles.hpp"
#include "sysinfo/process.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string fixture(const std::string& name) {
    return testsupport::readFile(testsupport::sourceDir() / "tests/fixtures/sysinfo" / name);
}

TEST(CpuStat, CountersAndProcessors) {
    sysinfo::CpuStat stat;
    ASSERT_FALSE(sysinfo::parseCpuStat(fixture("proc_stat.txt"), stat));
    EXPECT_EQ(stat.count, 4);
    EXPECT_EQ(stat.total.user, 10132153u);
    EXPECT_EQ(stat.total.iowait, 16683u);
    EXPECT_EQ(stat.total.guest, 175628u);
    // Guest time is inside user time already and is not counted twice.
    EXPECT_EQ(sysinfo::totalTicks(stat.total), 10132153u + 290696 + 3084719 + 46828483 + 16683 + 0 + 25195 + 0);
    EXPECT_EQ(sysinfo::busyTicks(stat.total), 10132153u + 290696 + 3084719 + 25195);

    // Older kernels print only four counters.
    ASSERT_FALSE(sysinfo::parseCpuStat("cpu 1 2 3 4\ncpu0 1 2 3 4\n", stat));
    EXPECT_EQ(stat.count, 1);
    EXPECT_EQ(sysinfo::totalTicks(stat.total), 10u);

    EXPECT_TRUE(sysinfo::parseCpuStat("intr 1 2 3\n", stat));
    EXPECT_TRUE(sysinfo::parseCpuStat("cpu 1 2 x 4\n", stat));
}

TEST(CpuStat, BusyPercent) {
    auto times = [](std::uint64_t user, std::uint64_t idle, std::uint64_t iowait, std::uint64_t guest = 0) {
        sysinfo::CpuTimes t;
        t.user = user;
        t.idle = idle;
        t.iowait = iowait;
        t.guest = guest;
        return t;
    };
    struct Case {
        const char* name;
        sysinfo::CpuTimes before, after;
        double percent;
    };
    const Case cases[] = {
        {"a quarter busy", times(100, 100, 0), times(125, 175, 0), 25},
        {"I/O wait is not busy", times(100, 100, 0), times(150, 100, 50), 50},
        {"guest time is not counted again", times(100, 100, 0, 0), times(150, 150, 0, 50), 50},
        {"busy did not grow", times(100, 100, 0), times(100, 200, 0), 0},
        {"I/O wait went down", times(100, 100, 50), times(100, 150, 10), 0},
        {"nothing moved", times(100, 100, 0), times(100, 100, 0), 0},
        {"busy grew, total did not", times(100, 100, 10), times(110, 100, 0), 100},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(sysinfo::busyPercent(c.before, c.after), c.percent) << c.name;
}

TEST(Memory, UsedLeavesOutFreeBuffersAndCache) {
    sysinfo::Memory m;
    ASSERT_FALSE(sysinfo::parseMeminfo(fixture("meminfo.txt"), m));
    EXPECT_EQ(m.total, 3942184ull * 1024);
    EXPECT_EQ(m.available, 2338272ull * 1024);
    EXPECT_EQ(m.cached, (1843956ull + 150268) * 1024);  // page cache with reclaimable slab
    EXPECT_EQ(m.used, (3942184ull - 254320 - 118004 - 1843956 - 150268) * 1024);
    EXPECT_DOUBLE_EQ(m.usedPercent, static_cast<double>(m.used) / static_cast<double>(m.total) * 100);

    // More free than total (a racing read) gives 0 used, not a wrapped number.
    ASSERT_FALSE(sysinfo::parseMeminfo("MemTotal: 10 kB\nMemFree: 20 kB\n", m));
    EXPECT_EQ(m.used, 0u);
    EXPECT_TRUE(sysinfo::parseMeminfo("MemFree: 20 kB\n", m));
}

TEST(Process, StatFields) {
    sysinfo::ProcessStat p;
    ASSERT_FALSE(sysinfo::parseProcessStat(fixture("process_stat.txt"), p));
    EXPECT_EQ(p.pid, 4242);
    EXPECT_EQ(p.name, "my (odd) name");
    EXPECT_EQ(p.ppid, 1);
    EXPECT_EQ(p.userTicks, 1250u);
    EXPECT_EQ(p.systemTicks, 375u);
    EXPECT_EQ(p.startTicks, 90000u);
    EXPECT_EQ(p.residentPages, 24576u);
    EXPECT_EQ(p.blockIoTicks, 25u);

    const double hz = static_cast<double>(sysinfo::clockTicks());
    EXPECT_DOUBLE_EQ(sysinfo::cpuSeconds(p), 1625 / hz);
    EXPECT_DOUBLE_EQ(sysinfo::runningSeconds(p, 2000), 2000 - 90000 / hz);

    EXPECT_TRUE(sysinfo::parseProcessStat("12 (short) S 1 2 3", p));
    EXPECT_TRUE(sysinfo::parseProcessStat("no name here", p));

    double uptime = 0;
    ASSERT_FALSE(sysinfo::parseUptime("35000.27 64000.10\n", uptime));
    EXPECT_DOUBLE_EQ(uptime, 35000.27);
    EXPECT_TRUE(sysinfo::parseUptime("", uptime));
}

TEST(Process, ReadsThisProcess) {
    std::vector<int> pids;
    ASSERT_FALSE(sysinfo::listPids(pids));
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), static_cast<int>(::getpid())));

    sysinfo::ProcessStat self;
    ASSERT_FALSE(sysinfo::readProcessStat(::getpid(), self));
    EXPECT_EQ(self.pid, ::getpid());
    EXPECT_EQ(self.name, "sysinfo_test");
    EXPECT_GT(self.residentPages, 0u);
    double uptime = 0;
    ASSERT_FALSE(sysinfo::readUptime(uptime));
    EXPECT_GE(sysinfo::runningSeconds(self, uptime), 0);

    testsupport::Process gone = testsupport::Process::start("true", {});
    const pid_t pid = gone.pid();
    ASSERT_TRUE(gone.waitExit(5s));
    EXPECT_TRUE(sysinfo::readProcessStat(pid, self));
}

TEST(Mounts, TableOrderAndEscapes) {
    std::vector<sysinfo::Mount> mounts;
    ASSERT_FALSE(sysinfo::parseMounts(fixture("mounts.txt"), mounts));
    ASSERT_EQ(mounts.size(), 7u);
    EXPECT_EQ(mounts[0].device, "sysfs");
    EXPECT_EQ(mounts[2].device, "/dev/mmcblk0p2");
    EXPECT_EQ(mounts[2].mountpoint, "/");
    EXPECT_EQ(mounts[2].fstype, "ext4");
    EXPECT_EQ(mounts[2].options, "rw,noatime");
    EXPECT_EQ(mounts[4].mountpoint, "/media/usb stick");
    EXPECT_EQ(mounts[5].mountpoint, "/var/lib/docker/overlay2/abc/merged");
    EXPECT_TRUE(sysinfo::parseMounts("/dev/sda1 /mnt\n", mounts));
}

TEST(Mounts, UsageFigures) {
    const sysinfo::Usage u = sysinfo::usageOf(1000, 400, 300, 4096);
    EXPECT_EQ(u.total, 4096000u);
    EXPECT_EQ(u.used, 600u * 4096);
    EXPECT_EQ(u.available, 300u * 4096);
    // Space reserved for the superuser counts neither as used nor as available.
    EXPECT_DOUBLE_EQ(u.usedPercent, 600.0 / 900 * 100);
    EXPECT_EQ(sysinfo::usageOf(0, 0, 0, 4096).usedPercent, 0);

    sysinfo::Usage root;
    ASSERT_FALSE(sysinfo::readUsage("/", root));
    EXPECT_GT(root.total, 0u);
    // The device id is that of the file system: the same for every path on it.
    struct stat st {};
    ASSERT_EQ(::stat("/", &st), 0);
    EXPECT_EQ(root.device, st.st_dev);
    std::vector<sysinfo::Mount> mounts;
    ASSERT_FALSE(sysinfo::readMounts(mounts));
    EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(), [](const sysinfo::Mount& m) { return m.mountpoint == "/"; }));
    // "statfs PATH: no such file or directory" is the form logs and answers carry: kept (docs/compatibility.md).
    EXPECT_EQ(sysinfo::readUsage("/no/such/mount", root).msg, "statfs /no/such/mount: no such file or directory");
}

TEST(Network, ByteCounters) {
    std::vector<sysinfo::NetCounters> counters;
    ASSERT_FALSE(sysinfo::parseNetDev(fixture("net_dev.txt"), counters));
    ASSERT_EQ(counters.size(), 3u);
    EXPECT_EQ(counters[0].name, "lo");
    EXPECT_EQ(counters[0].bytesRecv, 73487571u);
    EXPECT_EQ(counters[1].name, "eth0");  // no blank after the colon once the counter is long
    EXPECT_EQ(counters[1].bytesRecv, 18446744073709551000u);
    EXPECT_EQ(counters[1].bytesSent, 250000u);
    EXPECT_EQ(counters[2].name, "docker0");
    EXPECT_EQ(counters[2].bytesSent, 656u);
    EXPECT_TRUE(sysinfo::parseNetDev("eth0: 1 2 3\n", counters));

    ASSERT_FALSE(sysinfo::readNetDev(counters));
    EXPECT_FALSE(counters.empty());
}

TEST(Network, InterfacesHaveTheirFigures) {
    std::vector<sysinfo::Interface> interfaces;
    ASSERT_FALSE(sysinfo::readInterfaces(interfaces));
    // Every network namespace has its loopback interface, index 1 with no hardware address.
    auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.name == "lo"; });
    ASSERT_NE(lo, interfaces.end());
    EXPECT_EQ(lo->index, 1);
    EXPECT_GT(lo->mtu, 0);
    EXPECT_TRUE(lo->hardwareAddr.empty());
    if (!lo->addrs.empty()) {
        EXPECT_EQ(lo->addrs.front(), "127.0.0.1/8");
    }
    for (const auto& itf : interfaces) {
        EXPECT_FALSE(itf.name.empty());
        for (const std::string& a : itf.addrs) EXPECT_NE(a.find('/'), std::string::npos) << itf.name << " " << a;
    }
}

TEST(OpenFiles, FindsFilesHeldByProcesses) {
    testsupport::TempDir dir;
    const fs::path held = dir.path / "held file";
    testsupport::writeFile(held, "x");
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    sysinfo::OpenFiles all;
    ASSERT_FALSE(sysinfo::readOpenFiles(all));
    ASSERT_TRUE(all.count(held.string()));
    EXPECT_EQ(all[held.string()], std::vector<int>{::getpid()});

    // With a list of paths only those are kept, other descriptors of this process included.
    sysinfo::OpenFiles some;
    ASSERT_FALSE(sysinfo::readOpenFiles(some, {held.string(), "/no/such/file"}));
    EXPECT_EQ(some.size(), 1u);
    EXPECT_EQ(some[held.string()], std::vector<int>{::getpid()});
    ::close(fd);

    ASSERT_FALSE(sysinfo::readOpenFiles(some, {held.string()}));
    EXPECT_TRUE(some.empty());
}

}  // namespace
