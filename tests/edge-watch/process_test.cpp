// The monitor's parts that work on text and tables: shares, process families, the service
// manager's and the Windows listing's answers. The process table is also read from this machine
// with a parent and child the test starts.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "edge-watch/src/process.hpp"
#include "tests/support/support.hpp"

using namespace std::chrono_literals;
using process::noPid;
using process::Proc;
using process::ProcessTable;

namespace {

// The package's log, written to a file the test reads back.
struct CapturedLog {
    testsupport::TempDir dir;
    std::string path = (dir.path / "log").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    CapturedLog() { setProcessLog(initError(fd)); }
    ~CapturedLog() {
        setProcessLog({});
        ::close(fd);
    }
    // The messages written since the last call, without prefixes, one per line.
    std::vector<std::string> take() {
        std::vector<std::string> messages;
        std::string text = testsupport::readFile(path);
        ::ftruncate(fd, 0);
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            const auto colon = line.find(": ");  // after "file.cpp:NN"
            messages.push_back(line.substr(colon + 2));
            at = end + 1;
        }
        return messages;
    }
};

// A process seen by the table, with its figures in seconds, percent of memory and so on.
struct Figures {
    int pid;
    double cpuSeconds;      // user + system
    double blockIoSeconds;  // waiting for block I/O
    double ageSeconds;      // since it started
    double memoryPercent;
};

constexpr double uptime = 10000;
constexpr double totalPages = 100000;

ProcessTable tableOf(const std::vector<Figures>& figures, int processors) {
    const double ticks = static_cast<double>(sysinfo::clockTicks());
    ProcessTable t;
    for (const Figures& f : figures) {
        Proc p;
        p.stat.pid = f.pid;
        p.stat.userTicks = static_cast<std::uint64_t>(f.cpuSeconds * ticks);
        p.stat.blockIoTicks = static_cast<std::uint64_t>(f.blockIoSeconds * ticks);
        p.stat.startTicks = static_cast<std::uint64_t>((uptime - f.ageSeconds) * ticks);
        p.stat.residentPages = static_cast<std::uint64_t>(f.memoryPercent / 100 * totalPages + 0.5);
        t.procs.push_back(p);
    }
    t.uptimeSeconds = uptime;
    t.totalMemory = totalPages * static_cast<double>(sysinfo::pageSize());
    t.processors = processors;
    process::indexTable(t);
    return t;
}

TEST(GetProc, SharesAreCutPerProcessThenSummed) {
    struct Case {
        const char* name;
        std::vector<Figures> table;
        int processors;
        std::vector<int> target;
        std::int64_t cpu, memory;
    };
    const Case cases[] = {
        {"150 % and 30 % on four processors; 1.9 % and 2.8 % of memory",
         {{10, 150, 0, 100, 1.9}, {11, 30, 0, 100, 2.8}},
         4,
         {10, 11},
         45,
         3},
        {"each share cut before the sum: three times 0.9 % is 0",
         {{1, 0.9, 0, 100, 0.9}, {2, 0.9, 0, 100, 0.9}, {3, 0.9, 0, 100, 0.9}},
         1,
         {1, 2, 3},
         0,
         0},
        {"the sum divided by the processors, cut toward zero", {{5, 100, 0, 100, 0}}, 3, {5}, 33, 0},
        {"block I/O wait counts as CPU time", {{5, 20, 30, 100, 0}}, 1, {5}, 50, 0},
        {"lifetime average, above 100 % for several threads", {{5, 2500, 0, 1000, 0}}, 1, {5}, 250, 0},
        {"a repeated id counts once; unknown ids and 0 count nothing", {{7, 60, 0, 100, 5.5}}, 1, {7, 7, 0, 8}, 60, 5},
        {"a process not yet started by the uptime read counts 0", {{7, 60, 0, -1, 5.5}}, 1, {7}, 0, 5},
        {"no processor count: one", {{7, 60, 0, 100, 0}}, 0, {7}, 60, 0},
        {"no target", {{7, 60, 0, 100, 50}}, 2, {}, 0, 0},
    };
    for (const Case& c : cases) {
        const processType::Usage u = process::getProc(tableOf(c.table, c.processors), c.target);
        EXPECT_EQ(u.cpu, c.cpu) << c.name;
        EXPECT_EQ(u.memory, c.memory) << c.name;
    }
    ProcessTable noMemory = tableOf({{7, 60, 0, 100, 50}}, 1);
    noMemory.totalMemory = 0;
    EXPECT_EQ(process::getProc(noMemory, {7}).memory, 0);
}

