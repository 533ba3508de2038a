#include <csignal>

#include <gtest/gtest.h>

#include "refusing_broker.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

void expectRoundTrip(CloudClient& from, CloudClient& to, const std::string& topic, const std::string& payload,
                     const Broker& broker) {
    from.publish(topic, payload);
    auto got = to.nextOn(topic, 5s);
    ASSERT_TRUE(got) << "nothing received on " << topic << "\n" << broker.log();
    EXPECT_EQ(got->topic, topic);
    EXPECT_EQ(got->payload, payload);
}

bool processGone(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

}  // namespace

TEST(SupportBroker, PasswordBrokerRelaysMessagesAndRefusesWrongCredentials) {
    Broker broker({.user = "edge", .password = "s3cret"});
    CloudClient sub(broker.url(), "edge", "s3cret");
    sub.subscribe("devices/+/status");
    CloudClient pub(broker.url(), "edge", "s3cret");
    expectRoundTrip(pub, sub, "devices/d1/status", "online", broker);

    EXPECT_THROW(CloudClient(broker.url(), "edge", "wrong"), std::runtime_error);
    EXPECT_THROW(CloudClient(broker.url()), std::runtime_error) << "anonymous access must be refused";
}

TEST(SupportBroker, TlsBrokerRequiresTrustedClientCertificateAndMatchingHostName) {
    TempDir dir;
    const Pki pki = makePki(dir.path / "pki");
    Broker broker({.tls = pki});

    CloudClient client(broker.url(), "", "", &pki);
    client.subscribe("tls/echo");
    expectRoundTrip(client, client, "tls/echo", "over tls", broker);

    Pki untrusted = pki;
    const Pki other = makePki(dir.path / "other");
    untrusted.clientCert = other.clientCert;
    untrusted.clientKey = other.clientKey;
    EXPECT_THROW(CloudClient(broker.url(), "", "", &untrusted), std::runtime_error);

    const std::string byAddress = "ssl://127.0.0.1:" + std::to_string(broker.port());
    EXPECT_THROW(CloudClient(byAddress, "", "", &pki), std::runtime_error)
        << "the server certificate must only be valid for localhost";
}

TEST(SupportBroker, ClientSurvivesBrokerRestartOnSamePort) {
    Broker broker;
    const int port = broker.port();
    CloudClient client(broker.url());
    client.subscribe("restart/#");

    broker.stop();
    EXPECT_FALSE(broker.running());
    broker.start();
    EXPECT_EQ(broker.port(), port);

    ASSERT_TRUE(client.waitReady(10s)) << broker.log();
    CloudClient fresh(broker.url());
    expectRoundTrip(fresh, client, "restart/after", "still here", broker);
}

TEST(SupportProcess, CapturesOutputExitStatusAndEnvironment) {
    auto p = Process::start("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(p.waitExit(5s), 3);
    EXPECT_FALSE(p.running());
    EXPECT_EQ(p.out(), "out\n");
    EXPECT_EQ(p.err(), "err\n");

    auto env = Process::start("/bin/sh", {"-c", "echo \"$EDGE_TEST_VAR|${HOME-unset}\""},
                              {{"EDGE_TEST_VAR", "from test"}, {"HOME", std::nullopt}});
    EXPECT_EQ(env.waitExit(5s), 0);
    EXPECT_EQ(env.out(), "from test|unset\n");
}

TEST(SupportProcess, ChildDoesNotInheritIgnoredSignals) {
    // Paho ignores SIGPIPE in the test process; children must start with default handling.
    auto* previous = std::signal(SIGPIPE, SIG_IGN);
    auto p = Process::start("/bin/grep", {"SigIgn", "/proc/self/status"});
    std::signal(SIGPIPE, previous);
    ASSERT_EQ(p.waitExit(5s), 0);
    // Standard signals only: glibc itself keeps its internal real-time signals ignored.
    // The mask has 64 bits, wider than unsigned long on 32-bit machines.
    const unsigned long long ignored = std::stoull(p.out().substr(p.out().find('\t') + 1), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0ULL) << p.out();
}

TEST(SupportProcess, SignalsAndKillsDescendantsOnDestruction) {
    auto term = Process::start("sleep", {"30"});
    EXPECT_TRUE(term.running());
    term.signal(SIGTERM);
    EXPECT_EQ(term.waitExit(5s), 128 + SIGTERM);

    pid_t grandchild = 0;
    {
        auto parent = Process::start("/bin/sh", {"-c", "sleep 30 & echo $!; wait"});
        ASSERT_TRUE(waitFor([&] { return parent.out().find('\n') != std::string::npos; }, 5s));
        grandchild = std::stoi(parent.out());
    }
    EXPECT_TRUE(waitFor([&] { return processGone(grandchild); }, 2s));
}

TEST(SupportRefusingBroker, RefusesByRuleRelaysToGrantedAndDropsClients) {
    RefusingBroker broker;
    broker.refuseWhen([](const SubscribeEvent& s) { return s.topic == "denied"; });
    CloudClient client(broker.url());
    EXPECT_THROW(client.subscribe("denied", 0), std::runtime_error);
    client.subscribe("granted/+", 0);
    EXPECT_EQ(broker.publish("granted/x", "hello"), 1);
    EXPECT_EQ(broker.publish("denied", "lost"), 0);
    auto got = client.next(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "hello");

    client.publish("answers/1", "reply", 1);
    auto answer = broker.nextPublished("answers/#", 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, "reply");

    // The client reconnects by itself: its second connection's subscriptions are the rule's too.
    broker.refuseWhen([](const SubscribeEvent& s) { return s.connection >= 2; });
    broker.dropClients();
    ASSERT_TRUE(broker.waitConnections(2, 5s));
    ASSERT_TRUE(waitFor([&] { return broker.subscriptions().back().event.connection == 2; }, 5s));
    EXPECT_TRUE(broker.subscriptions().back().refused);
}
