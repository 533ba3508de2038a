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

}  // namespace
