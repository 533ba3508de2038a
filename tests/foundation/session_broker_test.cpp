// The session against a real mosquitto: publishing rules, in-order delivery to the handler,
// subscriptions that survive the broker going away and coming back, the bounds on requests,
// and TLS material read once. Refused subscriptions against the tests' own refusing broker.

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/refusing_broker.hpp"
#include "foundation/session.hpp"
#include "session_support.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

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
    bool has(const std::string& p) {
        std::lock_guard l(m);
        return std::find(payloads.begin(), payloads.end(), p) != payloads.end();
    }
};

// Publishes payload on topic until the handler has seen it (the session may still be
// reconnecting and subscribing again).
template <class Publish>
bool deliveredOnceBack(Seen& seen, const std::string& payload, Publish publish) {
    return testsupport::waitFor(
        [&] {
            publish(payload);
            return testsupport::waitFor([&] { return seen.has(payload); }, 300ms);
        },
        20s);
}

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

// A request larger than OVRA_REQUEST_MAX_KIB is dropped with one line before it is queued or
// decoded; the queue's bound counts what each request holds, so many tiny requests are bounded
// as a few big ones are. The next request is delivered each time.
TEST(SessionBroker, RequestsBeyondTheirLimitsAreDroppedAndTheNextIsDelivered) {
    testsupport::Broker broker;
    testsupport::CloudClient cloud(broker.url());
    LogFile fx;
    ScopedSetting limit(settingRequestMaxKib, "1");
    Seen seen;
    std::atomic<bool> release{true};
    std::atomic<int> entered{0};
    Session session(profile, fx.log, QueueLimits{.bytes = 4000});
    session.onMessage([&](const std::string&, const std::string& payload) {
        ++entered;
        while (!release) std::this_thread::sleep_for(5ms);
        seen.add(payload);
    });
    session.open("mosq", brokerConfig(fmt::format("127.0.0.1:{}", broker.port())), {});
    ASSERT_FALSE(session.subscribe("req"));
    Driver driver(session);

    const std::string tooBig(1025, 'x'), largest(1024, 'y');
    cloud.publish("req", tooBig, 1);
    cloud.publish("req", largest, 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return seen.has(largest); }, 10s)) << fx.text();
    EXPECT_FALSE(seen.has(tooBig));
    EXPECT_NE(
        fx.text().find(
            ": [MQTT] Request on req dropped (1025 bytes): larger than the limit of 1 KiB (OVRA_REQUEST_MAX_KIB)\n"),
        std::string::npos)
        << fx.text();

    // One-byte requests: a hundred of them are 100 bytes of text but far more than 4000 held.
    release = false;
    const int before = entered;
    cloud.publish("req", "hold", 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return entered > before; }, 10s));
    for (int i = 0; i < 100; ++i) cloud.publish("req", "t", 1);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return fx.text().find("[MQTT] Request on req dropped (1 bytes): too many requests are waiting") !=
                   std::string::npos;
        },
        10s))
        << fx.text();
    release = true;
    EXPECT_TRUE(deliveredOnceBack(seen, "next", [&](const std::string& p) { cloud.publish("req", p, 1); }))
        << fx.text();
    session.close();
}

// Only the given roots are trusted, and the broker's certificate must name the host of the
// address; roots that cannot be read are a clear error before any connection.
TEST(SessionBroker, TlsTrustsOnlyTheGivenRootsAndChecksTheHostName) {
    testsupport::TempDir dir;
    const testsupport::Pki pki = testsupport::makePki(dir.path / "pki");
    const testsupport::Pki other = testsupport::makePki(dir.path / "other");
    testsupport::Broker broker({.tls = pki});
    const std::string byName = fmt::format("ssl://localhost:{}", broker.port());
    const std::string byAddress = fmt::format("ssl://127.0.0.1:{}", broker.port());
    struct Case {
        const char* name;
        std::string uri;
        fs::path ca;
        std::string error;  // a part of the error; empty: connects
    } cases[] = {
        {"the broker's own name and CA", byName, pki.caCert, ""},
        {"an address its certificate does not name", byAddress, pki.caCert, "certificate verify failed"},
        {"roots of another CA", byName, other.caCert, "certificate verify failed"},
        {"a CA file without certificates", byName, pki.caKey,
         "TLS settings: " + pki.caKey.string() + ": no certificate found"},
    };
    for (const Case& c : cases) {
        LogFile f;
        Link link(
            {.uris = {c.uri},
             .clientId = "tls-check",
             .tls = TlsFiles{c.ca.string(), pki.clientCert.string(), pki.clientKey.string()},
             .connectLimit = 10s},
            f.log, [](std::string_view, std::string_view) {}, [] {});
        const Error e = link.connect();
        if (c.error.empty()) {
            EXPECT_FALSE(e) << c.name << ": " << e.msg;
        } else {
            EXPECT_NE(e.msg.find(c.error), std::string::npos) << c.name << ": " << e.msg;
        }
        link.disconnect(250ms);
    }
}

