#include "link.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <mosquitto.h>
#include <mqtt_protocol.h>

using namespace std::chrono_literals;

namespace {

constexpr int keepAliveSeconds = 30;
constexpr auto keepAlive = std::chrono::seconds(keepAliveSeconds);
constexpr auto connectLimit = 30s;
constexpr auto reconnectLimit = std::chrono::milliseconds(10min);
constexpr auto firstPause = 1000ms;
// How often a thread waiting for another thread's loop looks again (and at the closing flag).
constexpr auto waitStep = 100ms;
// Completed message ids kept for waiters that have not looked yet.
constexpr std::size_t doneKept = 256;

void libraryInit() {
    static const int once = mosquitto_lib_init();
    (void)once;
}

int pollMs(Link::Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Link::Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

}  // namespace

std::optional<BrokerAddress> parseBrokerAddress(std::string_view uri) {
    const auto scheme = uri.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::string_view name = uri.substr(0, scheme);
    BrokerAddress a;
    a.text = std::string(uri);
    if (name == "ssl" || name == "tls" || name == "mqtts") {
        a.tls = true;
    } else if (name != "tcp" && name != "mqtt") {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(scheme + 3);
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    a.host = std::string(host);
    a.port = std::stoi(std::string(port));
    if (a.port == 0 || a.port > 65535) return std::nullopt;
    return a;
}

std::chrono::milliseconds reconnectPause(unsigned attempt, std::mt19937_64& random) {
    const std::chrono::milliseconds ceiling =
        std::min<std::chrono::milliseconds>(reconnectLimit, firstPause * (1LL << std::min(attempt, 20u)));
    std::uniform_int_distribution<long long> pick(0, ceiling.count());
    return std::chrono::milliseconds(pick(random));
}

Link::Link(LinkSettings settings, const LogTrio& log, MessageFn onMessage, ConnectedFn onReconnected)
    : settings_(std::move(settings)),
      log_(log),
      onMessage_(std::move(onMessage)),
      onReconnected_(std::move(onReconnected)),
      random_(std::random_device{}()) {
    libraryInit();
    mosq_ = mosquitto_new(settings_.clientId.empty() ? nullptr : settings_.clientId.c_str(), true, this);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!mosq_) return;
    // Requests of any thread are only queued; the loop thread alone writes to the socket.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Answers are small and go out at once, not held back for the previous segment's ACK.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq_, onConnectCb);
    mosquitto_disconnect_callback_set(mosq_, onDisconnectCb);
    mosquitto_publish_callback_set(mosq_, onDoneCb);
    mosquitto_unsubscribe_callback_set(mosq_, onDoneCb);
    mosquitto_subscribe_callback_set(mosq_, onSubscribeCb);
    mosquitto_message_callback_set(mosq_, onMessageCb);
    if (!settings_.user.empty()) {
        mosquitto_username_pw_set(mosq_, settings_.user.c_str(), settings_.password.c_str());
    }
}

Link::~Link() {
    if (mosq_) mosquitto_destroy(mosq_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Link::onConnectCb(mosquitto*, void* self, int rc) {
    static_cast<Link*>(self)->ack_ = rc;
}

void Link::onDisconnectCb(mosquitto*, void* self, int rc) {
    auto* link = static_cast<Link*>(self);
    if (rc != MOSQ_ERR_SUCCESS && link->lostCause_.empty()) link->lostCause_ = link->causeOf(rc);
}

void Link::onDoneCb(mosquitto*, void* self, int mid) {
    auto* link = static_cast<Link*>(self);
    std::lock_guard lock(link->state_);
    link->done_.insert(mid);
    if (link->done_.size() > doneKept) link->done_.erase(link->done_.begin());
    link->changed_.notify_all();
}

void Link::onSubscribeCb(mosquitto* m, void* self, int mid, int, const int*) {
    onDoneCb(m, self, mid);
}

void Link::onMessageCb(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* link = static_cast<Link*>(self);
    const auto* bytes = static_cast<const char*>(msg->payload);
    link->onMessage_(msg->topic, std::string(bytes, bytes ? static_cast<std::size_t>(msg->payloadlen) : 0));
}

void Link::onLogCb(mosquitto*, void* self, int level, const char* text) {
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) static_cast<Link*>(self)->lastLibraryError_ = text;
}

std::string Link::causeOf(int rc) const {
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (rc == MOSQ_ERR_TLS && !lastLibraryError_.empty()) text += ": " + lastLibraryError_;
    return text;
}

Error Link::connect() {
    if (!mosq_ || wakeFd_ < 0) return Error(fmt::format("mqtt client: {}", std::strerror(errno)));
    if (settings_.uris.empty()) return Error("no servers defined to connect to");
    std::string failures;
    for (const std::string& uri : settings_.uris) {
        const auto address = parseBrokerAddress(uri);
        const Error e = address ? tryAddress(*address) : Error(fmt::format("{}: not a broker address", uri));
        if (!e) {
            std::lock_guard lock(state_);
            connected_ = true;
            return {};
        }
        failures += (failures.empty() ? "" : "; ") + e.msg;
    }
    return Error(failures);
}

Error Link::tryAddress(const BrokerAddress& address) {
    currentAddress_ = address.text;
    if (address.tls) {
        const int rc = settings_.tls ? mosquitto_tls_set(mosq_, settings_.tls->caFile.c_str(), nullptr,
                                                         settings_.tls->certFile.c_str(),
                                                         settings_.tls->keyFile.c_str(), nullptr)
                                     : mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc != MOSQ_ERR_SUCCESS) return Error(fmt::format("{}: TLS settings: {}", address.text, causeOf(rc)));
    }
    // The library's own lines explain a failed handshake; outside connecting they cost CPU only.
    mosquitto_log_callback_set(mosq_, onLogCb);
    const Error e = handshake(address);
    mosquitto_log_callback_set(mosq_, nullptr);
    return e;
}

Error Link::handshake(const BrokerAddress& address) {
    for (int protocol : {MQTT_PROTOCOL_V311, MQTT_PROTOCOL_V31}) {
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocol);
        ack_ = -1;
        lastLibraryError_.clear();
        lostCause_.clear();
        const int rc = mosquitto_connect(mosq_, address.host.c_str(), address.port, keepAliveSeconds);
        if (rc != MOSQ_ERR_SUCCESS) return Error(fmt::format("{}: {}", address.text, causeOf(rc)));
        lastOut_ = Clock::now();
        const Error e = awaitAck(Clock::now() + connectLimit);
        // A broker that refuses 3.1.1 is asked again with 3.1.
        if (ack_ == CONNACK_REFUSED_PROTOCOL_VERSION) continue;
        return e ? Error(fmt::format("{}: {}", address.text, e.msg)) : Error();
    }
    return Error(fmt::format("{}: {}", address.text, mosquitto_connack_string(ack_)));
}

