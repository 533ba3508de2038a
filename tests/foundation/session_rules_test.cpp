// The session against a real mosquitto as the brokers fleets use hold it: a second client with
// the same id does not make the two take each other over in a storm, and each outage's failed
// attempts are logged once with their cause.

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/session.hpp"
#include "session_support.hpp"
#include "tests/support/support.hpp"

using namespace std::chrono_literals;

namespace {

using namespace sessiontest;

constexpr AgentProfile profile = profileWithClientId("fenwright-client-twin-{}");

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Two devices from one cloned image: the same asset code, so the same client id. Each takes the
// other's session over; the pauses between their attempts grow as in an outage.
TEST(SessionRules, TwoClientsWithOneIdDoNotStorm) {
    testsupport::Broker broker;
    const ConfigInfo config = brokerConfig(fmt::format(":{}", broker.port()));
    LogFile first, second;
    Session a(profile, first.log), b(profile, second.log);
    ASSERT_FALSE(a.open("mosq", config, {}));
    Driver driveA(a);
    ASSERT_FALSE(b.open("mosq", config, {}));
    Driver driveB(b);

    const std::string warning = "[MQTT] Connection to broker tcp://127.0.0.1:" + std::to_string(broker.port()) +
                                " dropped 0 s after it was made, 3 times in a row: another client may be connecting "
                                "with the id fenwright-client-twin-A\n";
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return first.text().find(warning) != std::string::npos || second.text().find(warning) != std::string::npos; },
        45s))
        << first.text() << "\n---\n" << second.text();
    // From then on the attempts fall in windows of 12 s and more: a couple each in the next 12 s,
    // where two sessions that start again from the shortest pause each time make a dozen or more.
    const std::size_t before = count(broker.log(), "as fenwright-client-twin-A");
    std::this_thread::sleep_for(12s);
    const std::size_t after = count(broker.log(), "as fenwright-client-twin-A");
    EXPECT_LE(after - before, 4u) << broker.log();
    // The warning is written once for a run of brief sessions.
    EXPECT_LE(count(first.text(), "times in a row"), 1u);
    EXPECT_LE(count(second.text(), "times in a row"), 1u);
}

// A session that lasted is lost as before: its first attempt comes within a second.
TEST(SessionRules, FailedAttemptsAreLoggedOncePerOutageWithTheirCause) {
    testsupport::Broker broker;
    const ConfigInfo config = brokerConfig(fmt::format(":{}", broker.port()));
    LogFile fx;
    Session session(profile, fx.log);
    ASSERT_FALSE(session.open("mosq", config, {}));
    Driver drive(session);
    const std::string address = "tcp://127.0.0.1:" + std::to_string(broker.port());
    const std::string failed = "[MQTT] Connection to broker " + address + " failed: Connection refused\n";
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE(outage);
        broker.stop();
        // Attempts in the first two windows (up to 3 s after the loss), logged once.
        ASSERT_TRUE(testsupport::waitFor([&] { return count(fx.text(), failed) == static_cast<std::size_t>(outage); },
                                         5s))
            << fx.text();
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(count(fx.text(), failed), static_cast<std::size_t>(outage)) << fx.text();
        broker.start();
        ASSERT_TRUE(testsupport::waitFor([&] { return count(fx.text(), "restored after") == static_cast<std::size_t>(outage); },
                                         20s))
            << fx.text();
        // Brief sessions aside, an outage starts again from the shortest pause.
        if (outage == 1) std::this_thread::sleep_for(10s);
    }
}

// AWS IoT Core throttles (drops) what passes 100 publishes a second on a connection: answers
// sent back to back wait their turn instead, and all of them arrive.
TEST(SessionRules, PublishesToAwsIoTCoreAreKeptToItsRate) {
    testsupport::TempDir dir;
    const testsupport::Pki pki = testsupport::makePki(dir.path / "pki");
    testsupport::Broker broker({.tls = pki});
    testsupport::CloudClient cloud(broker.url(), "", "", &pki);
    cloud.subscribe("t/#");
    const CertPaths certs = deviceCertificates(dir.path, pki);
    ScopedSetting endpoint(settingAwsEndpoint, fmt::format("localhost:{}", broker.port()));
    LogFile fx;
    Session session(profile, fx.log);
    ASSERT_FALSE(session.open("aws", brokerConfig(""), certs)) << fx.text();
    Driver drive(session);

    constexpr int sent = 250;
    const auto start = std::chrono::steady_clock::now();
    // From a thread of its own, as the handler of requests publishes its answers.
    std::thread([&] {
        for (int i = 0; i < sent; ++i) EXPECT_TRUE(session.publish("t/a", json::Object{{"n", i}}));
    }).join();
    const auto took = std::chrono::steady_clock::now() - start;
    // 100 at once, 100 a second later, the last 50 a second after that.
    EXPECT_GE(took, 2s);
    for (int i = 0; i < sent; ++i) {
        const auto msg = cloud.next(5s);
        ASSERT_TRUE(msg) << i;
        EXPECT_EQ(msg->payload, fmt::format(R"({{"n":{}}})", i));
    }
}

}  // namespace
