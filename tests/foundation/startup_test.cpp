#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/error.hpp"
#include "foundation/startup.hpp"
#include "tests/support/support.hpp"

namespace {

constexpr AgentProfile profile{"edge-test", "edge-test.log", archHelpLinux, "[TEST]", false, 0, "", "", "", "", "", "",
                               false};

// A started agent whose root is a temporary directory with a log directory.
struct StartedAgent {
    testsupport::TempDir root;
    Started started;

    std::size_t startLineSize = 0;

    explicit StartedAgent(ReplacedVersion replaced = nullptr) {
        std::filesystem::create_directory(root.path / "device.logs");
        ::setenv("OVRA_ROOT", root.path.c_str(), 1);
        char program[] = "edge-test";
        char* argv[] = {program, nullptr};
        started = std::move(startAgent(profile, 1, argv, replaced).value());
        ::unsetenv("OVRA_ROOT");
        startLineSize = testsupport::readFile(log()).size();
    }
    ~StartedAgent() { closeLog(started); }
    std::filesystem::path log() const { return root.path / "device.logs" / "edge-test.log"; }
    // What was written after the line that every start writes first.
    std::string logAfterStart() const { return testsupport::readFile(log()).substr(startLineSize); }
};

TEST(Startup, FirstLineNamesTheVersionAndTheOneItReplaced) {
    struct Case {
        ReplacedVersion replaced;
        std::string ending;
    };
    const std::vector<Case> cases = {
        {nullptr, " started\n"},
        {[](const std::string&) { return std::string(); }, " started\n"},
        {[](const std::string&) { return std::string("0.9.1"); }, " started (was 0.9.1)\n"},
    };
    for (const Case& c : cases) {
        StartedAgent agent(c.replaced);
        const std::string log = testsupport::readFile(agent.log());
        EXPECT_TRUE(log.starts_with("[INFO] ")) << log;
        EXPECT_TRUE(log.ends_with(": [MAIN] edge-test " + std::string(buildVersion()) + c.ending)) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    // The replaced version is asked of the agent's own root directory.
    static std::string askedRoot;
    StartedAgent agent([](const std::string& root) {
        askedRoot = root;
        return std::string();
    });
    EXPECT_EQ(askedRoot, agent.root.path.string());
}

TEST(Startup, LogFileIsNotWorldReadable) {
    // Even with a umask that would let it through: the agent asks for 0640 itself.
    const mode_t old = ::umask(0);
    StartedAgent agent;
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(agent.log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(Startup, StopWithTellsTheLogAndStandardError) {
    StartedAgent agent;
    EXPECT_EXIT(exitsWith(stopWith(agent.started.log.Error, 1, "[MAIN] {} \n", Error("subscribe refused"))),
                ::testing::ExitedWithCode(1), "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[MAIN\\] subscribe refused \n$");
    EXPECT_NE(testsupport::readFile(agent.log()).find("[ERROR] "), std::string::npos);
    EXPECT_NE(testsupport::readFile(agent.log()).find(": [MAIN] subscribe refused \n"), std::string::npos);
}

// The one place a program ends: an exit's own text and status, a failure that nothing made an
// exit as a failed start-up, and none as an orderly end.
TEST(Startup, ExitsWithEndsAsTheErrorAsks) {
    struct Case {
        const char* name;
        Error error;
        int status;
        const char* stderrPattern;
    } cases[] = {
        {"exit with its text", Error::exit(3, "stopped: no broker\n"), 3, "^stopped: no broker\n$"},
        {"exit without text", Error::exit(0), 0, "^$"},
        {"plain failure", Error("no log directory"), 2, "^panic: no log directory\n$"},
        {"failure without text", Error(std::string()), 2, "^panic: \n$"},
        {"none", Error(), 0, "^$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(exitsWith(c.error), ::testing::ExitedWithCode(c.status), c.stderrPattern);
    }
}

TEST(Startup, LogFileModeDoesNotDependOnTheUmask) {
    for (const mode_t mask : {0000, 0022, 0077}) {
        const mode_t old = ::umask(mask);
        StartedAgent agent;
        ::umask(old);
        struct stat st {};
        ASSERT_EQ(::stat(agent.log().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << "umask " << std::oct << mask;
    }
}

TEST(Startup, LogPathThatIsNotAPlainFileIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& log, const std::filesystem::path& target)> plant;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"link to a file",
         [](auto& log, auto& target) {
             testsupport::writeFile(target, "root's file\n");
             std::filesystem::create_symlink(target, log);
         },
         ": is a symbolic link; a log file is never written through one"},
        {"dangling link", [](auto& log, auto& target) { std::filesystem::create_symlink(target, log); },
         ": is a symbolic link; a log file is never written through one"},
        // Opening a FIFO for writing would wait for a reader.
        {"fifo", [](auto& log, auto&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, ": not a regular file"},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        const auto log = dir.path / "edge-pulse.log", target = dir.path / "target";
        c.plant(log, target);
        const bool hadTarget = std::filesystem::exists(target);
        int fd = -1;
        const Error e = openLogFile(log.string(), fd);
        EXPECT_EQ(e.msg, "open " + log.string() + c.error) << c.what;
        EXPECT_EQ(fd, -1) << c.what;
        if (hadTarget)
            EXPECT_EQ(testsupport::readFile(target), "root's file\n") << c.what;
        else
            EXPECT_FALSE(std::filesystem::exists(target)) << c.what;
    }
}

TEST(Startup, SymbolicLinkAtTheLogPathEndsStartUp) {
    testsupport::TempDir root;
    std::filesystem::create_directory(root.path / "device.logs");
    const auto target = root.path / "elsewhere";
    std::filesystem::create_symlink(target, root.path / "device.logs" / "edge-test.log");
    ::setenv("OVRA_ROOT", root.path.c_str(), 1);
    char program[] = "edge-test";
    char* argv[] = {program, nullptr};
    // "panic: " before the reason is what journal watchers look for: kept (docs/compatibility.md).
    EXPECT_EXIT(exitsWith(startAgent(profile, 1, argv).error()), ::testing::ExitedWithCode(2),
                "^panic: open .*/device.logs/edge-test.log: is a symbolic link");
    ::unsetenv("OVRA_ROOT");
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(Startup, StopWithShowsValuesAsEveryLogLineDoes) {
    StartedAgent agent;
    const std::string forged = "refused\n[INFO] 2026/01/01 00:00:00 main.cpp:1: subscribed";
    EXPECT_EXIT(
        exitsWith(stopWith(agent.started.log.Error, 1, "[MAIN] {} {}\n", Error(forged), std::string(8192, 'p'))),
        ::testing::ExitedWithCode(1),
        R"(^[0-9/]{10} [0-9:]{8} \[MAIN\] refused\\n\[INFO\] 2026/01/01 00:00:00 main.cpp:1: subscribed p+\.\.\. \(8192 bytes, cut\))"
        "\n$");
    const std::string log = agent.logAfterStart();
    EXPECT_NE(log.find(R"(: [MAIN] refused\n[INFO] 2026/01/01 00:00:00 main.cpp:1: subscribed pppp)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("... (8192 bytes, cut)\n"), std::string::npos);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(Startup, RequestLoggersTakeTheirBudgetFromTheSetting) {
    for (const std::optional<std::string>& budget : {std::optional<std::string>("1"), std::optional<std::string>()}) {
        const testsupport::ScopedSettings env(testsupport::SettingsEnv{{settingLogRequestBudget, budget}});
        StartedAgent agent;
        const LogTrio requests = requestLoggers(agent.started);
        // 1 KiB holds two of these lines; the default holds them all.
        for (int i = 0; i < 3; ++i) requests.Info("[MQTT] Get command message: {}\n", std::string(400, 'r'));
        closeLog(agent.started);
        const std::string log = testsupport::readFile(agent.log());
        EXPECT_EQ(log.find("[MAIN] Log flood: 1 lines (") != std::string::npos, budget.has_value()) << log;
    }
}

// A bad budget ends the start as every bad setting does (exit status 2), with the line in the log
// too; no longer logged with the default used.
TEST(Startup, ABadSettingEndsTheStart) {
    for (const char* bad : {"0", "12x", "99999999999"}) {
        testsupport::TempDir root;
        std::filesystem::create_directory(root.path / "device.logs");
        const testsupport::ScopedSettings env(
            std::map<std::string, std::optional<std::string>>{{"OVRA_ROOT", root.path.string()}, {settingLogRequestBudget, bad}});
        char program[] = "edge-test";
        char* argv[] = {program, nullptr};
        const std::string text =
            fmt::format("setting OVRA_LOG_REQUEST_BUDGET_KIB {:?}: expected a whole number of KiB above 0", bad);
        Result<Started> started = startAgent(profile, 1, argv);
        ASSERT_FALSE(started) << bad;
        const Error e = std::move(started).takeError();
        EXPECT_TRUE(e.exits());
        EXPECT_EQ(e.msg, "panic: " + text + "\n");
        EXPECT_NE(testsupport::readFile(root.path / "device.logs/edge-test.log").find(": " + text), std::string::npos);
    }
}
}  // namespace
