// A flood of requests against the real edge-commander: what it adds to the log stays within the
// request budget, and a command sent right after it is answered.

#include <signal.h>

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Broker;
using testsupport::CloudClient;
using testsupport::Process;

constexpr const char* user = testsupport::deviceUser;
constexpr const char* password = testsupport::devicePassword;
const std::string requestTopic = "ovracloud/P/A1/tavik/control/request";
const std::string responseTopic = "ovracloud/P/A1/tavik/control/response";

TEST(CommanderFlood, RequestsAddNoMoreThanTheBudgetToTheLog) {
    testsupport::SandboxDevice device;
    Broker broker{{user, password}};
    CloudClient cloud{broker.url(), user, password};
    cloud.subscribe(responseTopic);
    device.config(
        fmt::format(R"({{"assetcode": "A1", "projectcode": "P", "mqtturl": "127.0.0.1:{}"}})", broker.port()));

    constexpr std::size_t budgetKiB = 64;
    Process agent =
        Process::start(testsupport::binDir() / "edge-commander", {"-mqtt", "mosq", "-arch", "arm"},
                       device.agentEnv({{"OVRA_APP_DIR", (device.dir.path / "apps").string()},
                                        {"DOCKER_HOST", "unix://" + (device.dir.path / "no-engine.sock").string()},
                                        {"OVRA_LOG_REQUEST_BUDGET_KIB", std::to_string(budgetKiB)}}));
    ASSERT_TRUE(broker.waitSubscribed(requestTopic, 1, 10s)) << agent.err() << device.log("edge-commander");
    const std::size_t before = device.log("edge-commander").size();

    // 2,000 requests of 5 KB, each of which would log its payload (cut to 4 KiB) and an error.
    const std::string junk(5000, 'x');
    for (int i = 0; i < 2000; ++i) cloud.publish(requestTopic, fmt::format("{:04}{}", i, junk));
    cloud.publish(requestTopic,
                  R"({"cmdType":"bash","cmdInfo":{"cmd":"echo after"},"requestId":"r1","assetCode":"A1"})");
    const auto answer = cloud.nextOn(responseTopic, 60s);
    ASSERT_TRUE(answer) << "no answer after the flood\n" << agent.err();
    EXPECT_NE(answer->payload.find(R"("message":"after\n")"), std::string::npos) << answer->payload;
    EXPECT_NE(answer->payload.find(R"("requestId":"r1")"), std::string::npos) << answer->payload;

    agent.signal(SIGINT);
    ASSERT_EQ(agent.waitExit(10s), 0) << agent.err();
    const std::string log = device.log("edge-commander");
    // The budget, what it regains while the test runs, the exit's lines and the summaries.
    EXPECT_LT(log.size() - before, budgetKiB * 1024 + 4096);
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(R"(\[WARNING\] [0-9/]{10} [0-9:]{8} log\.cpp:\d+: \[MAIN\] Log flood: \d{3,} lines \(\d+ bytes\) )"
                   R"(of request handling left out since [0-9/]{10} [0-9:]{8}\n)")))
        << log.substr(before, 2000);
    // "[MAIN] Interrupt, exit." is what log tools match for a stop: kept (docs/compatibility.md).
    EXPECT_NE(log.find("[MAIN] Interrupt, exit."), std::string::npos);
}

}  // namespace
