#pragma once
// The agent's one MQTT session: connect for either broker variant, publish JSON messages,
// and, for the agents that take requests, subscriptions whose messages are handed one at a
// time, in order, to a handler on a delivery thread of ours. Subscriptions are made again
// after every automatic reconnection. The connection itself (link.hpp) runs on the thread that
// waits in wait() or serveUntilInterrupt(); a request made while no thread waits there runs it
// until the request is done.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "config.hpp"
#include "error.hpp"
#include "json.hpp"
#include "link.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "profile.hpp"

// "ovracloud/" project "/" asset "/tavik/" kind: the one topic builder.
std::string topic(std::string_view projectCode, std::string_view assetCode, std::string_view kind);

// The broker address for a configured "mqtturl": without a scheme it is tcp://, and a bare
// ":port" is the local host.
std::string brokerUri(std::string_view mqttUrl);
// A "mqtturl" holding a comma-separated list of addresses, each as brokerUri() makes it.
std::vector<std::string> brokerUris(std::string_view mqttUrl);

// The AWS IoT Core endpoint setting as "ssl://host:port" (port 8883 when absent).
std::string awsUri(std::string_view endpoint);

// Limits of the requests waiting for the handler: beyond them a request is dropped and logged.
struct QueueLimits {
    // What the waiting requests cost together: their topics and payloads as held, and each
    // request's own record, so that many tiny requests are bounded as well as a few big ones.
    std::size_t bytes = 64u << 20;
    std::size_t count = 10000;
    // The largest payload taken at all; 0: the OVRA_REQUEST_MAX_KIB setting (default 1024 KiB),
    // read when the session opens.
    std::size_t request = 0;
};

// The OVRA_MQTT_RESOLVE_TIMEOUT setting, the bound of each broker address's name lookup: 5 s
// when unset; an error naming the setting when it is not a whole number of seconds from 1 to 60.
Error resolveLimitSetting(std::chrono::seconds& limit);
// The OVRA_MQTT_MAX_PAYLOAD_KIB setting in bytes, the largest message payload any agent hands the
// broker: 128 KiB (AWS IoT Core's bound) when unset; an error naming the setting when it is not a
// whole number of KiB from 1 to 16384.
Error payloadLimitSetting(std::size_t& bytes);

// The pace of publishes on one connection to AWS IoT Core: at most maxMessages and maxBytes of
// payload in any window of a second, past which the broker throttles (drops) messages.
class PublishPace {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t maxMessages = 100;
    static constexpr std::size_t maxBytes = 512 * 1000;
    static constexpr std::chrono::seconds window{1};

    // How long a message of this many bytes must wait before it may go; zero when it may now.
    std::chrono::nanoseconds delay(std::size_t bytes, Clock::time_point now);
    // Counts a message that went out.
    void sent(std::size_t bytes, Clock::time_point now);

private:
    struct Sent {
        Clock::time_point at;
        std::size_t bytes;
    };
    std::deque<Sent> sent_;  // within the last window, oldest first
    std::size_t windowBytes_ = 0;
};

// The certificate checks made before connecting to AWS IoT Core. Each failure names its step.
struct AwsCheck {
    enum class Step { None, CaFile, KeyPair, Leaf } failed = Step::None;
    Error error;
};
AwsCheck checkAwsCertificates(const CertPaths& certs);
// The checks after the CA file: the client key pair, then the leaf certificate.
AwsCheck checkClientCertificates(const CertPaths& certs);

class Session {
public:
    using Handler = std::function<void(const std::string& topic, const std::string& payload)>;

    Session(const AgentProfile& profile, const LogTrio& log, QueueLimits limits = {})
        : profile_(profile), log_(log), limits_(limits) {}
    // Closes the session. Should close() come to the exit, the process ends here: a destructor
    // cannot pass it up, and the handler still running needs the session.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the session for the -mqtt value. Returns the exit the agent's profile says (an error
    // of kind exit, for exitsWith) when the variant is unknown, a certificate is unusable or the
    // first connection fails; the exit with status 0 when SIGINT, blocked by the agent to wait
    // for it, arrives during the connection.
    Error open(std::string_view mqttType, const ConfigInfo& config, const CertPaths& certs);

    // Encodes and publishes at QoS 0, waiting until the message is handed to the connection;
    // true when it was. Failures are written to the log; a message published while reconnecting
    // is dropped, and one larger than maxPayload() is not sent (one line names its topic and
    // size). With AWS IoT Core, messages wait as long as its rate per connection asks.
    bool publish(const std::string& topic, const json::Value& payload);
    // Publishes text already encoded, as publish() does once it has encoded its payload.
    bool publishText(const std::string& topic, const std::string& text);
    // Encodes a payload as publish() does, logging a failure the same way; true when it could.
    bool encode(const json::Value& payload, std::string& text) const;

