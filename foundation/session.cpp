#include "session.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "settings_table.hpp"
#include "signals.hpp"
#include "startup.hpp"

using namespace std::chrono_literals;

namespace {

constexpr auto publishLimit = 30s;
constexpr auto subscribeLimit = 30s;
constexpr auto quiesce = 250ms;
constexpr auto handlerGrace = 1s;

// A descriptor that becomes readable when SIGINT is pending, if the calling thread blocks it
// (the agents that stop in order on it); otherwise -1: SIGINT then ends the process by itself.
int interruptFd() {
    sigset_t blocked;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, SIGINT) != 1) return -1;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return signalfd(-1, &set, SFD_CLOEXEC);
}

}  // namespace

Session::~Session() {
    // An owner that ends the process on close()'s exit keeps the session; one that did not
    // close it first cannot be told: the process ends here, as it was about to.
    if (Error e = close(); e.exits()) exitsWith(e);
}

Error Session::open(std::string_view mqttType, const ConfigInfo& config, const CertPaths& certs) {
    opener_ = std::this_thread::get_id();
    const bool mosq = mqttType == "mosq";
    if (!mosq && mqttType != "aws") {
        const Error e("Please input mqtt variable.");
        log_.Error("{}", e);
        return abandonStartup(e);
    }
    // The settings were read and checked at start.
    const Settings& settings = processSettings();
    if (handler_ && limits_.request == 0) limits_.request = settings.requestMaxBytes;
    const std::chrono::seconds resolveLimit = settings.resolveTimeout;
    if (!profile_.persistentClientId.empty()) persistent_ = settings.persistent;
    const std::chrono::seconds keepAlive = settings.keepAlive;
    maxPayload_ = settings.maxPayloadBytes;
    // AWS IoT Core refuses topics and client ids that other brokers take: a device whose codes
    // make them could never be reached there.
    if (!mosq) {
        if (Error e = checkCodes(config.ProjectCode, config.AssetCode, BrokerRules::Aws)) {
            log_.Error("{} Unmarshal Error: {}\n", profile_.configTag, e);
            return abandonStartup(e);
        }
        paced_ = true;
    }
    if (mosq) log_.Info.runtime(profile_.connectLine);
    LinkSettings link;
    if (mosq)
        link = mosqSettings(config);
    else if (Error e = awsSettings(config, certs, link))
        return e;
    clientCertificate_ = link.tls.has_value();
    link.resolveLimit = resolveLimit;
    link.keepAlive = keepAlive;
    link_ = std::make_unique<Link>(
        std::move(link), log_, [this](std::string_view t, std::string_view p) { received(t, p); },
        [this] {
            reconnections_.fetch_add(1, std::memory_order_relaxed);
            renewSubscriptions();
        });
    const int stopFd = interruptFd();
    bool stopped = false;
    const Error e = link_->connect(stopFd, &stopped);
    if (stopFd >= 0) ::close(stopFd);
    // Nothing has been received yet: there is nothing to finish.
    if (stopped) {
        log_.Info("[MQTT] Interrupt while connecting to the broker, exit.\n");
        return Error::exit(0);
    }
    if (!e) return {};
    if (!mosq) return fatalLine(fmt::format("Failed to connect to MQTT broker: {}", e), 1);
    // Logged as the agent's line, and on standard error so that the journal shows why the
    // service stopped.
    log_.Error.runtime(profile_.connectErrorLine, e);
    return fatalLine(fmt::format(fmt::runtime(profile_.connectErrorLine), e), 1);
}

LinkSettings Session::mosqSettings(const ConfigInfo& config) const {
    LinkSettings s;
    s.uris = brokerUris(config.MqttUrl);
    s.user = processSettings().mqttUser;
    if (!s.user.empty()) s.password = processSettings().mqttPassword;
    if (!profile_.mosqClientId.empty()) {
        s.clientId = fmt::format(fmt::runtime(profile_.mosqClientId), config.AssetCode);
    }
    if (persistent_) {
        s.clientId = fmt::format(fmt::runtime(profile_.persistentClientId), config.AssetCode);
        keepSession(s);
    }
    return s;
}

