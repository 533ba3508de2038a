#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "error.hpp"
#include "startup.hpp"
#include "support.hpp"

namespace {

constexpr AgentProfile profile{"edge-test", "edge-test.log", archHelpLinux, "[TEST]", false, 0, "", "", "", "", "", "",
                               false};

// A started agent whose root is a temporary directory with a log directory.
struct StartedAgent {
    testsupport::TempDir root;
    Started started;

    StartedAgent() {
        std::filesystem::create_directory(root.path / "device.logs");
        ::setenv("OVRA_ROOT", root.path.c_str(), 1);
        char program[] = "edge-test";
        char* argv[] = {program, nullptr};
        started = startAgent(profile, 1, argv);
        ::unsetenv("OVRA_ROOT");
    }
    ~StartedAgent() { closeLog(started); }
    std::filesystem::path log() const { return root.path / "device.logs" / "edge-test.log"; }
};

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
    EXPECT_EXIT(stopWith(agent.started.log.Error, 1, "[MAIN] {} \n", Error("subscribe refused")),
                ::testing::ExitedWithCode(1), "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[MAIN\\] subscribe refused \n$");
    EXPECT_NE(testsupport::readFile(agent.log()).find("[ERROR] "), std::string::npos);
    EXPECT_NE(testsupport::readFile(agent.log()).find(": [MAIN] subscribe refused \n"), std::string::npos);
}

}  // namespace
