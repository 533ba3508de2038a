#include "foundation/child.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <csignal>

TEST(Child, OutputStatusAndStartFailures) {
    struct Case {
        std::vector<std::string> argv;
        child::Capture capture;
        std::string output, error;
    } cases[] = {
        {{"sh", "-c", "echo out; echo err >&2"}, child::Capture::Stdout, "out\n", ""},
        {{"sh", "-c", "echo out; echo err >&2"}, child::Capture::Combined, "out\nerr\n", ""},
        // The error texts below ("exit status N", "fork/exec PATH: …") are what answers carry (docs/compatibility.md).
        {{"sh", "-c", "printf partial; exit 3"}, child::Capture::Stdout, "partial", "exit status 3"},
        {{"sh", "-c", "kill -KILL $$"}, child::Capture::Stdout, "", "signal: killed"},
        {{"sh", "-c", "kill -TERM $$"}, child::Capture::Stdout, "", "signal: terminated"},
        {{"no-such-program-here"},
         child::Capture::Stdout,
         "",
         "exec: \"no-such-program-here\": executable file not found in $PATH"},
        {{"/no/such/program"}, child::Capture::Stdout, "", "fork/exec /no/such/program: no such file or directory"},
        {{"sh", "-c", "read line; echo \"[$line]\""}, child::Capture::Stdout, "[]\n", ""},  // stdin is empty
    };
    for (const auto& c : cases) {
        std::string output = "stale";
        const Error err = child::run(c.argv, output, c.capture);
        EXPECT_EQ(output, c.output) << c.argv.back();
        EXPECT_EQ(err.msg, c.error) << c.argv.back();
        // Callers act on the code: only the signals of a stop read as interrupted.
        EXPECT_EQ(err.is(Error::Code::Interrupted), c.error == "signal: terminated") << c.argv.back();
    }
}

TEST(Child, ChildStartsWithDefaultSignalsEvenWhenTheAgentBlocksThem) {
    // The agents block SIGINT for their signal wait and ignore SIGPIPE; children must not inherit that.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);

    std::string output;
    const Error interrupted = child::run({"sh", "-c", "kill -INT $$; echo survived"}, output);
    const Error piped = child::run({"sh", "-c", "yes | head -n 1 >/dev/null; echo \"${PIPESTATUS:-done}\""}, output);

    std::signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(interrupted.msg, "signal: interrupt");
    EXPECT_TRUE(interrupted.is(Error::Code::Interrupted));
    EXPECT_FALSE(piped) << piped.msg;
}

TEST(Child, BackgroundProcessHoldingTheOutputDoesNotWedgeTheCaller) {
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    const Error err = child::run({"sh", "-c", "echo started; sleep 30 &"}, output);
    EXPECT_FALSE(err) << err.msg;
    EXPECT_EQ(output, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Child, CommandLineShowsTheResolvedProgram) {
    EXPECT_EQ(child::lookPath("sh").back(), 'h');
    EXPECT_EQ(child::lookPath("sh").front(), '/');
    EXPECT_EQ(child::commandLine({"sh", "-c", "a b"}), child::lookPath("sh") + " -c a b");
    EXPECT_EQ(child::commandLine({"no-such-program-here", "x"}), "no-such-program-here x");
    EXPECT_EQ(child::lookPath(""), "");
}

TEST(Child, SecretSettingsStayWithTheAgent) {
    ::setenv("OVRA_MQTT_USER", "ovra", 1);
    ::setenv("OVRA_MQTT_PASSWORD", "804619", 1);
    ::setenv("OVRA_APP_DIR", "/tmp/apps", 1);
    std::string output;
    const Error err = child::run({"env"}, output);
    ::unsetenv("OVRA_MQTT_USER");
    ::unsetenv("OVRA_MQTT_PASSWORD");
    ::unsetenv("OVRA_APP_DIR");
    EXPECT_FALSE(err) << err.msg;
    EXPECT_EQ(output.find("OVRA_MQTT"), std::string::npos) << output;
    EXPECT_EQ(output.find("804619"), std::string::npos);
    EXPECT_NE(output.find("OVRA_APP_DIR=/tmp/apps\n"), std::string::npos);  // other settings stay
}

TEST(Child, HugeOutputIsCutWithAMarkerAndTheChildStillEnds) {
    std::string output;
    // 3 MiB of 'y' lines, then an exit status: the child is drained to its end.
    const Error err = child::run({"sh", "-c", "head -c 3145728 /dev/zero | tr '\\0' y; exit 4"}, output,
                                 child::Capture::Combined);
    // "exit status N" is the error text answers carry: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(err.msg, "exit status 4");
    ASSERT_GT(output.size(), child::outputLimit);
    EXPECT_EQ(output.substr(0, child::outputLimit), std::string(child::outputLimit, 'y'));
    EXPECT_EQ(output.substr(child::outputLimit), "\n[output cut: 2097152 more bytes left out]\n");
}
