// edge-commander's start from the outside, against the tests' own refusing broker: a refused
// subscription stops it as any failed subscription does, and the request size setting is
// checked before it connects.

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/refusing_broker.hpp"
#include "tests/support/support.hpp"

using namespace std::chrono_literals;
using testsupport::Process;

namespace {

const std::string requestTopic = "ovracloud/P/A1/tavik/control/request";

struct Device : testsupport::SandboxDevice {
    testsupport::RefusingBroker broker;

    Device() {
        config(fmt::format(R"({{"assetcode": "A1", "projectcode": "P", "mqtturl": "127.0.0.1:{}", )"
                           R"("devicetype": "edge", "reboot": "completed", "requestid": ""}})",
                           broker.port()));
    }
    Process start(std::map<std::string, std::optional<std::string>> env = {}) const {
        env.emplace("OVRA_APP_DIR", (dir.path / "apps").string());
        return Process::start(testsupport::binDir() / "edge-commander", {"-mqtt", "mosq", "-arch", "arm"},
                              agentEnv(std::move(env)));
    }
};

TEST(CommanderSubscription, RefusedAtStartEndsWithStatusOne) {
    Device device;
    device.broker.refuseAll();
    Process agent = device.start();
    EXPECT_EQ(agent.waitExit(20s), 1) << agent.err();
    const std::string line =
        fmt::format("[MAIN] subscription to {} refused by the broker (return code 128) \n", requestTopic);
    EXPECT_NE(device.log("edge-commander").find(": " + line), std::string::npos) << device.log("edge-commander");
    EXPECT_NE(agent.err().find(line), std::string::npos) << agent.err();
}

// The limits of deployments, engine calls, the configuration lock and the log are read with the
// other settings at start: a bad one stops the agent before it connects, naming it, where it once
// failed only the command that read it (or, for the log budget, was logged and the default used).
TEST(CommanderSubscription, ABadLimitSettingStopsTheStart) {
    const struct {
        const char* name;
        const char* value;
        const char* expected;
    } cases[] = {
        {"OVRA_DEPLOY_MAX_MIB", "lots", "expected a whole number above 0"},
        {"OVRA_DEPLOY_TIMEOUT", "0", "expected a whole number above 0"},
        {"OVRA_DEPLOY_MAX_UNPACKED_MIB", "-1", "expected a whole number above 0"},
        {"OVRA_DOCKER_TIMEOUT", "soon", "expected a whole number of seconds above 0"},
        {"OVRA_CONFIG_LOCK_TIMEOUT", "3601", "expected a whole number of seconds from 1 to 3600"},
        {"OVRA_LOG_REQUEST_BUDGET_KIB", "12x", "expected a whole number of KiB above 0"},
    };
    for (const auto& c : cases) {
        Device device;
        Process agent = device.start({{c.name, c.value}});
        EXPECT_EQ(agent.waitExit(10s), 2) << c.name;
        const std::string line = fmt::format("setting {} \"{}\": {}", c.name, c.value, c.expected);
        EXPECT_NE(agent.err().find("panic: " + line + "\n"), std::string::npos) << agent.err();
        EXPECT_NE(device.log("edge-commander").find(": " + line), std::string::npos) << device.log("edge-commander");
        EXPECT_EQ(device.broker.connections(), 0u) << c.name;
    }
}

TEST(CommanderSubscription, RequestSizeSettingIsAWholeNumberOfKiBAboveZero) {
    for (const char* bad : {"0", "-1", "1.5", "64k", " 8", "99999999999999999999999"}) {
        Device device;
        Process agent = device.start({{"OVRA_REQUEST_MAX_KIB", bad}});
        EXPECT_EQ(agent.waitExit(10s), 2) << bad;
        // "panic: " before the reason is what journal watchers look for: kept (docs/compatibility.md).
        EXPECT_NE(agent.err().find(fmt::format(
                      "panic: setting OVRA_REQUEST_MAX_KIB \"{}\": expected a whole number of KiB above 0", bad)),
                  std::string::npos)
            << agent.err();
        EXPECT_EQ(device.broker.connections(), 0u) << bad;
    }
    // A good value bounds the requests taken: a larger one is dropped with one line, unanswered,
    // and the next is answered.
    Device device;
    Process agent = device.start({{"OVRA_REQUEST_MAX_KIB", "4"}});
    ASSERT_TRUE(device.broker.waitSubscriptions(1, 10s)) << agent.err() << device.log("edge-commander");
    EXPECT_EQ(device.broker.subscriptions().front().event.topic, requestTopic);
    const auto request = [](const std::string& id, std::size_t padding) {
        return fmt::format(R"({{"cmdType":"bash","cmdInfo":{{"cmd":"echo {}","pad":"{}"}},"requestId":"{}"}})", id,
                           std::string(padding, 'p'), id);
    };
    const std::string big = request("big", 4096);
    device.broker.publish(requestTopic, big);
    device.broker.publish(requestTopic, request("small", 0));
    const auto answer = device.broker.nextPublished("ovracloud/P/A1/tavik/control/response", 10s);
    ASSERT_TRUE(answer) << device.log("edge-commander");
    EXPECT_NE(answer->payload.find(R"("requestId":"small")"), std::string::npos) << answer->payload;
    EXPECT_NE(device.log("edge-commander")
                  .find(fmt::format(": [MQTT] Request on {} dropped ({} bytes): larger than the limit of 4 KiB "
                                    "(OVRA_REQUEST_MAX_KIB)\n",
                                    requestTopic, big.size())),
              std::string::npos)
        << device.log("edge-commander");
    agent.signal(SIGINT);
    EXPECT_EQ(agent.waitExit(5s), 0) << agent.err();
}

}  // namespace
