#include "refusing_broker.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support.hpp"

namespace testsupport {

namespace {

// Packet types (the high nibble of the first byte).
constexpr unsigned char connectType = 1, publishType = 3, pubrelType = 6, subscribeType = 8, unsubscribeType = 10,
                        pingreqType = 12, disconnectType = 14;
constexpr std::size_t packetLimit = 1u << 20;

std::string remainingLength(std::size_t n) {
    std::string out;
    do {
        unsigned char byte = n % 128;
        n /= 128;
        if (n > 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (n > 0);
    return out;
}

std::string packet(unsigned char first, const std::string& body) {
    return std::string(1, static_cast<char>(first)) + remainingLength(body.size()) + body;
}

std::string twoBytes(unsigned v) {
    return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

unsigned readTwo(const std::string& s, std::size_t at) {
    return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}

// A length-prefixed string at *at, advancing it; nullopt when it runs past the end.
std::optional<std::string> readString(const std::string& s, std::size_t* at) {
    if (*at + 2 > s.size()) return std::nullopt;
    const std::size_t len = readTwo(s, *at);
    if (*at + 2 + len > s.size()) return std::nullopt;
    std::string out = s.substr(*at + 2, len);
    *at += 2 + len;
    return out;
}

}  // namespace

struct RefusingBroker::Client {
    int fd = -1;
    unsigned connection = 0;  // 0 until its CONNECT is answered
    std::string in;
    std::vector<std::string> granted;
};

RefusingBroker::RefusingBroker() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("refusing broker: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
}

RefusingBroker::~RefusingBroker() {
    {
        std::lock_guard l(m_);
        stop_ = true;
    }
    (void)eventfd_write(wakeFd_, 1);
    thread_.join();
    for (auto& c : clients_) ::close(c->fd);
    ::close(listenFd_);
    ::close(wakeFd_);
}

std::string RefusingBroker::url() const {
    return "tcp://127.0.0.1:" + std::to_string(port_);
}

void RefusingBroker::refuseWhen(Rule rule) {
    std::lock_guard l(m_);
    rule_ = std::move(rule);
}

void RefusingBroker::refuseAll() {
    refuseWhen([](const SubscribeEvent&) { return true; });
}

void RefusingBroker::grantAll() {
    refuseWhen(nullptr);
}

void RefusingBroker::answerNoSubscriptions() {
    std::lock_guard l(m_);
    silent_ = true;
}

std::vector<SubscribeRecord> RefusingBroker::subscriptions() const {
    std::lock_guard l(m_);
    return subscriptions_;
}

bool RefusingBroker::waitSubscriptions(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock l(m_);
    return changed_.wait_for(l, timeout, [&] { return subscriptions_.size() >= n; });
}

unsigned RefusingBroker::connections() const {
    std::lock_guard l(m_);
    return connections_;
}

bool RefusingBroker::waitConnections(unsigned n, std::chrono::milliseconds timeout) const {
    std::unique_lock l(m_);
    return changed_.wait_for(l, timeout, [&] { return connections_ >= n; });
}

int RefusingBroker::publish(const std::string& topic, const std::string& payload) {
    const std::string p = packet(publishType << 4, twoBytes(static_cast<unsigned>(topic.size())) + topic + payload);
    std::lock_guard l(m_);
    int sent = 0;
    for (auto& c : clients_) {
        const bool wanted = std::any_of(c->granted.begin(), c->granted.end(),
                                        [&](const std::string& f) { return topicMatches(f, topic); });
        if (!wanted) continue;
        send(*c, p);
        ++sent;
    }
    return sent;
}

std::optional<PublishedMessage> RefusingBroker::nextPublished(const std::string& filter,
                                                              std::chrono::milliseconds timeout) {
    std::unique_lock l(m_);
    std::optional<PublishedMessage> found;
    changed_.wait_for(l, timeout, [&] {
        const auto it = std::find_if(published_.begin(), published_.end(),
                                     [&](const PublishedMessage& m) { return topicMatches(filter, m.topic); });
        if (it == published_.end()) return false;
        found = *it;
        published_.erase(it);
        return true;
    });
    return found;
}

void RefusingBroker::dropClients() {
    std::lock_guard l(m_);
    for (auto& c : clients_) ::shutdown(c->fd, SHUT_RDWR);
}

void RefusingBroker::loop() {
    for (;;) {
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        {
            std::lock_guard l(m_);
            if (stop_) return;
            for (auto& c : clients_) fds.push_back({c->fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
        if (fds[0].revents & POLLIN) accept();
        if (fds[1].revents & POLLIN) {
            eventfd_t ignored = 0;
            (void)eventfd_read(wakeFd_, &ignored);
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            std::lock_guard l(m_);
            const auto it =
                std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c->fd == fds[i].fd; });
            if (it == clients_.end() || serve(**it)) continue;
            ::close((*it)->fd);
            clients_.erase(it);
        }
    }
}

void RefusingBroker::accept() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto c = std::make_unique<Client>();
    c->fd = fd;
    std::lock_guard l(m_);
    clients_.push_back(std::move(c));
}

// Reads what the client sent and answers every whole packet. Called with m_ held.
bool RefusingBroker::serve(Client& c) {
    char buf[16384];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    c.in.append(buf, static_cast<std::size_t>(n));
    for (;;) {
        std::size_t length = 0, at = 1;
        unsigned shift = 0;
        for (;; ++at, shift += 7) {
            if (at >= c.in.size()) return true;  // the rest of the header is still to come
            const auto byte = static_cast<unsigned char>(c.in[at]);
            length |= static_cast<std::size_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) break;
            if (at == 4) return false;
        }
        ++at;
        if (length > packetLimit) return false;
        if (c.in.size() < at + length) return true;
        const auto first = static_cast<unsigned char>(c.in[0]);
        const std::string body = c.in.substr(at, length);
        c.in.erase(0, at + length);
        if (!handle(c, first, body)) return false;
    }
}

bool RefusingBroker::handle(Client& c, unsigned char first, const std::string& body) {
    const unsigned char type = first >> 4;
    if (c.connection == 0 && type != connectType) return false;
    switch (type) {
        case connectType:
            if (c.connection != 0) return false;
            c.connection = ++connections_;
            send(c, packet(0x20, std::string("\0\0", 2)));
            break;
        case pingreqType:
            send(c, packet(0xd0, ""));
            break;
        case disconnectType:
            return false;
        case subscribeType: {
            if (body.size() < 2) return false;
            std::string codes;
            for (std::size_t at = 2; at < body.size();) {
                const auto topic = readString(body, &at);
                if (!topic || at >= body.size()) return false;
                const auto qos = static_cast<unsigned char>(body[at++] & 0x03);
                SubscribeEvent e{*topic, c.connection, static_cast<unsigned>(subscriptions_.size() + 1)};
                const bool refused = rule_ && rule_(e);
                subscriptions_.push_back({e, refused});
                if (!refused) c.granted.push_back(*topic);
                codes.push_back(static_cast<char>(refused ? 0x80 : std::min<unsigned char>(qos, 1)));
            }
            if (!silent_) send(c, packet(0x90, body.substr(0, 2) + codes));
            break;
        }
        case unsubscribeType: {
            if (body.size() < 2) return false;
            for (std::size_t at = 2; at < body.size();) {
                const auto topic = readString(body, &at);
                if (!topic) return false;
                std::erase(c.granted, *topic);
            }
            send(c, packet(0xb0, body.substr(0, 2)));
            break;
        }
        case publishType: {
            std::size_t at = 0;
            const auto topic = readString(body, &at);
            if (!topic) return false;
            const unsigned qos = (first >> 1) & 0x03;
            if (qos > 0) {
                if (at + 2 > body.size()) return false;
                send(c, packet(qos == 1 ? 0x40 : 0x50, body.substr(at, 2)));  // PUBACK or PUBREC
                at += 2;
            }
            published_.push_back({*topic, body.substr(at)});
            break;
        }
        case pubrelType:
            if (body.size() < 2) return false;
            send(c, packet(0x70, body.substr(0, 2)));  // PUBCOMP
            break;
        default:
            break;
    }
    changed_.notify_all();
    return true;
}

// Called with m_ held; the packets are small and the clients read them.
void RefusingBroker::send(Client& c, const std::string& p) {
    for (std::size_t sent = 0; sent < p.size();) {
        const ssize_t n = ::send(c.fd, p.data() + sent, p.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace testsupport
