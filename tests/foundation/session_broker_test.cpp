// The session against a real mosquitto: publishing rules, in-order delivery to the handler,
// and subscriptions that survive the broker going away and coming back.

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session.hpp"
#include "session_support.hpp"
#include "support.hpp"

using namespace std::chrono_literals;

namespace {

using namespace sessiontest;

constexpr AgentProfile profile = profileWithClientId("fenwright-client-test-{}");

// What the handler saw, safe to read from the test thread.
struct Seen {
    std::mutex m;
    std::vector<std::string> payloads;
    void add(const std::string& p) {
        std::lock_guard l(m);
        payloads.push_back(p);
    }
    std::size_t size() {
        std::lock_guard l(m);
        return payloads.size();
    }
    std::vector<std::string> all() {
        std::lock_guard l(m);
        return payloads;
    }
};

TEST(SessionBroker, PublishesSortedAndEscapedAndSkipsUnencodable) {
    testsupport::Broker broker;
    testsupport::CloudClient cloud(broker.url());
    cloud.subscribe("t/#");
    LogFile fx;
    ConfigInfo config = brokerConfig(fmt::format(":{}", broker.port()));
    Session session(profile, fx.log);
    session.open("mosq", config, {});

    session.publish("t/1", json::Object{{"status", 200}, {"assetCode", "A"}, {"result", "a<b"}, {"requestId", "r"}});
    session.publish("t/2", json::Object{{"v", std::nan("")}});
    session.publish("t/3", json::Object{{"after", true}});

    auto first = cloud.next(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, R"({"assetCode":"A","requestId":"r","result":"a\u003cb","status":200})");
    auto next = cloud.next(5s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->topic, "t/3");
    EXPECT_NE(fx.text().find(": [MQTT] Unmarshal error: json: unsupported value: nan\n"), std::string::npos)
        << fx.text();
    session.close();
}

TEST(SessionBroker, DeliversInOrderOneAtATimeAndRenewsAfterReconnection) {
    testsupport::Broker broker;
    testsupport::CloudClient cloud(broker.url());
    LogFile fx;
    ConfigInfo config = brokerConfig(fmt::format("127.0.0.1:{}", broker.port()));

    Seen seen;
    std::atomic<int> running{0}, overlapped{0};
    Session session(profile, fx.log);
    session.onMessage([&](const std::string& topic, const std::string& payload) {
        if (running.fetch_add(1) != 0) overlapped++;
        EXPECT_EQ(topic, "req");
        std::this_thread::sleep_for(2ms);  // a handler that takes a while
        seen.add(payload);
        running--;
    });
    session.open("mosq", config, {});
    ASSERT_FALSE(session.subscribe("req"));
    Driver driver(session);

    for (int i = 0; i < 50; ++i) cloud.publish("req", std::to_string(i), 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return seen.size() == 50; }, 10s)) << seen.size();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen.all()[static_cast<std::size_t>(i)], std::to_string(i));
    EXPECT_EQ(overlapped, 0);

    broker.stop();
    broker.start();
    ASSERT_TRUE(cloud.waitReady(10s));
    // Requests keep arriving once the session has reconnected and subscribed again.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            cloud.publish("req", "after");
            return testsupport::waitFor([&] { return seen.size() > 50; }, 300ms);
        },
        20s))
        << fx.text();
    EXPECT_EQ(seen.all()[50], "after");

    // After unsubscribing nothing more arrives.
    ASSERT_FALSE(session.unsubscribe("req"));
    const std::size_t count = seen.size();
    cloud.publish("req", "ignored", 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seen.size(), count);

    const auto before = std::chrono::steady_clock::now();
    session.close();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST(SessionBroker, CloseReleasesAHandlerWaitingForTheBroker) {
    testsupport::Broker broker;
    testsupport::CloudClient cloud(broker.url());
    LogFile fx;
    ConfigInfo config = brokerConfig(fmt::format("127.0.0.1:{}", broker.port()));
    std::atomic<bool> entered{false}, frozen{false}, returned{false};
    Error waited;
    auto session = std::make_unique<Session>(profile, fx.log);
    session->onMessage([&](const std::string&, const std::string&) {
        entered = true;
        while (!frozen) std::this_thread::sleep_for(5ms);
        waited = session->subscribe("never-acknowledged");  // the broker cannot answer
        returned = true;
    });
    session->open("mosq", config, {});
    ASSERT_FALSE(session->subscribe("busy"));
    Driver driver(*session);
    cloud.publish("busy", "x", 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return entered.load(); }, 5s));
    broker.pause();
    frozen = true;
    std::this_thread::sleep_for(300ms);  // the handler is now waiting for the acknowledgement
    EXPECT_FALSE(returned);

    const auto before = std::chrono::steady_clock::now();
    session->close();  // would end the process if the handler could not finish
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_TRUE(returned);
    EXPECT_TRUE(waited);  // "the session is closing", or the failure of the abandoned request
    broker.resume();
}

}  // namespace