Error Session::awsSettings(const ConfigInfo& config, const CertPaths& certs, LinkSettings& s) const {
    const std::string endpoint = processSettings().awsEndpoint;
    if (endpoint.empty()) {
        const Error e(
            fmt::format("{} is not set: the AWS IoT Core endpoint is needed with -mqtt aws", settingAwsEndpoint));
        log_.Error("{}", e);
        return abandonStartup(e);
    }

    // An agent that goes on after an unreadable CA file (its connection then fails verification)
    // still checks, and reports, its key pair and leaf.
    for (AwsCheck check = checkAwsCertificates(certs); check.failed != AwsCheck::Step::None;) {
        std::string_view line;
        switch (check.failed) {
            case AwsCheck::Step::CaFile:
                line = "Error reading CA certificate file: {}";
                break;
            case AwsCheck::Step::KeyPair:
                line = "Error reading client key file: {}";
                break;
            default:
                line = "Error Parse Certificate: {}";
                break;
        }
        const std::string message = fmt::format(fmt::runtime(line), check.error);
        if (!profile_.awsChecksToLog) return fatalLine(message, 1);
        log_.Error("{}", message);
        // Without trusted roots or a usable leaf the connection fails verification; without a
        // key pair there is nothing to connect with.
        if (check.failed == AwsCheck::Step::KeyPair) return fatalLine(message, 1);
        if (check.failed != AwsCheck::Step::CaFile) break;
        check = checkClientCertificates(certs);
    }

    // The TLS handshake names the endpoint (SNI) and its certificate must match that name.
    s.uris = {awsUri(endpoint)};
    s.clientId = fmt::format(fmt::runtime(profile_.awsClientId), config.AssetCode);
    s.tls = TlsFiles{certs.rootCa, certs.certificate, certs.privateKey};
    if (persistent_) keepSession(s);
    return {};
}

void Session::keepSession(LinkSettings& s) const {
    s.cleanSession = false;
    s.subscribeQos = 1;
    log_.Info("[MQTT] Persistent session as {}: requests are subscribed at QoS 1 and kept by the broker while "
              "the device is away\n",
              s.clientId);
}

bool Session::encode(const json::Value& payload, std::string& text) const {
    if (Error e = json::encode(payload, text)) {
        log_.Error.runtime(profile_.encodeErrorLine, e);
        return false;
    }
    return true;
}

bool Session::publish(const std::string& topicName, const json::Value& payload) {
    std::string text;
    return encode(payload, text) && publishText(topicName, text);
}

bool Session::publishText(const std::string& topicName, const std::string& text) {
    // The broker would refuse it, and may end the session for it: it is not sent at all.
    if (maxPayload_ > 0 && text.size() > maxPayload_) {
        log_.Error("[MQTT] Message on {} not sent: {} bytes, more than {} allows ({} KiB)\n", topicName, text.size(),
                   settingMqttMaxPayloadKib, maxPayload_ / 1024);
        return false;
    }
    // While the connection is re-established a message is dropped without error.
    if (!link_ || !link_->connected()) return false;
    if (paced_) pace(text.size());
    if (Error e = link_->publish(topicName, text, publishLimit)) {
        log_.Error.runtime(profile_.publishErrorLine, e);
        return false;
    }
    return true;
}

