#pragma once
// The connection to the broker: libmosquitto driven by a poll loop of ours, so that an agent
// wakes only for traffic, its keep-alive, its own deadline and the descriptors it adds. The
// thread that runs the loop does every network step; other threads queue their requests with
// the library and wait for the loop to complete them. Lost connections are retried with
// growing, randomly spread pauses; each loss and each return is logged once. The TLS material
// (trusted roots, client certificate and key) is read once, at the first connection, so that
// reconnecting never depends on files that may since have been replaced or removed; only
// reconnectWith() reads new files, for a change of key pair.
// Host names are looked up on threads of their own, within a bound, so that a resolver that
// never answers holds neither the loop nor a stop; the library is then given the address found,
// while the TLS handshake still names, and verifies, the host as written.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "log.hpp"

struct mosquitto;
struct ssl_ctx_st;
struct ssl_st;

// One broker address: "tcp://host:port" or "ssl://host:port".
struct BrokerAddress {
    std::string host;
    int port = 0;
    bool tls = false;
    std::string text;  // as logged
};

// Parses a "tcp://", "mqtt://", "ssl://", "tls://" or "mqtts://" address with a port.
std::optional<BrokerAddress> parseBrokerAddress(std::string_view uri);

struct TlsFiles {
    std::string caFile, certFile, keyFile;
};

struct LinkSettings {
    std::vector<std::string> uris{};  // tried in order on every connection attempt
    std::string clientId{};           // empty: the library makes one up
    // Off: the broker keeps the subscriptions, and the QoS 1 messages for them, while the
    // client is away (needs a clientId).
    bool cleanSession = true;
    int subscribeQos = 0;
    std::string user{}, password{};   // empty user: no credentials
    std::optional<TlsFiles> tls{};    // client certificate and trusted roots for ssl:// addresses
    // Each address's name lookup, before its attempt.
    std::chrono::milliseconds resolveLimit{std::chrono::seconds(5)};
    // Each address's whole attempt: TCP connect, TLS handshake and the broker's CONNACK.
    std::chrono::milliseconds connectLimit{std::chrono::seconds(30)};
    // Told to the broker; a ping goes out after this long without traffic (at least 5 s).
    std::chrono::seconds keepAlive{30};
    // A ping unanswered for this long ends the connection.
    std::chrono::milliseconds pingTimeout{std::chrono::seconds(10)};
};

// The pause before reconnection attempt n (0 for the first after a loss), sinceLoss after the
// connection was lost. The attempts fall one in each window of time since the loss: 0-1 s,
// 1-3 s, then windows of half the time since the loss at their start, at least 12 s and at most
// 10 minutes (3-15 s, 15-27 s, 27-40.5 s, 40.5-60.75 s ...). The first attempt's place in its
// window is drawn at random; each later one keeps that relative place in its own window. So the
// attempts of sessions that lost the connection together are spread evenly over every window:
// once 3 s have passed, a second holds a twelfth of them on average (less past 27 s). A session
// is back within max(16 s, the outage's length) of the broker's return: within 12 s for an
// outage up to 15 s, 13.5 s up to 27 s and half the outage's length after that, and always
// within 10 minutes.
std::chrono::milliseconds reconnectPause(unsigned attempt, std::chrono::milliseconds sinceLoss,
                                         std::mt19937_64& random);

class Link {
public:
    using Clock = std::chrono::steady_clock;
    // Both views are valid only during the call.
    using MessageFn = std::function<void(std::string_view topic, std::string_view payload)>;
    using ConnectedFn = std::function<void()>;

    // Both handlers run on the loop thread; they may queue requests but not wait for them.
    Link(LinkSettings settings, const LogTrio& log, MessageFn onMessage, ConnectedFn onReconnected);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The first connection: each address in turn until one accepts. The error names every
    // address tried and why it failed. The TLS files are read here, once. When stopFd (if >= 0)
    // becomes readable the attempt ends at once with *stopped set.
    Error connect(int stopFd = -1, bool* stopped = nullptr);
    bool connected() const;

    // Publishes at QoS 0 and waits until the message is written to the connection.
    Error publish(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit);
    // Subscribe (at the settings' subscribeQos) or unsubscribe and wait for the broker's answer.
    // A subscription the broker refuses (SUBACK return code 0x80) is an error. While no other thread runs the
    // loop, stopFd (if >= 0) becoming readable ends the wait at once with *stopped set.
    Error subscribe(const std::string& topic, std::chrono::milliseconds limit, int stopFd = -1,
                    bool* stopped = nullptr);
    Error unsubscribe(const std::string& topic, std::chrono::milliseconds limit);
    // Queues a subscription without waiting for its answer (for the loop thread's handlers).
    // If the broker refuses it, that is logged and the connection is dropped and retried as a
    // lost one, with the pauses growing while the refusals go on.
    void subscribeLater(const std::string& topic);

    // Connects again at once with these TLS files, read now, in place of those read before: the
    // current connection is closed, each address tried once as for a first connection, and the
    // outcome waited for. None once a broker accepted the new connection (TLS handshake and
    // CONNACK; onReconnected then runs as after any reconnection); otherwise why none did, and
    // the connection is then retried as a lost one, with the new files. Files that cannot be
    // read or used are the error, and the connection stays as it was. For a thread other than
    // the loop's handlers: the loop thread makes the change between two of its turns.
    Error reconnectWith(const TlsFiles& files);