    // The loggers of the lines written per received request (a request dropped for its size or
    // a full queue): an agent whose request handling logs within a budget gives that budget's
    // loggers here, so that a flood cannot fill the log through these lines either. Call before
    // open(); without it they go to the session's own loggers.
    void requestLog(const LogTrio& log) { requestLog_ = &log; }
    // Sets the handler of received messages and starts the delivery thread. Call before open().
    void onMessage(Handler handler);
    // Called on the connection's thread with every request about to be queued for the handler,
    // before the receive callback returns: where an agent keeps the requests a persistent
    // session acknowledged. Requests reach the handler in the order they are given here. Call
    // before open().
    using Keeper = std::function<void(std::string_view topic, std::string_view payload)>;
    void keepRequests(Keeper keeper) { keeper_ = std::move(keeper); }
    // Subscribes at QoS 0 and waits for the broker's answer; the topic is renewed after reconnections.
    // Before serveUntilInterrupt(), a SIGINT (blocked, as blockInterrupt() leaves it) ends the wait
    // at once with an error and interrupted() true; serveUntilInterrupt() then returns at once.
    Error subscribe(const std::string& topic);
    Error unsubscribe(const std::string& topic);
    // With a client certificate (-mqtt aws): connects again at once with the trusted roots and
    // key pair of certs, read now, in place of those read before, and waits for the outcome
    // (Link::reconnectWith): none once the broker accepted the new connection, whose
    // subscriptions are then renewed; otherwise why not. Without one, nothing changes and the
    // result is none. From a handler, not from the thread that serves the loop.
    Error reconnectWith(const CertPaths& certs);
    // True when the connection presents the device's key pair (-mqtt aws).
    bool clientCertificate() const { return clientCertificate_; }
    // A request topic this agent is about to subscribe to: with a persistent session, what the
    // broker kept for it arrives as soon as the connection is accepted, before subscribe()
    // has run. Messages on other topics than these and the subscribed ones are then dropped.
    void expect(const std::string& topic);
    // How many times the connection was made again after a loss: an agent that reports only
    // what changed reports in full once this moves, since what it sent while away was dropped.
    unsigned reconnections() const { return reconnections_.load(std::memory_order_relaxed); }
    // True when OVRA_MQTT_PERSISTENT=1 made this agent's session persistent (see AgentProfile).
    bool persistent() const { return persistent_; }
    // The largest payload publish() hands the broker (OVRA_MQTT_MAX_PAYLOAD_KIB), known once open.
    std::size_t maxPayload() const { return maxPayload_; }

    // Keeps the connection (traffic, keep-alive, reconnection) on the calling thread for a while:
    // the publishing agents wait here between their cycles.
    void wait(std::chrono::milliseconds duration);
    // Keeps the connection on the calling thread until SIGINT arrives; blockInterrupt() first.
    void serveUntilInterrupt();

    // Disconnects, allowing 250 ms for work in progress, and stops the delivery thread. Waits
    // of a running handler end at once; a handler that has not finished within 1 s more (a
    // command that does not end) is abandoned: the result is then the exit with status 0, and
    // the session must not be destroyed, since the handler still uses it.
    Error close();
    // True once close() has begun: a handler's subscribe or publish failing then is part of the
    // orderly stop, not a fault.
    bool closing() const { return closing_; }
    // True once the agent is stopping: closing, or its SIGINT has arrived. Every thread blocks
    // SIGINT and the loop only polls for it, so it stays pending from the moment it is sent (a
    // service's stop sends it to the agent before the programs its commands run) until the end.
    bool stopping() const;
    // True once a SIGINT ended a wait before the loop was served (see subscribe()).
    bool interrupted() const { return interrupted_; }

private:
    struct Request {
        std::string topic, payload;
        std::size_t cost = 0;  // counted against QueueLimits::bytes
    };

    LinkSettings mosqSettings(const ConfigInfo& config) const;
    Error awsSettings(const ConfigInfo& config, const CertPaths& certs, LinkSettings& s) const;
    void keepSession(LinkSettings& s) const;
    bool subscribedTo(std::string_view topic);
    void received(std::string_view topic, std::string_view payload);
    void renewSubscriptions();
    void deliver();
    void pace(std::size_t bytes);

    const AgentProfile& profile_;
    const LogTrio& log_;
    const LogTrio* requestLog_ = &log_;
    QueueLimits limits_;
    std::unique_ptr<Link> link_;
    Handler handler_;
    Keeper keeper_;
    std::thread delivery_;
    std::future<void> deliveryDone_;
    std::atomic<bool> closing_{false};
    // The thread that opened the session, and whether it serves the loop yet: only its waits
    // before that watch for SIGINT themselves.
    std::thread::id opener_;
    bool serving_ = false;
    std::atomic<bool> interrupted_{false};
    std::atomic<unsigned> reconnections_{0};
    std::mutex topicsMutex_;
    std::set<std::string> topics_;  // renewed after a reconnection
    // Whose messages are handled in a persistent session: topics_, and those expected or being
    // subscribed to.
    std::set<std::string> accepted_;
    bool persistent_ = false;
    std::size_t maxPayload_ = 0;  // 0 until open() has read the setting
    bool paced_ = false;          // AWS IoT Core's rate applies
    std::mutex paceMutex_;
    std::condition_variable paceChanged_;
    PublishPace pace_;
    bool clientCertificate_ = false;  // the connection presents the device's key pair

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Request> queue_;
    std::size_t queuedBytes_ = 0;
    bool stopDelivery_ = false;
};
