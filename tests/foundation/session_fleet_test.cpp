// What a fleet needs of the connection: broker lists, errors that name the broker, reconnection
// spread out in time and logged once per event, a bounded request queue, the TLS handshake
// naming the endpoint it verifies, and name lookups that neither hold the agent nor its stop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "foundation/link.hpp"
#include "tests/support/refusing_broker.hpp"
#include "foundation/session.hpp"
#include "session_support.hpp"
#include "tests/support/support.hpp"

using namespace std::chrono_literals;

namespace {

using namespace sessiontest;

constexpr AgentProfile profile = profileWithClientId("");

TEST(BrokerList, SplitsTrimsAndCompletesEachAddress) {
    EXPECT_EQ(brokerUris("a:1"), std::vector<std::string>{"tcp://a:1"});
    EXPECT_EQ(brokerUris(" a:1 , ssl://b:2,,:3"),
              (std::vector<std::string>{"tcp://a:1", "ssl://b:2", "tcp://127.0.0.1:3"}));
    EXPECT_TRUE(brokerUris("").empty());

    ASSERT_TRUE(parseBrokerAddress("ssl://[::1]:8883"));
    EXPECT_EQ(parseBrokerAddress("ssl://[::1]:8883")->host, "::1");
    EXPECT_TRUE(parseBrokerAddress("ssl://[::1]:8883")->tls);
    EXPECT_EQ(parseBrokerAddress("tcp://h:1883")->port, 1883);
    for (const char* bad : {"h:1883", "http://h:1", "tcp://h", "tcp://h:", "tcp://h:0", "tcp://h:70000", "tcp://:1"}) {
        EXPECT_FALSE(parseBrokerAddress(bad)) << bad;
    }
}

TEST(Reconnection, PausesKeepTheirPlaceInWindowsGrowingToTenMinutes) {
    std::mt19937_64 random(7);
    // The first attempt after a loss: anywhere in the first second.
    std::chrono::milliseconds lo = 1s, hi = 0ms;
    for (int i = 0; i < 200; ++i) {
        const auto p = reconnectPause(0, 0ms, random);
        lo = std::min(lo, p);
        hi = std::max(hi, p);
    }
    EXPECT_GE(lo, 0ms);
    EXPECT_LT(hi, 1s);
    EXPECT_LT(lo, 100ms);
    EXPECT_GT(hi, 900ms);

    // Each later one: the next window (0-1 s, 1-3 s, 3-15 s, 15-27 s, 27-40.5 s ... at most
    // 10 minutes long), at the same relative place as the attempt just made in its own. An
    // attempt that ended in the window after its own takes its place from that window's start.
    struct Case {
        unsigned attempt;
        std::chrono::milliseconds sinceLoss, pause;
    };
    for (const Case c : {Case{1, 0ms, 1s}, Case{1, 500ms, 1500ms}, Case{2, 2s, 7s}, Case{3, 8s, 12s},
                         Case{3, 14999ms, 12s}, Case{4, 18s, 12375ms}, Case{1, 1050ms, 50ms}, Case{2, 3100ms, 500ms},
                         // attempts counted on through refusals, or one that took long: from the
                         // window that holds the moment
                         Case{9, 500ms, 1500ms}, Case{2, 18s, 12375ms}, Case{3, 24h, 10min}}) {
        EXPECT_EQ(reconnectPause(c.attempt, c.sinceLoss, random), c.pause)
            << c.attempt << " at " << c.sinceLoss.count();
    }
    for (std::chrono::milliseconds at = 0ms; at < 2h; at += 997ms) {
        const auto p = reconnectPause(5, at, random);
        ASSERT_GT(p, 0ms) << at.count();
        ASSERT_LE(p, 10min) << at.count();
    }
}

// Many sessions lose the broker at once and try again by their pauses until it returns (each
// failed attempt taking no time, or 50 ms on a busy host). Once the first retries are past, the
// returns are spread evenly: no wall-clock second since the loss holds more than about a twelfth
// of the sessions (the fleet benchmark asserts 15 % for its 640), and none waits longer than
// max(16 s, the outage) after the broker is back.
TEST(Reconnection, ReturnsAreSpreadAndWithinTheOutagesOwnLength) {
    std::mt19937_64 random(11);
    struct Outage {
        std::chrono::milliseconds length;
        double share;  // the busiest second's share at most, or 0 for a herd by design
    };
    for (const auto attemptTakes : {0ms, 50ms}) {
        for (const Outage o : {Outage{1s, 0}, Outage{2500ms, 0}, Outage{3500ms, 0.095}, Outage{5s, 0.095},
                               Outage{5700ms, 0.095}, Outage{15s, 0.095}, Outage{23s, 0.095}, Outage{30s, 0.085},
                               Outage{2min, 0.03}, Outage{30min, 0.01}}) {
            const auto label = fmt::format("{} ms outage, attempts taking {} ms", o.length.count(), attemptTakes.count());
            // A large draw for the schedule's share, and one of the benchmark's size.
            for (const int sessions : {20000, 640}) {
                std::map<long long, int> perSecond;
                std::chrono::milliseconds latest = 0ms;
                for (int session = 0; session < sessions; ++session) {
                    std::chrono::milliseconds t = reconnectPause(0, 0ms, random);
                    for (unsigned attempt = 1; t < o.length; ++attempt) {
                        t += attemptTakes;
                        t += reconnectPause(attempt, t, random);
                    }
                    latest = std::max(latest, t - o.length);
                    ++perSecond[std::chrono::duration_cast<std::chrono::seconds>(t).count()];
                }
                EXPECT_LE(latest, std::max<std::chrono::milliseconds>(16s, o.length)) << label;
                if (o.share == 0) continue;
                int busiest = 0;
                for (const auto& [second, n] : perSecond) busiest = std::max(busiest, n);
                EXPECT_LE(busiest, (sessions == 640 ? 0.15 : o.share) * sessions) << label << ", " << sessions;
            }
        }
    }
}

TEST(FirstConnection, FailureNamesEveryAddressTried) {
    LogFile f;
    const int closed1 = testsupport::freePort(), closed2 = testsupport::freePort();
    const std::string a = fmt::format("tcp://127.0.0.1:{}", closed1), b = fmt::format("tcp://127.0.0.1:{}", closed2);
    Link link(
        {.uris = {a, b}}, f.log, [](std::string_view, std::string_view) {}, [] {});
    const Error e = link.connect();
    EXPECT_EQ(e.msg, fmt::format("{}: Connection refused; {}: Connection refused", a, b));

    Link none(
        {}, f.log, [](std::string_view, std::string_view) {}, [] {});
    EXPECT_EQ(none.connect().msg, "no servers defined to connect to");
}

// The first address refuses, the second serves; after the broker restarts the session comes
// back through the list, logging the loss and the return once each.
TEST(BrokerList, SecondAddressServesAndOutagesAreLoggedOnce) {
    testsupport::Broker broker;
    testsupport::CloudClient cloud(broker.url());
    cloud.subscribe("t/#", 0);
    LogFile f;
    const std::string refusing = fmt::format("127.0.0.1:{}", testsupport::freePort());
    const std::string serving = fmt::format("127.0.0.1:{}", broker.port());
    Session session(profile, f.log);
    session.open("mosq", brokerConfig(refusing + "," + serving), {});
    session.publish("t/1", json::Object{{"n", 1}});
    auto msg = cloud.next(5s);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->payload, R"({"n":1})");

