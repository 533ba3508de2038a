#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.hpp"
#include "tests/support/support.hpp"

namespace {

TEST(LogLine, Format) {
    const auto here = std::source_location::current();
    const std::string line = formatLogLine("[INFO] ", "2026/01/02 03:04:05", here, "[MQTT] hello");
    // This line shape is what operators' log tools parse: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(line, "[INFO] 2026/01/02 03:04:05 log_test.cpp:" + std::to_string(here.line()) + ": [MQTT] hello\n");
    // A message ending in a line feed yields one line; a blank before it is kept.
    // A message ending in a blank and a line feed keeps its blank: log tools match it (docs/compatibility.md).
    EXPECT_EQ(formatLogLine("[ERROR] ", "T", here, "x \n").substr(0),
              "[ERROR] T log_test.cpp:" + std::to_string(here.line()) + ": x \n");
}

TEST(LogLine, TrioWritesWholeLinesFromManyThreads) {
    testsupport::TempDir dir;
    const std::string path = (dir.path / "agent.log").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const LogTrio log = initError(fd);

    constexpr int threads = 4, lines = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::string payload(300, static_cast<char>('a' + t));
            for (int i = 0; i < lines; ++i) {
                if (t % 3 == 0)
                    log.Info("[T{}] {} {}\n", t, i, payload);
                else if (t % 3 == 1)
                    log.Warn("[T{}] {} {}", t, i, payload);
                else
                    log.Error("[T{}] {} {}\n", t, i, payload);
            }
        });
    }
    for (auto& w : workers) w.join();
    ::close(fd);

    const std::regex shape(
        R"(\[(INFO|WARNING|ERROR)\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: \[T(\d)\] \d+ ([a-d])+)");
    std::istringstream in(testsupport::readFile(path));
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
        EXPECT_EQ(line.back(), static_cast<char>('a' + (m[2].str()[0] - '0')));
    }
    EXPECT_EQ(count, threads * lines);
}

TEST(LogLine, ValuesCannotForgeLinesOrFloodTheLog) {
    testsupport::TempDir dir;
    const std::string path = (dir.path / "agent.log").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const LogTrio log = initError(fd);
    const std::string forged = "x\n[INFO] 2026/01/01 00:00:00 main.cpp:1: reboot completed.\r\x1b[2J\x7f";
    log.Info("[MQTT] Get command message: {}\n", forged);
    log.Error.runtime("{} Error: {}\n", "[BASH]", Error("exit\tstatus 1\n"));
    log.Info("[X] {} {}", std::string(8 << 20, 'p'), 42);
    ::close(fd);

    const std::string text = testsupport::readFile(path);
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3U) << text.substr(0, 400);
    EXPECT_TRUE(lines[0].ends_with(
        R"(: [MQTT] Get command message: x\n[INFO] 2026/01/01 00:00:00 main.cpp:1: reboot completed.\r\x1b[2J\x7f)"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(R"(: [BASH] Error: exit\tstatus 1\n)")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("... (8388608 bytes, cut) 42")) << lines[2].substr(lines[2].size() - 60);
    EXPECT_LT(text.size(), 3 * logValueLimit);
}

TEST(LogLine, CutNeverSplitsACharacter) {
    // 'a' then 3-byte characters: the limit falls inside one of them.
    std::string text = "a";
    for (int i = 0; i < 2000; ++i) text += "\xea\xb0\x80";
    const std::string shown = logSafe(text);
    const std::string kept = shown.substr(0, shown.find("..."));
    EXPECT_LE(kept.size(), logValueLimit);
    EXPECT_EQ((kept.size() - 1) % 3, 0U);
    EXPECT_TRUE(shown.ends_with("... (6001 bytes, cut)"));
    EXPECT_EQ(logSafe("plain text"), "plain text");
}

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> at =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    LogBudget::Clock clock() const {
        return [at = at] { return *at; };
    }
    void advance(std::chrono::seconds s) const { *at += s; }
};

const std::regex floodSummary(
    R"(\[MAIN\] Log flood: (\d+) lines \((\d+) bytes\) of request handling left out since \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\n)");