ProcessTable treeOf(const std::vector<std::pair<int, int>>& pidAndParent) {
    ProcessTable t;
    for (const auto& [pid, ppid] : pidAndParent) {
        Proc p;
        p.stat.pid = pid;
        p.stat.ppid = ppid;
        t.procs.push_back(p);
    }
    process::indexTable(t);
    return t;
}

std::vector<int> sorted(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(FamilyOf, DescendantsByParentIdNotByDigits) {
    // 142, 420 and 4200 hold the digits of 42 but are no relatives of it.
    const ProcessTable t = treeOf({{1, 0}, {42, 1}, {57, 42}, {99, 57}, {100, 42}, {142, 1}, {420, 142}, {4200, 1}});
    EXPECT_EQ(sorted(process::familyOf(t, 42)), (std::vector<int>{42, 57, 99, 100}));
    EXPECT_EQ(process::familyOf(t, 99), std::vector<int>{99});
    EXPECT_TRUE(process::familyOf(t, 43).empty());
    // A table read over time can show a reused id as its own ancestor's child.
    const ProcessTable loop = treeOf({{7, 8}, {8, 7}});
    EXPECT_EQ(sorted(process::familyOf(loop, 7)), (std::vector<int>{7, 8}));
}

TEST(ProcessTable, FindsAParentAndItsChildOnThisMachine) {
    testsupport::Process parent = testsupport::Process::start("sh", {"-c", "sleep 100 & wait"});
    ProcessTable t;
    std::vector<int> family;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            EXPECT_FALSE(process::readProcessTable(t));
            family = process::familyOf(t, parent.pid());
            return family.size() == 2;
        },
        5s));
    EXPECT_EQ(family.front(), parent.pid());
    EXPECT_GE(t.processors, 1);
    EXPECT_GT(t.totalMemory, 0);
    EXPECT_GT(t.uptimeSeconds, 0);
    EXPECT_TRUE(std::is_sorted(t.procs.begin(), t.procs.end(),
                               [](const Proc& a, const Proc& b) { return a.stat.pid < b.stat.pid; }));
}