    broker.stop();
    broker.start();
    ASSERT_TRUE(cloud.waitReady(10s));
    const std::string lost = fmt::format("[MQTT] Connection to broker tcp://{} lost: ", serving);
    const std::string restored = fmt::format("[MQTT] Connection to broker tcp://{} restored", serving);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            session.wait(50ms);
            return f.text().find(restored) != std::string::npos;
        },
        20s))
        << f.text();
    session.publish("t/2", json::Object{{"n", 2}});
    msg = cloud.next(5s);
    ASSERT_TRUE(msg) << f.text();
    EXPECT_EQ(msg->payload, R"({"n":2})");

    const std::string log = f.text();
    const auto count = [&](const std::string& s) {
        std::size_t n = 0;
        for (auto at = log.find(s); at != std::string::npos; at = log.find(s, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(lost), 1u) << log;
    EXPECT_EQ(count(restored), 1u) << log;
    EXPECT_NE(log.find("[INFO] "), std::string::npos);
    session.close();
}

// A loopback listener whose accept queue is full and never served: the SYNs of further
// connections are dropped, as by a firewall in front of a node that is down.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
        socklen_t len = sizeof addr_;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
        ::listen(fd_, 0);
        // A backlog of 0 still holds one connection: fill it, and keep a second knocking.
        for (int& c : fillers_) {
            c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)::connect(c, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
        }
    }
    ~SilentListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    int port() const { return ntohs(addr_.sin_port); }