Error Link::awaitAck(Clock::time_point until) {
    while (ack_ < 0) {
        const int rc = step(until, -1, nullptr);
        if (rc != MOSQ_ERR_SUCCESS && ack_ < 0) return Error(lostCause_.empty() ? causeOf(rc) : lostCause_);
        if (ack_ < 0 && mosquitto_socket(mosq_) < 0) return Error(lostCause_.empty() ? "connection lost" : lostCause_);
        if (ack_ < 0 && Clock::now() >= until) {
            mosquitto_disconnect(mosq_);
            return Error("no answer from the broker within 30 s");
        }
    }
    if (ack_ != 0) return Error(mosquitto_connack_string(ack_));
    return {};
}

bool Link::connected() const {
    std::lock_guard lock(state_);
    return connected_;
}

Error Link::publish(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit) {
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                                     false);
    return request(rc, mid, limit);
}

Error Link::subscribe(const std::string& topic, std::chrono::milliseconds limit) {
    int mid = 0;
    const int rc = mosquitto_subscribe(mosq_, &mid, topic.c_str(), 0);
    return request(rc, mid, limit);
}

Error Link::unsubscribe(const std::string& topic, std::chrono::milliseconds limit) {
    int mid = 0;
    const int rc = mosquitto_unsubscribe(mosq_, &mid, topic.c_str());
    return request(rc, mid, limit);
}

void Link::subscribeLater(const std::string& topic) {
    const int rc = mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 0);
    // The next reconnection tries again.
    if (rc != MOSQ_ERR_SUCCESS) log_.Error("[MQTT] Subscribing to {} again failed: {}\n", topic, causeOf(rc));
}