// The TLS files are read once, when the session opens: after a project change has replaced or
// removed them, a broker restart still finds the session coming back with what it opened with.
TEST(SessionBroker, TlsSessionReconnectsWithTheMaterialItOpenedWith) {
    testsupport::TempDir dir;
    const testsupport::Pki pki = testsupport::makePki(dir.path / "pki");
    testsupport::Broker broker({.tls = pki});
    testsupport::CloudClient cloud(broker.url(), "", "", &pki);
    const CertPaths certs = deviceCertificates(dir.path, pki);
    ScopedSetting endpoint(settingAwsEndpoint, fmt::format("localhost:{}", broker.port()));
    LogFile fx;
    Seen seen;
    Session session(profile, fx.log);
    session.onMessage([&](const std::string&, const std::string& payload) { seen.add(payload); });
    session.open("aws", brokerConfig(""), certs);
    ASSERT_FALSE(session.subscribe("req"));
    Driver driver(session);

    fs::remove(certs.rootCa);
    testsupport::writeFile(certs.certificate, "replaced\n");
    fs::remove(certs.privateKey);
    broker.stop();
    broker.start();
    ASSERT_TRUE(cloud.waitReady(10s));
    EXPECT_TRUE(deliveredOnceBack(seen, "after", [&](const std::string& p) { cloud.publish("req", p); })) << fx.text();
    EXPECT_NE(fx.text().find(fmt::format("[MQTT] Connection to broker ssl://localhost:{} restored", broker.port())),
              std::string::npos)
        << fx.text();
    session.close();
}

// Asked to, the session connects again at once with new files, from any thread, whether or
// not another one runs the loop: files it cannot use leave the connection alone, a pair the
// broker refuses is the error, and the subscriptions are renewed on every new connection.
TEST(SessionBroker, TlsSessionReconnectsWithNewFilesWhenAsked) {
    testsupport::TempDir dir;
    const testsupport::Pki pki = testsupport::makePki(dir.path / "pki");
    const testsupport::Pki other = testsupport::makePki(dir.path / "other");
    testsupport::Broker broker({.tls = pki});
    testsupport::CloudClient cloud(broker.url(), "", "", &pki);
    const CertPaths certs = deviceCertificates(dir.path, pki);
    const CertPaths refused{certs.rootCa, other.clientKey.string(), other.clientCert.string()};
    const CertPaths missing{certs.rootCa, certs.privateKey + ".gone", certs.certificate};
    ScopedSetting endpoint(settingAwsEndpoint, fmt::format("localhost:{}", broker.port()));
    LogFile fx;
    Seen seen;
    Session session(profile, fx.log);
    session.onMessage([&](const std::string&, const std::string& payload) { seen.add(payload); });
    session.open("aws", brokerConfig(""), certs);
    ASSERT_FALSE(session.subscribe("req"));
    const auto connections = [&] {
        const std::string log = broker.log(), entry = " as fenwright-client-test-A ";
        int n = 0;
        for (auto at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1)) ++n;
        return n;
    };
    const auto publish = [&](const std::string& p) { cloud.publish("req", p); };

    // No thread runs the loop: the caller makes the change itself.
    EXPECT_FALSE(session.reconnectWith(certs));
    EXPECT_EQ(connections(), 2);
    Driver driver(session);
    EXPECT_TRUE(deliveredOnceBack(seen, "first", publish)) << fx.text();

    const Error unusable = session.reconnectWith(missing);
    EXPECT_NE(unusable.msg.find("TLS settings: open " + missing.privateKey), std::string::npos) << unusable.msg;
    EXPECT_EQ(connections(), 2);

    EXPECT_TRUE(session.reconnectWith(refused));
    EXPECT_FALSE(session.reconnectWith(certs));
    EXPECT_TRUE(deliveredOnceBack(seen, "back", publish)) << fx.text();
    EXPECT_EQ(connections(), 3);
    session.close();
}

// A subscription the broker refuses is an error. A renewal refused after a reconnection is
// logged and ends that connection; the session keeps coming back, with growing pauses, and
// takes requests again once the broker grants the subscription.
TEST(SessionBroker, RefusedSubscriptionsAreFailures) {
    testsupport::RefusingBroker broker;
    broker.refuseWhen([](const testsupport::SubscribeEvent& s) {
        return s.topic == "denied" || s.connection == 2 || s.connection == 3;
    });
    LogFile fx;
    Seen seen;
    Session session(profile, fx.log);
    session.onMessage([&](const std::string&, const std::string& payload) { seen.add(payload); });
    session.open("mosq", brokerConfig(fmt::format("127.0.0.1:{}", broker.port())), {});
    EXPECT_EQ(session.subscribe("denied").msg, "subscription to denied refused by the broker (return code 128)");
    ASSERT_FALSE(session.subscribe("req"));
    Driver driver(session);

    broker.dropClients();
    ASSERT_TRUE(broker.waitConnections(4, 20s)) << fx.text();
    EXPECT_TRUE(deliveredOnceBack(seen, "after", [&](const std::string& p) { broker.publish("req", p); })) << fx.text();
    const std::string refused = "subscription to req refused by the broker (return code 128)\n";
    const std::string log = fx.text();
    EXPECT_NE(log.find(": [MQTT] Subscribing to req again failed: " + refused), std::string::npos) << log;
    EXPECT_NE(
        log.find(fmt::format(": [MQTT] Connection to broker tcp://127.0.0.1:{} lost: {}", broker.port(), refused)),
        std::string::npos)
        << log;
    // The refused topic is not renewed: only "req" was asked for on the later connections.
    for (const auto& sub : broker.subscriptions()) {
        if (sub.event.connection > 1) {
            EXPECT_EQ(sub.event.topic, "req");
        }
    }
    session.close();
}

}  // namespace