private:
    int fd_ = -1;
    sockaddr_in addr_{};
    int fillers_[2] = {-1, -1};
};

// An address that never completes the TCP handshake costs one connect limit, whether plain or
// TLS, alone or ahead of a serving broker, instead of holding the loop for the kernel's minutes.
TEST(BrokerList, AnAddressThatNeverAnswersCostsOneConnectLimit) {
    testsupport::Broker broker;
    SilentListener silent;
    LogFile f;
    const auto connectTimed = [&](std::vector<std::string> uris, bool* connected = nullptr) {
        Link link(
            {.uris = std::move(uris), .connectLimit = 1500ms}, f.log, [](std::string_view, std::string_view) {}, [] {});
        const auto before = std::chrono::steady_clock::now();
        const Error e = link.connect();
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_GE(took, 1500ms);
        EXPECT_LT(took, 10s);  // the kernel alone would give up after about two minutes
        if (connected) *connected = link.connected();
        return e;
    };
    for (const char* scheme : {"tcp", "ssl"}) {
        const std::string address = fmt::format("{}://127.0.0.1:{}", scheme, silent.port());
        EXPECT_EQ(connectTimed({address}).msg, address + ": no answer from the broker within 1.5 s");
    }
    bool connected = false;
    EXPECT_FALSE(connectTimed({fmt::format("tcp://127.0.0.1:{}", silent.port()), broker.url()}, &connected));
    EXPECT_TRUE(connected);
}

// A broker frozen with the connection up answers no ping: the loss is logged once the ping
// timeout has passed, not a whole keep-alive later, and after the broker thaws the connection
// comes back with its subscription.
TEST(KeepAlive, AnUnansweredPingEndsTheConnectionAndItComesBack) {
    testsupport::Broker broker;
    testsupport::CloudClient cloud(broker.url());
    LogFile f;
    std::mutex m;
    std::vector<std::string> seen;
    Link* self = nullptr;
    Link link(
        {.uris = {broker.url()}, .keepAlive = 5s, .pingTimeout = 1s}, f.log,
        [&](std::string_view, std::string_view payload) {
            std::lock_guard l(m);
            seen.emplace_back(payload);
        },
        [&] { self->subscribeLater("req"); });
    self = &link;
    ASSERT_FALSE(link.connect());
    ASSERT_FALSE(link.subscribe("req", 5s));
    std::jthread loop([&](std::stop_token stop) {
        while (!stop.stop_requested()) link.run(std::chrono::steady_clock::now() + 50ms);
    });
    const auto received = [&](const std::string& payload) {
        std::lock_guard l(m);
        return std::find(seen.begin(), seen.end(), payload) != seen.end();
    };

    broker.pause();
    const auto frozen = std::chrono::steady_clock::now();
    const std::string lost =
        fmt::format("[MQTT] Connection to broker {} lost: no answer to a ping within 1 s\n", broker.url());
    ASSERT_TRUE(testsupport::waitFor([&] { return f.text().find(lost) != std::string::npos; }, 15s)) << f.text();
    // The ping goes out after 5 s without traffic; the library alone would wait 5 s more.
    EXPECT_LT(std::chrono::steady_clock::now() - frozen, 9s) << f.text();

    broker.resume();
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            cloud.publish("req", "after");
            return testsupport::waitFor([&] { return received("after"); }, 300ms);
        },
        20s))
        << f.text();
    EXPECT_NE(f.text().find(fmt::format("[MQTT] Connection to broker {} restored", broker.url())), std::string::npos);
    loop = {};
    link.disconnect(250ms);
}

