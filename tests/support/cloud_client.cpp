#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "support.hpp"

using namespace std::chrono_literals;

namespace testsupport {
namespace {

constexpr auto kOperationTimeout = 5s;
constexpr auto kReconnectPause = 50ms;  // between reconnection attempts

std::string newClientId() {
    static std::atomic<int> counter{0};
    return "cloud-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Paho C 1.3 serves all clients of a process from one network thread that waits up to a
// second in poll() on the sockets it had when the wait began. A new connection (first
// connect or reconnect) is only noticed when that wait ends, which costs about a second per
// step of the handshake. Any traffic on a socket in the wait set ends the wait early, so
// while a client connects, a hidden client of the same process, connected to a minimal
// in-process MQTT endpoint, sends UNSUBSCRIBEs whose UNSUBACKs wake the thread. The real
// broker never sees any of it.
class Waker {
public:
    // The process-wide instance, created on demand and kept while someone holds it.
    static std::shared_ptr<Waker> acquire() {
        static std::mutex mutex;
        static std::weak_ptr<Waker> current;
        std::lock_guard lock(mutex);
        auto waker = current.lock();
        if (!waker) {
            waker = std::shared_ptr<Waker>(new Waker());
            current = waker;
        }
        return waker;
    }

    ~Waker() {
        if (client_) {
            try {
                client_->disconnect(0)->wait_for(1s);
            } catch (const mqtt::exception&) {
            }
            client_.reset();
        }
        if (server_.joinable()) {
            const char stop = 1;
            while (::write(stopPipe_[1], &stop, 1) < 0 && errno == EINTR) {
            }
            server_.join();
        }
        closeFds();
    }

    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    void nudge() {
        if (!client_ || !client_->is_connected()) return;
        try {
            client_->unsubscribe("wake");
        } catch (const mqtt::exception&) {
        }
    }

private:
    // Without a working endpoint nudge() does nothing and connections are merely slower.
    Waker() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listenFd_ < 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0 ||
            ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            closeFds();
            return;
        }
        server_ = std::thread([this] { serve(); });

        client_ = std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                                                       newClientId() + "-waker");
        auto opts = mqtt::connect_options_builder()
                        .mqtt_version(MQTTVERSION_3_1_1)
                        .clean_session(true)
                        .keep_alive_interval(0s)
                        .finalize();
        try {
            client_->connect(opts)->wait_for(kOperationTimeout);
        } catch (const mqtt::exception&) {
        }
    }