// Messages beyond the broker's rate wait their turn; on the loop's own thread the connection is
// kept meanwhile.
void Session::pace(std::size_t bytes) {
    std::unique_lock lock(paceMutex_);
    for (;;) {
        const auto now = PublishPace::Clock::now();
        const auto wait = pace_.delay(bytes, now);
        if (wait <= std::chrono::nanoseconds::zero() || closing_) {
            pace_.sent(bytes, now);
            return;
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
        if (std::this_thread::get_id() == opener_) {
            lock.unlock();
            link_->run(Link::Clock::now() + ms);
            lock.lock();
        } else {
            paceChanged_.wait_for(lock, ms, [this] { return closing_.load(); });
        }
    }
}

void Session::onMessage(Handler handler) {
    handler_ = std::move(handler);
    auto done = std::make_shared<std::promise<void>>();
    deliveryDone_ = done->get_future();
    delivery_ = std::thread([this, done] {
        deliver();
        done->set_value();
    });
}

// Runs on the connection's thread: a request over the size limit is never copied.
void Session::received(std::string_view topicName, std::string_view payload) {
    if (!handler_) return;
    // A persistent session may still hold a topic that an earlier start subscribed (another
    // project's): only what this start subscribed is handled.
    if (persistent_ && !subscribedTo(topicName)) {
        requestLog_->Error("[MQTT] Message on {} dropped: not a topic this agent subscribed to\n", topicName);
        return;
    }
    const std::size_t size = payload.size();
    if (limits_.request > 0 && size > limits_.request) {
        requestLog_->Error("[MQTT] Request on {} dropped ({} bytes): larger than the limit of {} KiB ({})\n", topicName,
                           size, limits_.request / 1024, settingRequestMaxKib);
        return;
    }
    Request r{std::string(topicName), std::string(payload)};
    r.cost = sizeof(Request) + r.topic.capacity() + r.payload.capacity();
    bool room = false;
    {
        // Only this thread adds: the room found here is still there below.
        std::lock_guard lock(queueMutex_);
        room = queue_.size() < limits_.count && queuedBytes_ + r.cost <= limits_.bytes;
    }
    if (!room) {
        requestLog_->Error("[MQTT] Request on {} dropped ({} bytes): too many requests are waiting\n", topicName, size);
        return;
    }
    if (keeper_) keeper_(topicName, payload);
    std::lock_guard lock(queueMutex_);
    queuedBytes_ += r.cost;
    queue_.push_back(std::move(r));
    queueChanged_.notify_one();
}

void Session::deliver() {
    for (;;) {
        Request r;
        {
            std::unique_lock lock(queueMutex_);
            queueChanged_.wait(lock, [this] { return stopDelivery_ || !queue_.empty(); });
            if (stopDelivery_) return;
            r = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= r.cost;
        }
        try {
            handler_(r.topic, r.payload);
        } catch (const std::exception& e) {
            log_.Error("[MQTT] Message handler failed: {}\n", e.what());
        }
    }
}

void Session::renewSubscriptions() {
    std::lock_guard lock(topicsMutex_);
    for (const std::string& t : topics_) link_->subscribeLater(t);
}

Error Session::subscribe(const std::string& topicName) {
    if (!link_) return Error("not connected");
    bool expected = false;
    {
        // What the broker sends for the topic counts from the SUBSCRIBE on, before its answer.
        std::lock_guard lock(topicsMutex_);
        expected = !accepted_.insert(topicName).second;
    }
    // Until the loop is served, this wait is the agent's only one: it watches for a stop itself.
    const bool watch = std::this_thread::get_id() == opener_ && !serving_;
    const int stopFd = watch ? interruptFd() : -1;
    bool stopped = false;
    const Error e = link_->subscribe(topicName, subscribeLimit, stopFd, &stopped);
    if (stopFd >= 0) ::close(stopFd);
    if (stopped) interrupted_ = true;
    std::lock_guard lock(topicsMutex_);
    if (e) {
        if (!expected) accepted_.erase(topicName);
        return e;
    }
    topics_.insert(topicName);
    return {};
}

void Session::expect(const std::string& topicName) {
    std::lock_guard lock(topicsMutex_);
    accepted_.insert(topicName);
}

bool Session::subscribedTo(std::string_view topicName) {
    std::lock_guard lock(topicsMutex_);
    return accepted_.contains(std::string(topicName));
}

Error Session::unsubscribe(const std::string& topicName) {
    {
        std::lock_guard lock(topicsMutex_);
        topics_.erase(topicName);
        accepted_.erase(topicName);
    }
    if (!link_) return Error("not connected");
    return link_->unsubscribe(topicName, subscribeLimit);
}

Error Session::reconnectWith(const CertPaths& certs) {
    if (!link_ || !clientCertificate_) return {};
    return link_->reconnectWith({certs.rootCa, certs.certificate, certs.privateKey});
}

void Session::wait(std::chrono::milliseconds duration) {
    if (!link_) {
        std::this_thread::sleep_for(duration);
        return;
    }
    link_->run(Link::Clock::now() + duration);
}

void Session::serveUntilInterrupt() {
    serving_ = true;
    if (interrupted_) return;
    if (!link_) {
        waitInterrupt();
        return;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    const int fd = signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0) {
        waitInterrupt();
        return;
    }
    link_->run(Link::Clock::time_point::max(), fd);
    ::close(fd);
}

bool Session::stopping() const {
    if (closing_) return true;
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
}

Error Session::close() {
    if (closing_.exchange(true)) return {};
    {
        // A publish waiting for its turn goes at once (and fails: the connection is going).
        std::lock_guard lock(paceMutex_);
        paceChanged_.notify_all();
    }
    if (link_) {
        link_->abandonWaits();
        link_->disconnect(quiesce);
    }
    if (delivery_.joinable()) {
        {
            std::lock_guard lock(queueMutex_);
            stopDelivery_ = true;
            queueChanged_.notify_all();
        }
        // A handler still busy with a long command (a child program that does not end) is not
        // waited for. It would go on using this session after it is gone, so the process ends
        // at once, as it was about to; the log is written synchronously, so no line is lost.
        if (deliveryDone_.wait_for(handlerGrace) != std::future_status::ready) {
            log_.Error("[MAIN] A command still running is abandoned.");
            return Error::exit(0);
        }
        delivery_.join();
    }
    return {};
}
