// Broker addresses: their text parsed, and their host names looked up on threads of their own
// within a bound.

#include "link.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "link_internal.hpp"

using linkDetail::inSeconds;
using linkDetail::pollMs;

namespace {

// An IPv4 or IPv6 address as text needs no lookup.
bool isNumericHost(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The addresses of host as the library would look them up, as numeric text in the resolver's
// order; or the resolver's reason for finding none.
Error lookUp(const std::string& host, std::vector<std::string>& numeric) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        return Error(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    }
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        if (std::find(numeric.begin(), numeric.end(), text) == numeric.end()) numeric.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return numeric.empty() ? Error(::gai_strerror(EAI_NONAME)) : Error();
}

}  // namespace

// One name lookup, run on a detached thread that shares this record: whoever stops waiting for
// it just lets go, and a lookup the resolver never answers holds nothing but its own thread.
struct Link::Lookup {
    std::mutex m;
    bool done = false;
    Error failure;
    std::vector<std::string> numeric;
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // readable once done
    ~Lookup() {
        if (fd >= 0) ::close(fd);
    }
};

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

// The addresses of host, looked up on a thread of its own and waited for within the limit. A
// lookup still running from an earlier attempt is waited for again rather than started anew, so
// an unanswering resolver keeps one thread per name; one that finished late serves this attempt.
Error Link::resolve(const std::string& host, std::vector<std::string>& numeric, int stopFd, bool* stopped) {
    if (isNumericHost(host)) {
        numeric = {host};
        return {};
    }
    std::shared_ptr<Lookup>& slot = lookups_[host];
    // A lookup that failed is made again; the record goes once its lock is released.
    if (slot) {
        bool failed = false;
        {
            std::lock_guard lock(slot->m);
            failed = slot->done && slot->failure;
        }
        if (failed) slot.reset();
    }
    if (!slot) {
        auto lookup = std::make_shared<Lookup>();
        if (lookup->fd < 0) return Error(fmt::format("name lookup: {}", std::strerror(errno)));
        try {
            std::thread([lookup, host] {
                std::vector<std::string> found;
                Error failure = lookUp(host, found);
                std::lock_guard lock(lookup->m);
                lookup->failure = std::move(failure);
                lookup->numeric = std::move(found);
                lookup->done = true;
                (void)eventfd_write(lookup->fd, 1);
            }).detach();
        } catch (const std::system_error& e) {
            lookups_.erase(host);
            return Error(fmt::format("name lookup: {}", e.what()));
        }
        slot = std::move(lookup);
    }
    const std::shared_ptr<Lookup> lookup = slot;
    const auto until = Clock::now() + settings_.resolveLimit;
    for (;;) {
        {
            std::lock_guard lock(lookup->m);
            if (lookup->done) {
                lookups_.erase(host);
                if (lookup->failure) return Error(fmt::format("name not resolved: {}", lookup->failure));
                numeric = lookup->numeric;
                return {};
            }
        }
        if (Clock::now() >= until) {
            return Error(fmt::format("name not resolved within {}", inSeconds(settings_.resolveLimit)));
        }
        pollfd fds[2] = {{lookup->fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, stopFd >= 0 ? 2 : 1, pollMs(until)) < 0 && errno != EINTR) {
            return Error(fmt::format("name lookup: {}", std::strerror(errno)));
        }
        if (stopFd >= 0 && (fds[1].revents & POLLIN)) {
            if (stopped) *stopped = true;
            return Error("stopped while resolving");
        }
    }
}

// Logged once per outage for each address, as the loss and the return are.
void Link::unresolved(const BrokerAddress& address, const Error& cause) {
    failedAttempt(address.text, cause);
}