TEST(MainPids, OneBlockPerUnitInOrder) {
    CapturedLog log;
    struct Case {
        const char* output;
        std::size_t count;
        std::vector<int> pids;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        // The "[EDGE-WATCH] …" lines below, blanks included, are what log tools match (docs/compatibility.md).
        {"MainPID=123\n\nMainPID=0\n\nMainPID=77\n", 3, {123, noPid, 77}, {"[EDGE-WATCH] Not found process: "}},
        {"MainPID=\n", 1, {noPid}, {"[EDGE-WATCH] Not found process: "}},
        {"MainPID=00\n", 1, {noPid}, {"[EDGE-WATCH] Not found process"}},
        {"MainPID=12ab\n",
         1,
         {noPid},
         {"[EDGE-WATCH] Convert pid (string -> int) error: parsing \"12ab\": invalid syntax"}},
        {"MainPID=99999999999\n",
         1,
         {noPid},
         {"[EDGE-WATCH] Convert pid (string -> int) error: parsing \"99999999999\": value out of range"}},
        {"MainPID=5\n", 2, {5, noPid}, {"[EDGE-WATCH] Not found process: "}},
        {"", 2, {noPid, noPid}, {"[EDGE-WATCH] Not found process: ", "[EDGE-WATCH] Not found process: "}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(process::mainPids(c.output, c.count), c.pids) << c.output;
        EXPECT_EQ(log.take(), c.log) << c.output;
    }
}

TEST(WinPidOf, FirstLineHoldingTheApplicationsDirectory) {
    CapturedLog log;
    const std::string listing =
        "\r\n"
        "Node,CommandLine,Name,ProcessId\r\n"
        "PC,python C:/ovra/app/camera_1/main.py,python.exe,4242\r\n"
        "PC,python C:/ovra/app/cam_2/main.py --size 3,4,python.exe,77\r\n"
        "PC,python C:/ovra/app/cam_2/main.py,python.exe,78\r\n"
        "PC,python C:/ovra/app/odd_5/main.py,python.exe,x\r\n"
        "C:/ovra/app/short_6/main.py,4\r\n";
    struct Case {
        const char* search;
        int pid;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"C:/ovra/app/camera_1/", 4242, {}},
        {"C:/ovra/app/cam_2/", 77, {}},  // commas in the command line
        // "Not found process" without a colon on Windows is what log tools match: kept (docs/compatibility.md).
        {"C:/ovra/app/cam_3/", noPid, {"[EDGE-WATCH] Not found process"}},
        {"C:/ovra/app/odd_5/", 0, {}},  // an id that is not a number
        {"C:/ovra/app/short_6/", noPid, {"[EDGE-WATCH] Not found process"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(process::winPidOf(listing, c.search), c.pid) << c.search;
        EXPECT_EQ(log.take(), c.log) << c.search;
    }
}

TEST(ChangeReports, ApplicationsMoveBeyondTheirThresholdsFromTheLastReport) {
    using processType::AppShare;
    const std::vector<AppShare> published = {
        {process::splitAppName("camera_42"), 100, {10, 3}},
        {process::splitAppName("lidar_7"), noPid, {0, 0}},
    };
    const struct {
        const char* what;
        std::function<void(std::vector<AppShare>&)> change;
        bool changed;
    } cases[] = {
        {"the same figures", [](std::vector<AppShare>&) {}, false},
        {"CPU up 4 points", [](std::vector<AppShare>& a) { a[0].usage.cpu = 14; }, false},
        {"CPU up 5 points", [](std::vector<AppShare>& a) { a[0].usage.cpu = 15; }, true},
        {"CPU down 5 points", [](std::vector<AppShare>& a) { a[0].usage.cpu = 5; }, true},
        {"memory up a point", [](std::vector<AppShare>& a) { a[0].usage.memory = 4; }, true},
        {"memory down a point", [](std::vector<AppShare>& a) { a[0].usage.memory = 2; }, true},
        {"a process appeared", [](std::vector<AppShare>& a) { a[1].pid = 200; }, true},
        {"a process went away", [](std::vector<AppShare>& a) { a[0].pid = noPid; }, true},
        {"the process was replaced", [](std::vector<AppShare>& a) { a[0].pid = 101; }, true},
        {"an application deployed",
         [](std::vector<AppShare>& a) { a.push_back({process::splitAppName("radar_3"), noPid, {}}); }, true},
        {"an application removed", [](std::vector<AppShare>& a) { a.pop_back(); }, true},
        {"another application in its place",
         [](std::vector<AppShare>& a) { a[1].app = process::splitAppName("lidar_8"); }, true},
    };
    for (const auto& c : cases) {
        std::vector<AppShare> now = published;
        c.change(now);
        EXPECT_EQ(process::changedBeyond(published, now), c.changed) << c.what;
    }
}

// A report that would pass the broker's bound keeps the applications that fit, in order, and
// names the others.
TEST(AppsReport, KeepsTheApplicationsThatFitTheLimit) {
    using processType::AppShare;
    std::vector<AppShare> shares;
    for (int i = 0; i < 40; ++i) shares.push_back({process::splitAppName(fmt::format("app{}_{}", i, i)), i, {1, 1}});
    // One with a long name, which does not fit where the shorter ones after it do.
    shares.insert(shares.begin() + 3, {process::splitAppName(std::string(3000, 'x') + "_1"), 7, {1, 1}});
    std::string whole;
    ASSERT_FALSE(json::encode(process::appsReport(shares, "A1"), whole));

    const std::size_t limit = 2048;
    std::vector<std::string> leftOut;
    std::string cut;
    ASSERT_FALSE(json::encode(process::appsReport(shares, "A1", limit, &leftOut), cut));
    EXPECT_GT(whole.size(), limit);
    EXPECT_LE(cut.size(), limit);
    ASSERT_FALSE(leftOut.empty());
    EXPECT_EQ(leftOut.front(), std::string(3000, 'x') + "_1");
    // What was kept and what was left out add up to every application.
    json::Value report;
    ASSERT_FALSE(json::parse(cut, report));
    const auto& data = std::get<json::Array>(report.object()->at("data").v);
    EXPECT_EQ(data.size() + leftOut.size(), shares.size());
    // Nothing is left out without a limit, nor with one it fits.
    leftOut.clear();
    (void)process::appsReport(shares, "A1", whole.size(), &leftOut);
    EXPECT_TRUE(leftOut.empty());
}

}  // namespace