    void closeFds() {
        for (int* fd : {&listenFd_, &stopPipe_[0], &stopPipe_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    // Answers CONNECT, SUBSCRIBE, UNSUBSCRIBE and PINGREQ; nothing else is needed.
    void serve() {
        std::map<int, std::string> conns;  // socket -> unparsed input
        for (;;) {
            std::vector<pollfd> fds{{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
            for (const auto& [fd, _] : conns) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) conns.emplace(fd, std::string());
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const int fd = fds[i].fd;
                char buf[512];
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0 || !handle(fd, conns[fd].append(buf, static_cast<size_t>(n)))) {
                    ::close(fd);
                    conns.erase(fd);
                }
            }
        }
        for (const auto& [fd, _] : conns) ::close(fd);
    }

    // Consumes the complete packets in `in`; false when the connection should close.
    static bool handle(int fd, std::string& in) {
        for (;;) {
            // Fixed header: type byte, then the remaining length in up to four 7-bit groups.
            size_t pos = 1, length = 0;
            for (int shift = 0;; shift += 7) {
                if (pos >= in.size()) return true;
                if (shift > 21) return false;
                const auto byte = static_cast<unsigned char>(in[pos++]);
                length |= static_cast<size_t>(byte & 0x7f) << shift;
                if (!(byte & 0x80)) break;
            }
            if (in.size() < pos + length) return true;
            const int type = static_cast<unsigned char>(in[0]) >> 4;
            const std::string body = in.substr(pos, length);
            in.erase(0, pos + length);
            std::string reply;
            if (type == 1) reply = std::string("\x20\x02\x00\x00", 4);  // CONNACK, accepted
            if (type == 8 && body.size() >= 2) reply = std::string("\x90\x03", 2) + body.substr(0, 2) + '\0';
            if (type == 10 && body.size() >= 2) reply = std::string("\xb0\x02", 2) + body.substr(0, 2);
            if (type == 12) reply = std::string("\xd0\x00", 2);  // PINGRESP
            if (type == 14) return false;                        // DISCONNECT
            if (!reply.empty() && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return false;
        }
    }

    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread server_;
    std::unique_ptr<mqtt::async_client> client_;
};

}  // namespace

struct CloudClient::Impl {
    std::string uri;
    mqtt::connect_options options;
    std::mutex m;
    std::condition_variable cv;
    std::deque<Received> queue;
    std::vector<std::pair<std::string, int>> subscriptions;
    bool connected = false;
    bool lost = false;
    bool stopping = false;
    mqtt::token_ptr resubscribe;  // renewal of the subscriptions after the latest connection
    std::string tlsErrors;
    std::thread reconnector;
    std::shared_ptr<Waker> waker = Waker::acquire();
    // Last member: destroyed first, so no Paho callback can run into the members above.
    mqtt::async_client client;

    explicit Impl(const std::string& serverUri) : uri(serverUri), client(serverUri, newClientId()) {
        client.set_connected_handler([this](const std::string&) { onConnected(); });
        client.set_connection_lost_handler([this](const std::string&) { onConnectionLost(); });
        client.set_message_callback([this](mqtt::const_message_ptr msg) { onMessage(msg); });
    }

    ~Impl() {
        {
            std::lock_guard lock(m);
            stopping = true;
        }
        cv.notify_all();
        if (reconnector.joinable()) reconnector.join();
        try {
            client.disconnect(0)->wait_for(2s);
        } catch (const mqtt::exception&) {
        }
    }

    bool isStopping() {
        std::lock_guard lock(m);
        return stopping;
    }

    // One connection attempt; "" on success, otherwise why it failed.
    std::string connectOnce() {
        try {
            auto tok = client.connect(options);
            const auto deadline = std::chrono::steady_clock::now() + kOperationTimeout + 2s;
            while (!tok->wait_for(5ms)) {
                if (std::chrono::steady_clock::now() >= deadline) return "timed out";
                if (isStopping()) return "stopped";
                waker->nudge();
            }
            return {};
        } catch (const mqtt::exception& e) {
            return e.what();
        }
    }

    // Paho's own automatic reconnect only retries every few seconds; this retries at once
    // and then every kReconnectPause, so a restarted broker is back in use quickly.
    void reconnectLoop() {
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [this] { return stopping || lost; });
            if (stopping) return;
            lock.unlock();
            const bool ok = connectOnce().empty();
            lock.lock();
            if (ok) {
                lost = false;
            } else if (cv.wait_for(lock, kReconnectPause, [this] { return stopping; })) {
                return;
            }
        }
    }

    void onConnected() {
        std::vector<std::pair<std::string, int>> subs;
        {
            std::lock_guard lock(m);
            connected = true;
            subs = subscriptions;
        }
        mqtt::token_ptr tok;
        if (!subs.empty()) {
            auto topics = std::make_shared<mqtt::string_collection>();
            mqtt::iasync_client::qos_collection qos;
            for (const auto& [topic, q] : subs) {
                topics->push_back(topic);
                qos.push_back(q);
            }
            try {
                tok = client.subscribe(topics, qos);
            } catch (const mqtt::exception&) {
                // The client stays not ready; the next reconnection tries again.
            }
        }
        std::lock_guard lock(m);
        resubscribe = tok;
    }

    void onConnectionLost() {
        {
            std::lock_guard lock(m);
            connected = false;
            lost = true;
        }
        cv.notify_all();
    }

    void onMessage(const mqtt::const_message_ptr& msg) {
        Received r{msg->get_topic(), msg->to_string(), std::chrono::system_clock::now(), msg->is_retained(),
                   msg->get_qos()};
        {
            std::lock_guard lock(m);
            queue.push_back(std::move(r));
        }
        cv.notify_all();
    }

