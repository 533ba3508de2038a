// The link's connection and its poll loop: the library's callbacks, the requests of any thread
// and their waits, the loop's steps with the keep-alive, and the orderly disconnect. Connecting
// is in connect.cpp, name lookup in resolve.cpp, the pauses after a loss in backoff.cpp and the
// TLS contexts in tls_context.cpp.

#include "link.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>

#include "link_internal.hpp"

using namespace std::chrono_literals;
using linkDetail::pollMs;
using linkDetail::inSeconds;
using linkDetail::waitStep;

namespace {

// Completed message ids kept for waiters that have not looked yet.
constexpr std::size_t doneKept = 256;
// SUBACK return codes from here on are refusals (0x80 in MQTT 3.1.1).
constexpr int firstRefusal = 0x80;

void libraryInit() {
    static const int once = mosquitto_lib_init();
    (void)once;
}

std::string refusal(const std::string& topic, int code) {
    return fmt::format("subscription to {} refused by the broker (return code {})", topic, code);
}

// The error of a connect that did not complete (refused, unreachable, timed out by the kernel).
int socketError(int sock) {
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : errno;
}

}  // namespace

namespace linkDetail {

int pollMs(Link::Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Link::Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

std::string inSeconds(std::chrono::milliseconds d) {
    return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

}  // namespace linkDetail

Link::Link(LinkSettings settings, const LogTrio& log, MessageFn onMessage, ConnectedFn onReconnected)
    : settings_(std::move(settings)),
      log_(log),
      onMessage_(std::move(onMessage)),
      onReconnected_(std::move(onReconnected)),
      random_(std::random_device{}()) {
    libraryInit();
    mosq_ = mosquitto_new(settings_.clientId.empty() ? nullptr : settings_.clientId.c_str(),
                          settings_.cleanSession || settings_.clientId.empty(), this);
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
    if (tls_) SSL_CTX_free(tls_);
    if (pair_) SSL_CTX_free(pair_);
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

void Link::onSubscribeCb(mosquitto* m, void* self, int mid, int count, const int* granted) {
    auto* link = static_cast<Link*>(self);
    int refused = 0;
    for (int i = 0; i < count && !refused; ++i) {
        if (granted[i] >= firstRefusal) refused = granted[i];
    }
    if (const auto renewal = link->renewals_.find(mid); renewal != link->renewals_.end()) {
        const std::string topic = std::move(renewal->second);
        link->renewals_.erase(renewal);
        if (refused) link->renewalRefused(topic, refused);
        return;
    }
    if (refused) {
        std::lock_guard lock(link->state_);
        link->refused_[mid] = refused;
        if (link->refused_.size() > doneKept) link->refused_.erase(link->refused_.begin());
    }
    onDoneCb(m, self, mid);
}

// Runs on the loop thread, within the library's read: the DISCONNECT goes out with the loop's
// next write, and the connection is then taken as lost (turn()).
void Link::renewalRefused(const std::string& topic, int code) {
    const std::string cause = refusal(topic, code);
    log_.Error("[MQTT] Subscribing to {} again failed: {}\n", topic, cause);
    renewalRefused_ = true;
    lostCause_ = cause;
    mosquitto_disconnect(mosq_);
}

void Link::onMessageCb(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* link = static_cast<Link*>(self);
    const auto* bytes = static_cast<const char*>(msg->payload);
    link->onMessage_(msg->topic, std::string_view(bytes, bytes ? static_cast<std::size_t>(msg->payloadlen) : 0));
}

void Link::onLogCb(mosquitto*, void* self, int level, const char* text) {
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) static_cast<Link*>(self)->lastLibraryError_ = text;
}

std::string Link::causeOf(int rc) const {
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    // While connecting, the library's own line says why a handshake failed (a refused TLS
    // handshake reaches us as a protocol error or a lost connection).
    if ((rc == MOSQ_ERR_TLS || connecting_) && !lastLibraryError_.empty()) text += ": " + lastLibraryError_;
    return text;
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

Error Link::subscribe(const std::string& topic, std::chrono::milliseconds limit, int stopFd, bool* stopped) {
    int mid = 0;
    const int rc = mosquitto_subscribe(mosq_, &mid, topic.c_str(), settings_.subscribeQos);
    if (Error e = request(rc, mid, limit, stopFd, stopped)) return e;
    std::lock_guard lock(state_);
    const auto refused = refused_.find(mid);
    if (refused == refused_.end()) return {};
    const int code = refused->second;
    refused_.erase(refused);
    return Error(refusal(topic, code));
}

Error Link::unsubscribe(const std::string& topic, std::chrono::milliseconds limit) {
    int mid = 0;
    const int rc = mosquitto_unsubscribe(mosq_, &mid, topic.c_str());
    return request(rc, mid, limit);
}

void Link::subscribeLater(const std::string& topic) {
    int mid = 0;
    const int rc = mosquitto_subscribe(mosq_, &mid, topic.c_str(), settings_.subscribeQos);
    // The next reconnection tries again.
    if (rc != MOSQ_ERR_SUCCESS) {
        log_.Error("[MQTT] Subscribing to {} again failed: {}\n", topic, causeOf(rc));
        return;
    }
    renewals_[mid] = topic;
}

Error Link::request(int rc, int mid, std::chrono::milliseconds limit, int stopFd, bool* stopped) {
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
            turn(std::min(until, Clock::now() + waitStep), stopFd, stopped);
            if (stopped && *stopped) return Error("interrupted");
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
    while (!stopped && Clock::now() < until) {
        takeSwitch(stopFd, &stopped);
        turn(until, stopFd, &stopped);
    }
}

void Link::turn(Clock::time_point until, int stopFd, bool* stopped) {
    if (closed_) {
        step(until, stopFd, stopped);
        return;
    }
    if (down_) {
        if (Clock::now() >= nextAttempt_) {
            reconnect(stopFd, stopped);
        } else {
            step(std::min(until, nextAttempt_), stopFd, stopped);
        }
        return;
    }
    const int rc = step(until, stopFd, stopped);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0 || renewalRefused_) {
        lost(lostCause_.empty() ? (rc != MOSQ_ERR_SUCCESS ? causeOf(rc) : "connection closed") : lostCause_);
    }
}

int Link::step(Clock::time_point until, int stopFd, bool* stopped) {
    // A lost connection's socket, or a failed attempt's, waits unwatched for the next attempt to close it.
    const int sock = down_ && !connecting_ ? -1 : mosquitto_socket(mosq_);
    // The library advances a TLS handshake in mosquitto_loop_read, whichever way the socket is
    // ready, and asks to write only what it has queued: the handshake says what it waits for.
    auto* ssl = static_cast<SSL*>(connecting_ ? mosquitto_ssl_get(mosq_) : nullptr);
    SSL* const tlsHandshake = ssl && !SSL_is_init_finished(ssl) ? ssl : nullptr;
    const bool live = sock >= 0 && !connecting_ && !closed_;
    pollfd fds[3];
    nfds_t n = 0;
    if (sock >= 0) {
        if (live) until = std::min(until, keepAliveWake());
        const bool out = tlsHandshake ? SSL_want_write(tlsHandshake) : mosquitto_want_write(mosq_);
        fds[n++] = {sock, static_cast<short>((reading_ ? POLLIN : 0) | (out ? POLLOUT : 0)), 0};
    }
    const nfds_t wakeAt = n;
    fds[n++] = {wakeFd_, POLLIN, 0};
    if (stopFd >= 0) fds[n++] = {stopFd, POLLIN, 0};
    if (::poll(fds, n, pollMs(until)) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;

    if (fds[wakeAt].revents & POLLIN) {
        eventfd_t ignored = 0;
        (void)eventfd_read(wakeFd_, &ignored);
    }
    // Once a stop begins nothing more is read, so nothing more is acknowledged: a persistent
    // session's broker keeps what it sends from then on for the next connection.
    if (stopFd >= 0 && (fds[wakeAt + 1].revents & POLLIN)) {
        reading_ = false;
        if (stopped) *stopped = true;
    }
    if (sock < 0) return MOSQ_ERR_SUCCESS;

    const short ready = fds[0].revents;
    if (!reading_ && !connecting_) {
        if (ready & (POLLERR | POLLHUP)) {
            lostCause_ = "connection closed";
            return MOSQ_ERR_CONN_LOST;
        }
        if (mosquitto_want_write(mosq_)) {
            lastOut_ = Clock::now();
            return mosquitto_loop_write(mosq_, 1);
        }
        return MOSQ_ERR_SUCCESS;
    }
    if (connecting_ && (ready & (POLLERR | POLLHUP))) {
        if (const int err = socketError(sock)) {
            lostCause_ = std::strerror(err);
            return MOSQ_ERR_ERRNO;
        }
    }
    int rc = MOSQ_ERR_SUCCESS;
    if ((ready & (POLLIN | POLLERR | POLLHUP)) || (tlsHandshake && ready)) {
        rc = mosquitto_loop_read(mosq_, 1);
        lastIn_ = Clock::now();
        pingSent_ = {};
    }
    // Closed by the broker in the middle of the TLS handshake: nothing more will come.
    if (rc == MOSQ_ERR_SUCCESS && tlsHandshake && (ready & POLLHUP) && mosquitto_socket(mosq_) >= 0 &&
        !SSL_is_init_finished(tlsHandshake)) {
        lostCause_ = "connection closed during the TLS handshake";
        return MOSQ_ERR_CONN_LOST;
    }
    if (rc == MOSQ_ERR_SUCCESS && live && mosquitto_socket(mosq_) >= 0) rc = keepAlive();
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_)) {
        rc = mosquitto_loop_write(mosq_, 1);
        lastOut_ = Clock::now();
    }
    return rc;
}

// The library pings only when mosquitto_loop_misc finds its keep-alive due, so it is called
// here just then: its clock counts whole seconds from stamps no later than ours, so it agrees,
// and each call queues one PINGREQ. Any traffic from the broker counts as the answer.
int Link::keepAlive() {
    const auto now = Clock::now();
    if (pingSent_ != Clock::time_point{}) {
        if (now < pingSent_ + settings_.pingTimeout) return MOSQ_ERR_SUCCESS;
        lostCause_ = fmt::format("no answer to a ping within {}", inSeconds(settings_.pingTimeout));
        return MOSQ_ERR_KEEPALIVE;
    }
    if (now < std::min(lastIn_, lastOut_) + settings_.keepAlive) return MOSQ_ERR_SUCCESS;
    const int rc = mosquitto_loop_misc(mosq_);
    // As the library does on a ping: both clocks start again from now.
    pingSent_ = lastIn_ = lastOut_ = now;
    return rc;
}

// When the loop must wake for the keep-alive. A ping due for silence from the broker alone goes
// out on any earlier wake-up, so an agent publishing on its own cycle pings on one of its
// cycles; the loop wakes for it only half a keep-alive later.
Link::Clock::time_point Link::keepAliveWake() const {
    if (pingSent_ != Clock::time_point{}) return pingSent_ + settings_.pingTimeout;
    return std::min(lastOut_ + settings_.keepAlive, lastIn_ + settings_.keepAlive * 3 / 2);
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
    reading_ = false;
    {
        std::lock_guard lock(state_);
        connected_ = false;
    }
    if (!mosq_ || down_ || mosquitto_socket(mosq_) < 0) return;
    mosquitto_disconnect(mosq_);
    const auto until = Clock::now() + limit;
    while (mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_) && Clock::now() < until) {
        if (step(until, -1, nullptr) != MOSQ_ERR_SUCCESS) return;
    }
    // The broker closes its end after the DISCONNECT. What it sends until then is discarded
    // unread by the library, so none of it is acknowledged; the socket goes with the link.
    const int sock = mosquitto_socket(mosq_);
    char scratch[4096];
    while (sock >= 0 && Clock::now() < until) {
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, pollMs(until)) <= 0) return;
        const ssize_t got = ::recv(sock, scratch, sizeof scratch, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
}