// Many sessions against one broker restart: each comes back, within the bound of the first
// pauses, at its own moment.
TEST(Reconnection, SpreadsSessionsOverTime) {
    testsupport::Broker broker;
    LogFile f;
    constexpr int sessions = 12;
    std::vector<std::unique_ptr<Session>> all;
    for (int i = 0; i < sessions; ++i) {
        all.push_back(std::make_unique<Session>(profile, f.log));
        all.back()->open("mosq", brokerConfig(fmt::format(":{}", broker.port())), {});
    }
    std::vector<std::unique_ptr<Driver>> drivers;
    for (auto& s : all) drivers.push_back(std::make_unique<Driver>(*s));

    broker.kill();
    std::this_thread::sleep_for(100ms);  // every session has seen the loss
    broker.start();
    const auto restarted = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::duration> back(sessions, std::chrono::steady_clock::duration::max());
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            // Each session's return, as the broker logs its new connection, is seen here by publishing.
            const std::string log = f.text();
            std::size_t n = 0;
            for (auto at = log.find(" restored "); at != std::string::npos; at = log.find(" restored ", at + 1)) ++n;
            for (std::size_t i = 0; i < n && i < back.size(); ++i) {
                if (back[i] == std::chrono::steady_clock::duration::max()) {
                    back[i] = std::chrono::steady_clock::now() - restarted;
                }
            }
            return n == static_cast<std::size_t>(sessions);
        },
        30s))
        << f.text();
    const auto [first, last] = std::minmax_element(back.begin(), back.end());
    // The first two pauses are at most 1 s and 2 s, the connection itself quick on loopback.
    EXPECT_LT(*last, 6s);
    EXPECT_GT(*last - *first, 100ms) << "all sessions came back together";
    drivers.clear();
    for (auto& s : all) s->close();
}

// A handler busy with a long request while the broker goes away and comes back: its answer
// is delivered after the return, and requests keep arriving (the subscription was renewed).
TEST(Reconnection, LongRequestDuringAnOutageIsAnsweredAndRequestsGoOn) {
    testsupport::Broker broker;
    testsupport::CloudClient cloud(broker.url());
    cloud.subscribe("resp", 0);
    LogFile f;
    std::atomic<bool> entered{false}, release{false};
    Session session(profile, f.log);
    session.onMessage([&](const std::string&, const std::string& payload) {
        if (payload == "long") {
            entered = true;
            while (!release) std::this_thread::sleep_for(10ms);
        }
        session.publish("resp", json::Object{{"answer", payload}});
    });
    session.open("mosq", brokerConfig(fmt::format(":{}", broker.port())), {});
    ASSERT_FALSE(session.subscribe("req"));
    Driver driver(session);

    cloud.publish("req", "long", 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return entered.load(); }, 5s));
    broker.kill();
    broker.start();
    ASSERT_TRUE(cloud.waitReady(10s));
    ASSERT_TRUE(testsupport::waitFor([&] { return f.text().find(" restored ") != std::string::npos; }, 20s))
        << f.text();
    release = true;
    auto msg = cloud.next(5s);
    ASSERT_TRUE(msg) << f.text();
    EXPECT_EQ(msg->payload, R"({"answer":"long"})");

    cloud.publish("req", "next", 1);
    msg = cloud.next(5s);
    ASSERT_TRUE(msg) << f.text();
    EXPECT_EQ(msg->payload, R"({"answer":"next"})");
    session.close();
}

// Requests beyond the queue's bound are dropped with one line each; the agent goes on.
TEST(RequestQueue, DropsBeyondItsBoundAndAnswersTheNext) {
    testsupport::Broker broker;
    testsupport::CloudClient cloud(broker.url());
    cloud.subscribe("resp", 0);
    LogFile f;
    std::atomic<bool> release{false};
    std::atomic<int> handled{0}, entered{0};
    Session session(profile, f.log, QueueLimits{.bytes = 1000, .count = 100});
    session.onMessage([&](const std::string&, const std::string& payload) {
        ++entered;
        while (!release) std::this_thread::sleep_for(10ms);
        ++handled;
        session.publish("resp", json::Object{{"size", static_cast<std::int64_t>(payload.size())}});
    });
    session.open("mosq", brokerConfig(fmt::format(":{}", broker.port())), {});
    ASSERT_FALSE(session.subscribe("req"));
    Driver driver(session);

    // The first is taken by the handler, two more fit in 1000 bytes, the fourth does not.
    const std::string big(400, 'x');
    // The handler must hold the first before the others arrive, however slow the machine.
    cloud.publish("req", big, 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return entered == 1; }, 10s));
    for (int i = 0; i < 3; ++i) cloud.publish("req", big, 1);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return f.text().find("[MQTT] Request on req dropped (400 bytes)") != std::string::npos; }, 5s))
        << f.text();
    release = true;
    ASSERT_TRUE(testsupport::waitFor([&] { return handled == 3; }, 5s)) << handled;
    cloud.publish("req", "small", 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return handled == 4; }, 5s)) << handled;
    int answers = 0;
    while (cloud.next(2s)) ++answers;
    EXPECT_EQ(answers, 4);
    session.close();
}