Error Link::request(int rc, int mid, std::chrono::milliseconds limit) {
    if (rc != MOSQ_ERR_SUCCESS) return Error(causeOf(rc));
    const auto until = Clock::now() + limit;
    unsigned generation = 0;
    {
        std::lock_guard lock(state_);
        generation = generation_;
    }
    bool woken = false;
    for (;;) {
        {
            std::unique_lock lock(state_);
            if (done_.erase(mid)) return {};
            if (abandoned_) return Error("the session is closing");
            if (generation != generation_ || !connected_) return Error("connection lost");
            if (Clock::now() >= until) return Error("no answer within 30 s");
        }
        // Run the loop here unless another thread already does; then wait for its news.
        std::unique_lock loop(loop_, std::try_to_lock);
        if (loop) {
            turn(std::min(until, Clock::now() + waitStep), -1, nullptr);
            continue;
        }
        if (!woken) {
            // The loop running on another thread writes the request now rather than after its poll.
            const eventfd_t one = 1;
            (void)eventfd_write(wakeFd_, one);
            woken = true;
        }
        std::unique_lock lock(state_);
        if (!done_.contains(mid) && !abandoned_ && generation == generation_) changed_.wait_for(lock, waitStep);
    }
}

void Link::run(Clock::time_point until, int stopFd) {
    std::lock_guard loop(loop_);
    bool stopped = false;
    while (!stopped && Clock::now() < until) turn(until, stopFd, &stopped);
}

void Link::turn(Clock::time_point until, int stopFd, bool* stopped) {
    if (closed_) {
        step(until, stopFd, stopped);
        return;
    }
    if (down_) {
        if (Clock::now() >= nextAttempt_) {
            reconnect();
        } else {
            step(std::min(until, nextAttempt_), stopFd, stopped);
        }
        return;
    }
    const int rc = step(until, stopFd, stopped);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) {
        lost(lostCause_.empty() ? (rc != MOSQ_ERR_SUCCESS ? causeOf(rc) : "connection closed") : lostCause_);
    }
}

int Link::step(Clock::time_point until, int stopFd, bool* stopped) {
    const int sock = mosquitto_socket(mosq_);
    pollfd fds[3];
    nfds_t n = 0;
    if (sock >= 0) {
        // Wake in time for the keep-alive: the library pings once nothing went out for 30 s.
        until = std::min(until, lastOut_ + keepAlive + 100ms);
        fds[n++] = {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
    }
    const nfds_t wakeAt = n;
    fds[n++] = {wakeFd_, POLLIN, 0};
    if (stopFd >= 0) fds[n++] = {stopFd, POLLIN, 0};
    if (::poll(fds, n, pollMs(until)) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;

    if (fds[wakeAt].revents & POLLIN) {
        eventfd_t ignored = 0;
        (void)eventfd_read(wakeFd_, &ignored);
    }
    if (stopFd >= 0 && (fds[wakeAt + 1].revents & POLLIN) && stopped) *stopped = true;
    if (sock < 0) return MOSQ_ERR_SUCCESS;

    int rc = MOSQ_ERR_SUCCESS;
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0) rc = mosquitto_loop_misc(mosq_);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_)) {
        rc = mosquitto_loop_write(mosq_, 1);
        lastOut_ = Clock::now();
    }
    return rc;
}

void Link::lost(const std::string& cause) {
    down_ = true;
    {
        std::lock_guard lock(state_);
        connected_ = false;
        ++generation_;
        changed_.notify_all();
    }
    log_.Info("[MQTT] Connection to broker {} lost: {}\n", currentAddress_, cause);
    attempt_ = 0;
    nextAttempt_ = Clock::now() + reconnectPause(attempt_, random_);
}

void Link::reconnect() {
    for (const std::string& uri : settings_.uris) {
        const auto address = parseBrokerAddress(uri);
        if (!address || tryAddress(*address)) continue;
        down_ = false;
        {
            std::lock_guard lock(state_);
            connected_ = true;
        }
        log_.Info("[MQTT] Connection to broker {} restored after {} attempts\n", address->text, attempt_ + 1);
        onReconnected_();
        return;
    }
    nextAttempt_ = Clock::now() + reconnectPause(++attempt_, random_);
}

void Link::abandonWaits() {
    std::lock_guard lock(state_);
    abandoned_ = true;
    changed_.notify_all();
    const eventfd_t one = 1;
    (void)eventfd_write(wakeFd_, one);
}

void Link::disconnect(std::chrono::milliseconds limit) {
    std::lock_guard loop(loop_);
    closed_ = true;
    {
        std::lock_guard lock(state_);
        connected_ = false;
    }
    if (!mosq_ || mosquitto_socket(mosq_) < 0) return;
    mosquitto_disconnect(mosq_);
    const auto until = Clock::now() + limit;
    while (mosquitto_socket(mosq_) >= 0 && Clock::now() < until) step(until, -1, nullptr);
}
