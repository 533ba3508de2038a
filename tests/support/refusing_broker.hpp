#pragma once
// A small MQTT 3.1.1 broker of the tests' own, on 127.0.0.1, for what mosquitto will not do:
// refuse a subscription (SUBACK return code 0x80, as AWS IoT Core answers when its policy
// denies a topic; mosquitto grants denied subscriptions and just delivers nothing).
//
// It accepts every CONNECT (any client identifier, user or protocol level), answers PINGREQ,
// UNSUBSCRIBE and QoS 1/2 publishes, and answers each SUBSCRIBE topic as the rule says. Plain
// TCP only. Usage:
//
//   testsupport::RefusingBroker broker;                      // refuses nothing yet
//   broker.refuseWhen([](const testsupport::SubscribeEvent& s) { return s.connection >= 2; });
//   ... point the agent at broker.port() ("mqtturl": "127.0.0.1:PORT") ...
//   broker.waitSubscriptions(1, 10s);                       // the agent asked (granted or not)
//   broker.publish("ovracloud/P/A/tavik/control/request", "{...}");  // to granted subscribers
//   auto answer = broker.nextPublished("ovracloud/+/+/tavik/+/response", 10s);
//   broker.dropClients();                                   // every connection cut at once
//
// The rule can be changed at any time; it is asked once per topic of each SUBSCRIBE.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// One topic of a SUBSCRIBE, as the rule sees it.
struct SubscribeEvent {
    std::string topic;
    unsigned connection = 0;    // 1 for the broker's first accepted connection, 2 for the next, ...
    unsigned subscription = 0;  // 1 for the first topic ever asked for, counted over all connections
};

// What the broker answered to one subscription.
struct SubscribeRecord {
    SubscribeEvent event;
    bool refused = false;
};

// A PUBLISH a client sent.
struct PublishedMessage {
    std::string topic, payload;
};

class RefusingBroker {
public:
    using Rule = std::function<bool(const SubscribeEvent&)>;  // true: refuse (0x80)

    // Listens on a free loopback port at once; refuses nothing until refuseWhen() is called.
    RefusingBroker();
    ~RefusingBroker();
    RefusingBroker(const RefusingBroker&) = delete;
    RefusingBroker& operator=(const RefusingBroker&) = delete;

    int port() const { return port_; }
    std::string url() const;  // "tcp://127.0.0.1:PORT"

    void refuseWhen(Rule rule);
    void refuseAll();
    void grantAll();
    // From now on SUBSCRIBEs are recorded (as granted) but never answered, as by a broker that
    // hangs after taking the connection.
    void answerNoSubscriptions();

    // Every subscription answered so far, in order.
    std::vector<SubscribeRecord> subscriptions() const;
    // Waits until at least n subscriptions have been answered (granted or refused).
    bool waitSubscriptions(std::size_t n, std::chrono::milliseconds timeout) const;
    // Connections accepted so far (the CONNECTs answered).
    unsigned connections() const;
    bool waitConnections(unsigned n, std::chrono::milliseconds timeout) const;

    // Sends a QoS 0 PUBLISH to every connected client holding a granted subscription matching
    // the topic; returns how many clients it went to.
    int publish(const std::string& topic, const std::string& payload);
    // The next message a client published whose topic matches filter (wildcards allowed);
    // others stay queued.
    std::optional<PublishedMessage> nextPublished(const std::string& filter, std::chrono::milliseconds timeout);

    // Cuts every client's connection without a word, as a broker restart does.
    void dropClients();

private:
    struct Client;
    void loop();
    void accept();
    bool serve(Client& c);  // false: close the client
    bool handle(Client& c, unsigned char type, const std::string& body);
    void send(Client& c, const std::string& packet);

    int listenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    bool stop_ = false;
    mutable std::mutex m_;
    mutable std::condition_variable changed_;
    Rule rule_;
    bool silent_ = false;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<SubscribeRecord> subscriptions_;
    std::deque<PublishedMessage> published_;
    unsigned connections_ = 0;
    std::thread thread_;
};

}  // namespace testsupport