// A TLS listener that records the server name the client asks for, then drops the connection.
// With a full accept queue at first, the client's first SYN is dropped and its TCP connect
// completes only with the SYN sent again a second later, after the handshake began.
class NameRecorder {
public:
    explicit NameRecorder(const testsupport::Pki& pki, bool queueFullAtFirst = false) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, pki.serverCert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, pki.serverKey.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_tlsext_servername_callback(ctx_, onName);
        SSL_CTX_set_tlsext_servername_arg(ctx_, this);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, queueFullAtFirst ? 0 : 1);
        if (queueFullAtFirst) {
            filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
            ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        thread_ = std::thread([this] { serveOne(); });
    }
    ~NameRecorder() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        if (filler_ >= 0) ::close(filler_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    std::string name() {
        std::lock_guard l(m_);
        return name_;
    }

private:
    static int onName(SSL* ssl, int*, void* self) {
        auto* r = static_cast<NameRecorder*>(self);
        const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard l(r->m_);
        r->name_ = n ? n : "";
        return SSL_TLSEXT_ERR_OK;
    }
    void serveOne() {
        if (filler_ >= 0) {
            std::this_thread::sleep_for(200ms);
            ::close(::accept(fd_, nullptr, nullptr));
        }
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        (void)SSL_accept(ssl);
        SSL_free(ssl);
        ::close(c);
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int filler_ = -1;
    int port_ = 0;
    std::mutex m_;
    std::string name_;
    std::thread thread_;
};

// Also when the handshake has to wait for the TCP connect to complete. The library is handed the
// address found for a host name, and the handshake still names the host as written.
TEST(AwsHandshake, NamesTheEndpointHost) {
    testsupport::TempDir dir;
    const testsupport::Pki pki = testsupport::makePki(dir.path);
    for (const char* host : {"localhost", "127.0.0.1"}) {
        for (bool queueFullAtFirst : {false, true}) {
            NameRecorder server(pki, queueFullAtFirst);
            LogFile f;
            const std::string address = fmt::format("ssl://{}:{}", host, server.port());
            Link link(
                {.uris = {address},
                 .clientId = "sni-test",
                 .tls = TlsFiles{pki.caCert.string(), pki.clientCert.string(), pki.clientKey.string()},
                 .connectLimit = 10s},
                f.log, [](std::string_view, std::string_view) {}, [] {});
            const Error e = link.connect();  // the recorder speaks no MQTT
            EXPECT_TRUE(e);
            EXPECT_NE(e.msg.find(address + ": "), std::string::npos) << e.msg;
            EXPECT_EQ(e.msg.find("no answer"), std::string::npos) << e.msg;
            EXPECT_EQ(server.name(), host) << queueFullAtFirst;
        }
    }
}

TEST(ResolveTimeoutSetting, WholeSecondsFromOneToSixty) {
    struct Case {
        const char* text;
        std::optional<std::chrono::seconds> limit;  // none: refused
    };
    for (const Case c : {Case{"", 5s}, Case{"1", 1s}, Case{"60", 60s}, Case{"0", {}}, Case{"61", {}},
                         Case{"-1", {}}, Case{"5s", {}}, Case{" 5", {}}, Case{"2.5", {}}}) {
        ScopedSetting set(settingMqttResolveTimeout, c.text);
        std::chrono::seconds limit{};
        const Error e = resolveLimitSetting(limit);
        if (c.limit) {
            EXPECT_FALSE(e) << c.text << ": " << e.msg;
            EXPECT_EQ(limit, *c.limit) << c.text;
        } else {
            EXPECT_EQ(e.msg, fmt::format("setting OVRA_MQTT_RESOLVE_TIMEOUT \"{}\": expected a whole number of "
                                         "seconds from 1 to 60",
                                         c.text));
        }
    }
}

// A name server on a loopback address of its own that reads every query and answers none, as
// one behind a dead link: each lookup costs the resolver its whole timeout (10 s by default).
class DroppingNameServer {
public:
    DroppingNameServer() {
        std::random_device random;
        for (int tries = 0; tries < 20 && fd_ < 0; ++tries) {
            address_ = fmt::format("127.{}.{}.{}", 100 + random() % 100, random() % 250, 1 + random() % 250);
            fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
            ::close(fd_);
            fd_ = -1;
        }
        thread_ = std::thread([this] { readQueries(); });
    }
    ~DroppingNameServer() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool listening() const { return fd_ >= 0; }
    std::string resolvConf() const { return fmt::format("nameserver {}\n", address_); }
    // Whether a query naming label has arrived.
    bool asked(std::string_view label) {
        std::lock_guard lock(m_);
        return queries_.find(label) != std::string::npos;
    }

private:
    void readQueries() {
        char buffer[1500];
        while (!stop_ && fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            std::lock_guard lock(m_);
            if (n > 0) queries_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    std::string address_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::string queries_;
    std::thread thread_;
};

// Why a test cannot give an agent a resolver configuration of its own, or "" when it can: that
// takes a private mount namespace (root), and the build's own programs run natively.
std::string namespaceUnavailable() {
    if (::geteuid() != 0) return "needs root for a private mount namespace";
    if (const char* emulator = std::getenv("EDGE_TEST_EMULATOR"); (emulator && *emulator) || *EDGE_EMULATOR) {
        return "the agent runs under an emulator";
    }
    int status = -1;
    testsupport::runCommand({"unshare", "--mount", "true"}, &status);
    return status == 0 ? "" : "unshare --mount is not permitted here";
}

constexpr const char* unansweredName = "unanswered-broker.test";
const std::string requestTopic = topic("P", "A1", "control/request");

// edge-commander on a sandbox device whose broker list is mqttUrl, in a mount namespace of its
// own where the resolver configuration names only server (and host names are looked up in
// /etc/hosts, then by DNS).
testsupport::Process startCommander(const DroppingNameServer& server, const testsupport::SandboxDevice& device,
                                    const std::string& mqttUrl,
                                    std::map<std::string, std::optional<std::string>> env = {}) {
    device.config(fmt::format(R"({{"assetcode":"A1","projectcode":"P","mqtturl":"{}","devicetype":"edge"}})", mqttUrl));
    const auto resolvConf = device.dir.path / "resolv.conf", nsswitch = device.dir.path / "nsswitch.conf";
    testsupport::writeFile(resolvConf, server.resolvConf());
    testsupport::writeFile(nsswitch, "hosts: files dns\n");
    env.emplace("DOCKER_HOST", "unix://" + (device.dir.path / "no-engine.sock").string());
    return testsupport::Process::start(
        "unshare",
        {"--mount", "--propagation", "private", "sh", "-c",
         R"(mount --bind "$0" /etc/resolv.conf && mount --bind "$1" /etc/nsswitch.conf && shift && exec "$@")",
         resolvConf.string(), nsswitch.string(), (testsupport::binDir() / "edge-commander").string(), "-mqtt", "mosq",
         "-arch", "arm"},
        device.agentEnv(std::move(env)));
}

// A name the resolver never answers costs the first address its bound, not the resolver's whole
// timeout: the second address serves. The failure names the address and is logged once at the
// start and once per outage, however many attempts the outage takes; a stop while reconnecting
// ends the agent at once.
TEST(NameResolution, AnUnansweredNameIsBoundedLoggedOncePerOutageAndStoppable) {
    if (const std::string why = namespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    DroppingNameServer dns;
    ASSERT_TRUE(dns.listening());
    testsupport::Broker broker({testsupport::deviceUser, testsupport::devicePassword});
    testsupport::SandboxDevice device;
    testsupport::Process agent =
        startCommander(dns, device, fmt::format("{}:1883,127.0.0.1:{}", unansweredName, broker.port()),
                       {{"OVRA_MQTT_RESOLVE_TIMEOUT", "2"}});
    // Within the resolver's own 10 s for the first name.
    ASSERT_TRUE(broker.waitSubscribed(requestTopic, 1, 8s)) << agent.err() << device.log("edge-commander");
    EXPECT_TRUE(dns.asked("unanswered-broker"));
    const std::string failed =
        fmt::format("[MQTT] Connection to broker tcp://{}:1883 failed: name not resolved within 2 s\n", unansweredName);
    const auto count = [&](const std::string& line) {
        const std::string log = device.log("edge-commander");
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(failed), 1u) << device.log("edge-commander");

    broker.stop();
    ASSERT_TRUE(testsupport::waitFor([&] { return count(failed) == 2; }, 10s)) << device.log("edge-commander");
    // Pauses of up to 1 s and 2 s, each attempt 2 s: at least two more attempts in this time.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(count(failed), 2u) << device.log("edge-commander");

    agent.signal(SIGINT);
    EXPECT_EQ(agent.waitExit(2s), 0) << agent.err() << device.log("edge-commander");
}

// A stop during the first connection ends the agent at once with status 0, whether it waits for
// the resolver or for the TCP connect (the broker's address dropping every SYN).
TEST(NameResolution, StopDuringTheFirstConnectionEndsTheAgentAtOnce) {
    if (const std::string why = namespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    DroppingNameServer dns;
    ASSERT_TRUE(dns.listening());
    SilentListener silent;
    struct Case {
        const char* phase;
        std::string mqttUrl;
        std::function<bool(const std::string& log)> reached;
    };
    const Case cases[] = {
        {"name lookup", fmt::format("{}:1883", unansweredName),
         [&](const std::string&) { return dns.asked("unanswered-broker"); }},
        // "[MQTT] In connectToMqtt Function" marks each connection for log tools: kept (docs/compatibility.md).
        {"TCP connect", fmt::format("127.0.0.1:{}", silent.port()),
         [](const std::string& log) { return log.find("[MQTT] In connectToMqtt Function") != std::string::npos; }},
    };
    for (const Case& c : cases) {
        testsupport::SandboxDevice device;
        testsupport::Process agent = startCommander(dns, device, c.mqttUrl);
        ASSERT_TRUE(testsupport::waitFor([&] { return c.reached(device.log("edge-commander")); }, 5s))
            << c.phase << agent.err() << device.log("edge-commander");
        std::this_thread::sleep_for(200ms);
        agent.signal(SIGINT);
        EXPECT_EQ(agent.waitExit(2s), 0) << c.phase << agent.err() << device.log("edge-commander");
        EXPECT_NE(device.log("edge-commander").find("[MQTT] Interrupt while connecting to the broker, exit."),
                  std::string::npos)
            << c.phase << device.log("edge-commander");
    }
}

// A broker that takes the connection but never answers the first subscription holds neither
// agent that takes requests past a stop: each ends at once with status 0.
TEST(FirstConnection, StopWhileTheFirstSubscriptionIsUnansweredEndsTheAgentAtOnce) {
    for (const char* program : {"edge-commander", "edge-steward"}) {
        SCOPED_TRACE(program);
        testsupport::RefusingBroker broker;
        broker.answerNoSubscriptions();
        testsupport::SandboxDevice device;
        device.config(fmt::format(R"({{"assetcode":"A1","projectcode":"P","mqtturl":"127.0.0.1:{}","devicetype":"edge"}})",
                                  broker.port()));
        testsupport::Process agent = testsupport::Process::start(
            testsupport::binDir() / program, {"-mqtt", "mosq", "-arch", "arm"},
            device.agentEnv({{"DOCKER_HOST", "unix://" + (device.dir.path / "no-engine.sock").string()}}));
        ASSERT_TRUE(broker.waitSubscriptions(1, 10s)) << agent.err() << device.log(program);
        std::this_thread::sleep_for(200ms);
        agent.signal(SIGINT);
        EXPECT_EQ(agent.waitExit(2s), 0) << agent.err() << device.log(program);
        // "[MAIN] Interrupt, exit." is what log tools match for a stop: kept (docs/compatibility.md).
        EXPECT_NE(device.log(program).find("[MAIN] Interrupt, exit."), std::string::npos) << device.log(program);
    }
}

// A bound outside its range stops the agent at its start, naming the setting.
TEST(NameResolution, ABadBoundStopsTheAgentAtItsStart) {
    testsupport::SandboxDevice device;
    device.config(R"({"assetcode":"A1","projectcode":"P","mqtturl":"127.0.0.1:1","devicetype":"edge"})");
    testsupport::Process agent = testsupport::Process::start(
        testsupport::binDir() / "edge-commander", {"-mqtt", "mosq"},
        device.agentEnv({{"OVRA_MQTT_RESOLVE_TIMEOUT", "61"},
                         {"DOCKER_HOST", "unix://" + (device.dir.path / "no-engine.sock").string()}}));
    EXPECT_EQ(agent.waitExit(10s), 2) << agent.err();
    // "panic: " before the reason is what journal watchers look for: kept (docs/compatibility.md).
    EXPECT_NE(agent.err().find(R"(panic: setting OVRA_MQTT_RESOLVE_TIMEOUT "61")"), std::string::npos) << agent.err();
}

}  // namespace