    bool ready() {
        mqtt::token_ptr tok;
        {
            std::lock_guard lock(m);
            if (!connected) return false;
            tok = resubscribe;
        }
        if (!client.is_connected()) return false;
        if (!tok) return true;
        try {
            return tok->try_wait();
        } catch (const mqtt::exception&) {
            return false;
        }
    }
};

CloudClient::CloudClient(const std::string& uri, const std::string& user, const std::string& password, const Pki* pki)
    : impl_(std::make_unique<Impl>(uri)) {
    Impl& im = *impl_;
    auto builder = mqtt::connect_options_builder()
                       .mqtt_version(MQTTVERSION_3_1_1)  // no silent second try with MQTT 3.1
                       .clean_session(true)
                       .keep_alive_interval(10s)
                       .connect_timeout(kOperationTimeout);
    if (!user.empty()) builder.user_name(user).password(password);
    if (pki) {
        auto ssl = mqtt::ssl_options_builder()
                       .trust_store(pki->caCert.string())
                       .key_store(pki->clientCert.string())
                       .private_key(pki->clientKey.string())
                       .enable_server_cert_auth(true)
                       .verify(true)  // also checks the host name against the certificate
                       .ssl_version(MQTT_SSL_VERSION_TLS_1_2)
                       .error_handler([&im](const std::string& err) {
                           std::lock_guard lock(im.m);
                           im.tlsErrors += err;
                       })
                       .finalize();
        builder.ssl(std::move(ssl));
    }
    im.options = builder.finalize();

    const std::string failure = im.connectOnce();
    if (failure.empty()) {
        im.reconnector = std::thread([&im] { im.reconnectLoop(); });
        return;
    }
    std::string tls;
    {
        std::lock_guard lock(im.m);
        tls = im.tlsErrors;
    }
    throw std::runtime_error("CloudClient: cannot connect to " + uri + ": " + failure +
                             (tls.empty() ? "" : " (TLS: " + tls + ")"));
}

CloudClient::~CloudClient() = default;

void CloudClient::subscribe(const std::string& topicFilter, int qos) {
    {
        std::lock_guard lock(impl_->m);
        impl_->subscriptions.emplace_back(topicFilter, qos);
    }
    std::string failure;
    try {
        if (impl_->client.subscribe(topicFilter, qos)->wait_for(kOperationTimeout)) return;
        failure = "timed out";
    } catch (const mqtt::exception& e) {
        failure = e.what();
    }
    {
        std::lock_guard lock(impl_->m);
        impl_->subscriptions.pop_back();
    }
    throw std::runtime_error("CloudClient: subscribe to " + topicFilter + " failed: " + failure);
}

bool CloudClient::waitReady(std::chrono::milliseconds timeout) {
    return waitFor([this] { return impl_->ready(); }, timeout);
}

std::optional<Received> CloudClient::next(std::chrono::milliseconds timeout) {
    return nextOn("#", timeout);
}

std::optional<Received> CloudClient::nextOn(const std::string& topicFilter, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->m);
    std::optional<Received> found;
    impl_->cv.wait_for(lock, timeout, [&] {
        auto& q = impl_->queue;
        for (auto it = q.begin(); it != q.end(); ++it) {
            // "#" here takes everything, '$' topics included.
            if (topicFilter == "#" || topicMatches(topicFilter, it->topic)) {
                found = std::move(*it);
                q.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

void CloudClient::clear() {
    std::lock_guard lock(impl_->m);
    impl_->queue.clear();
}

void CloudClient::publish(const std::string& topic, const std::string& payload, int qos, bool retained) {
    if (!waitFor([this] { return impl_->client.is_connected(); }, kOperationTimeout))
        throw std::runtime_error("CloudClient: not connected to " + impl_->uri + ", cannot publish on " + topic);
    std::string failure;
    try {
        auto msg = mqtt::make_message(topic, payload, qos, retained);
        if (impl_->client.publish(msg)->wait_for(kOperationTimeout)) return;
        failure = "timed out";
    } catch (const mqtt::exception& e) {
        failure = e.what();
    }
    throw std::runtime_error("CloudClient: publish on " + topic + " failed: " + failure);
}

}  // namespace testsupport
