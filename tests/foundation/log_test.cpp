#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log.hpp"
#include "support.hpp"

namespace {

TEST(LogLine, Format) {
    const auto here = std::source_location::current();
    const std::string line = formatLogLine("[INFO] ", "2026/01/02 03:04:05", here, "[MQTT] hello");
    EXPECT_EQ(line, "[INFO] 2026/01/02 03:04:05 log_test.cpp:" + std::to_string(here.line()) + ": [MQTT] hello\n");
    // A message ending in a line feed yields one line; a blank before it is kept.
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

}  // namespace