    // Runs the loop on the calling thread until the deadline or until stopFd (if >= 0) is
    // readable; from then on the link reads nothing more from the broker.
    void run(Clock::time_point until, int stopFd = -1);
    // Ends waits of other threads at once with "the session is closing".
    void abandonWaits();
    // Sends DISCONNECT and waits until the broker closes the connection or limit has passed,
    // reading nothing more (what arrives meanwhile is not acknowledged).
    void disconnect(std::chrono::milliseconds limit);

private:
    static void onConnectCb(mosquitto*, void* self, int rc);
    static void onDisconnectCb(mosquitto*, void* self, int rc);
    static void onDoneCb(mosquitto*, void* self, int mid);
    static void onSubscribeCb(mosquitto*, void* self, int mid, int, const int*);
    static void onMessageCb(mosquitto*, void* self, const struct mosquitto_message* msg);
    static void onLogCb(mosquitto*, void* self, int level, const char* text);
    static void onTlsInfo(const ssl_st* ssl, int where, int ret);

    struct Lookup;
    struct Switch;
    void takeSwitch(int stopFd, bool* stopped);
    Error switchNow(Switch& job, int stopFd, bool* stopped);
    static int onCertRequest(ssl_st* ssl, void* self);
    Error loadTls();
    Error useTlsContext();
    Error tryAddress(const BrokerAddress& address, int stopFd, bool* stopped);
    Error resolve(const std::string& host, std::vector<std::string>& numeric, int stopFd, bool* stopped);
    void unresolved(const BrokerAddress& address, const Error& cause);
    void failedAttempt(const std::string& address, const Error& cause);
    Error handshake(const BrokerAddress& address, const std::vector<std::string>& numeric, int stopFd, bool* stopped);
    Error awaitAck(Clock::time_point until, int stopFd, bool* stopped);
    Error request(int rc, int mid, std::chrono::milliseconds limit, int stopFd = -1, bool* stopped = nullptr);
    int step(Clock::time_point until, int stopFd, bool* stopped);
    int keepAlive();
    Clock::time_point keepAliveWake() const;
    void turn(Clock::time_point until, int stopFd, bool* stopped);
    void lost(const std::string& cause);
    void schedule(Clock::time_point now, std::chrono::milliseconds pause);
    void renewalRefused(const std::string& topic, int code);
    void reconnect(int stopFd, bool* stopped);
    void connectedAgain();
    std::string causeOf(int rc) const;

    LinkSettings settings_;
    const LogTrio& log_;
    MessageFn onMessage_;
    ConnectedFn onReconnected_;
    mosquitto* mosq_ = nullptr;
    ssl_ctx_st* tls_ = nullptr;  // built from settings_.tls at the first connection
    int wakeFd_ = -1;

    // Held by the thread running the loop.
    std::mutex loop_;
    // Guards what follows; the condition tells waiters that a request completed or failed.
    mutable std::mutex state_;
    std::condition_variable changed_;
    std::set<int> done_;             // message ids the broker or the connection completed
    std::map<int, int> refused_;     // subscriptions' message ids the broker refused, with its code
    unsigned generation_ = 0;        // counts lost connections: a waiter of an older one fails
    bool connected_ = false;
    bool abandoned_ = false;
    std::shared_ptr<Switch> switch_;  // a reconnectWith() waiting for the loop thread

    // Loop thread: the client certificate, chain and key of the latest reconnectWith(), which
    // take the place of those tls_ was made with (onCertRequest); null until then.
    ssl_ctx_st* pair_ = nullptr;

    // Loop thread only.
    int ack_ = -1;  // CONNACK result of the current attempt, -1 before it arrives
    bool connecting_ = false;  // from the TCP connect until the CONNACK
    std::string lastLibraryError_;
    std::string lostCause_;
    std::string currentAddress_;
    std::string serverName_;  // named in the TLS handshake (SNI) of the current attempt
    // Lookups still running, by host name: a later attempt waits for the same one.
    std::map<std::string, std::shared_ptr<Lookup>> lookups_;
    std::set<std::string> failureLogged_;  // addresses whose failed attempt this outage logged
    Clock::time_point connectedAt_{};      // when the current or last connection was made
    Clock::time_point lastConnect_{};      // when the last CONNECT went out
    unsigned briefInARow_ = 0;             // losses in a row within briefSession of the connection
    bool down_ = false;
    bool closed_ = false;
    bool reading_ = true;  // false once a stop began (stopFd readable) or disconnect() was called
    std::map<int, std::string> renewals_;  // message ids of subscribeLater's topics
    bool renewalRefused_ = false;          // the connection ends for a refused renewal
    bool refusalsInARow_ = false;          // the previous loss was a refused renewal too
    unsigned attempt_ = 0;
    Clock::time_point nextAttempt_{};
    Clock::time_point lostAt_{};  // when the connection was last lost
    // Traffic times for the keep-alive, never earlier than the library's own stamps.
    Clock::time_point lastIn_{}, lastOut_{};
    Clock::time_point pingSent_{};  // of the ping awaiting an answer; zero when none does
    std::mt19937_64 random_;
};