TEST(LogBudget, LinesPastTheBudgetAreCountedAndSummarisedAtMostOnceAMinute) {
    using namespace std::chrono_literals;
    ManualClock t;
    // 1000 bytes at once, one byte regained a second.
    LogBudget budget({1000, 3600}, t.clock());
    struct Step {
        std::chrono::seconds after;
        std::size_t bytes;
        bool written;
        std::string summary;  // "lines bytes" of a summary due before the line, or ""
    };
    const std::vector<Step> steps = {
        {0s, 400, true, ""},
        {0s, 400, true, ""},
        {0s, 400, false, ""},  // 200 left
        {0s, 100, true, ""},   // a smaller line still fits: 100 left
        {0s, 500, false, ""},
        {30s, 130, true, ""},  // 30 bytes regained; the first left out 30 s ago: no summary yet
        {29s, 100, false, ""},
        {1s, 10, true, "3 1000"},  // a minute after the first left out: reported before the line
        {10s, 40, false, ""},      // a new count begins, reported no sooner than a minute on
        {59s, 1000, false, ""},
        {1s, 1, true, "2 1040"},
        {36000s, 1000, true, ""},  // ten hours regain no more than the burst
        {0s, 1, false, ""},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        t.advance(steps[i].after);
        const LogBudget::Verdict v = budget.admit(steps[i].bytes);
        EXPECT_EQ(v.write, steps[i].written) << "step " << i;
        std::smatch m;
        if (steps[i].summary.empty()) {
            EXPECT_EQ(v.summary, "") << "step " << i;
        } else {
            ASSERT_TRUE(std::regex_match(v.summary, m, floodSummary)) << "step " << i << ": " << v.summary;
            EXPECT_EQ(m[1].str() + " " + m[2].str(), steps[i].summary) << "step " << i;
        }
    }
    // What is left when the log closes is reported then, once.
    std::smatch m;
    const std::string last = budget.pending();
    ASSERT_TRUE(std::regex_match(last, m, floodSummary)) << last;
    EXPECT_EQ(m[1].str() + " " + m[2].str(), "1 1");
    EXPECT_EQ(budget.pending(), "");
}

TEST(LogBudget, RequestLoggersShareTheBudgetAndTheFileWithWholeLines) {
    using namespace std::chrono_literals;
    testsupport::TempDir dir;
    const std::string path = (dir.path / "agent.log").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ManualClock t;
    constexpr std::size_t burst = 20000;
    const LogTrio log = initError(fd);
    const LogTrio requests = log.limitedBy(std::make_shared<LogBudget>(LogBudgetLimits{burst, 0}, t.clock()));

    constexpr int threads = 4, lines = 100;
    std::vector<std::thread> workers;
    for (int n = 0; n < threads; ++n) {
        workers.emplace_back([&, n] {
            for (int i = 0; i < lines; ++i) {
                requests.Info("[MQTT] Get command message: {:03} {}\n", i,
                              std::string(200, static_cast<char>('a' + n)));
                log.Info("[MQTT] Connection {} {:03} kept\n", n, i);  // not request handling: never limited
            }
        });
    }
    for (auto& w : workers) w.join();
    t.advance(61s);
    requests.Error("[MQTT] Unmarshal Error: {}\n", std::string(burst, 'z'));  // left out: the budget is spent
    requests.Warn.writeLeftOut();
    ::close(fd);

    std::istringstream in(testsupport::readFile(path));
    std::size_t requestBytes = 0, written = 0, kept = 0;
    std::vector<std::pair<int, int>> reported;  // lines, bytes of each summary
    for (std::string line; std::getline(in, line);) {
        line += '\n';
        const auto message = line.find(": [");
        ASSERT_NE(message, std::string::npos) << line;
        std::smatch m;
        const std::string text = line.substr(message + 2);
        if (std::regex_match(text, m, floodSummary)) {
            EXPECT_TRUE(line.starts_with("[WARNING] ")) << line;
            reported.emplace_back(std::stoi(m[1]), std::stoi(m[2]));
        } else if (text.starts_with("[MQTT] Get command message: ")) {
            ++written;
            requestBytes += line.size();
            EXPECT_EQ(text.size(), 28 + 4 + 200 + 1) << line;
        } else {
            ASSERT_TRUE(text.starts_with("[MQTT] Connection ")) << line;
            ++kept;
        }
    }
    EXPECT_EQ(kept, std::size_t{threads * lines});
    EXPECT_LE(requestBytes, burst);
    ASSERT_GT(written, 0U);
    // The first summary comes with the line after a minute, the last one at close.
    ASSERT_EQ(reported.size(), 2U);
    EXPECT_EQ(std::size_t(reported[0].first), threads * lines - written);
    EXPECT_EQ(reported[1].first, 1);
    EXPECT_GT(reported[1].second, int(logValueLimit));
}
}  // namespace
