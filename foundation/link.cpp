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

#include <memory>
#include <system_error>
#include <thread>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "files.hpp"

using namespace std::chrono_literals;

namespace {

// The reconnection attempts after a loss fall one in each window of time since the loss: the
// first two windows are 1 and 2 s long; from 3 s on a window lasts half the time since the loss
// at its start, at least spreadWindow and at most reconnectLimit.
constexpr auto reconnectLimit = std::chrono::milliseconds(10min);
constexpr auto firstWindow = std::chrono::milliseconds(1s);
constexpr auto secondWindow = std::chrono::milliseconds(2s);
constexpr auto spreadWindow = std::chrono::milliseconds(12s);
// A session that ends within this long of its CONNECT counts as a failed attempt, and so many
// of them in a row are logged as a sign of another client with the same id.
constexpr auto briefSession = 10s;
constexpr unsigned briefWarning = 3;
// The shortest time between two CONNECTs of one agent.
constexpr auto connectSpacing = 1s;
// How often a thread waiting for another thread's loop looks again (and at the closing flag).
constexpr auto waitStep = 100ms;
// Completed message ids kept for waiters that have not looked yet.
constexpr std::size_t doneKept = 256;
// SUBACK return codes from here on are refusals (0x80 in MQTT 3.1.1).
constexpr int firstRefusal = 0x80;

void libraryInit() {
    static const int once = mosquitto_lib_init();
    (void)once;
}

int pollMs(Link::Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Link::Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

std::string inSeconds(std::chrono::milliseconds d) {
    return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

std::string refusal(const std::string& topic, int code) {
    return fmt::format("subscription to {} refused by the broker (return code {})", topic, code);
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

BioPtr memoryBio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// OpenSSL's reason for the latest failure, and the error queue emptied.
std::string tlsReason() {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason ? reason : "unknown error";
}

// A client context of TLS 1.2 or later that trusts only the roots in caPem, presents the
// certificate chain in certPem with the key in keyPem, and verifies the broker's certificate;
// the broker's name is set per address (tlsExpectHost).
Error clientContext(const TlsFiles& files, const std::string& caPem, const std::string& certPem,
                    const std::string& keyPem, SSL_CTX** out) {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        return Error(fmt::format("TLS context: {}", tlsReason()));
    }
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);

    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    int roots = 0;
    BioPtr caBio = memoryBio(caPem);
    while (X509Ptr root{PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr)}) {
        if (X509_STORE_add_cert(store, root.get()) != 1) return Error(fmt::format("{}: {}", files.caFile, tlsReason()));
        ++roots;
    }
    ERR_clear_error();
    if (roots == 0) return Error(fmt::format("{}: no certificate found", files.caFile));

    BioPtr certBio = memoryBio(certPem);
    X509Ptr leaf{PEM_read_bio_X509_AUX(certBio.get(), nullptr, nullptr, nullptr)};
    if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
        return Error(fmt::format("{}: {}", files.certFile, tlsReason()));
    }
    while (X509Ptr link{PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)}) {
        if (SSL_CTX_add1_chain_cert(ctx.get(), link.get()) != 1) {
            return Error(fmt::format("{}: {}", files.certFile, tlsReason()));
        }
    }
    ERR_clear_error();

    BioPtr keyBio = memoryBio(keyPem);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
        return Error(fmt::format("{}: {}", files.keyFile, tlsReason()));
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    *out = ctx.release();
    return {};
}

// A client context of TLS 1.2 or later that verifies the broker against the system's trusted
// roots, with no certificate of its own; null on failure (tlsReason() says why).
SSL_CTX* systemRootsContext() {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return nullptr;
    }
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx.release();
}

// The broker's certificate must name host: a DNS name, or an IP address given as one.
void tlsExpectHost(SSL_CTX* ctx, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
    X509_VERIFY_PARAM_set1_ip(param, nullptr, 0);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    ERR_clear_error();
}

// The error of a connect that did not complete (refused, unreachable, timed out by the kernel).
int socketError(int sock) {
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : errno;
}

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

namespace {

struct PauseWindow {
    std::chrono::milliseconds start, length;
};

std::chrono::milliseconds pauseWindowLength(std::chrono::milliseconds start) {
    if (start < firstWindow) return firstWindow;
    if (start < firstWindow + secondWindow) return secondWindow;
    return std::clamp<std::chrono::milliseconds>(start / 2, spreadWindow, reconnectLimit);
}

// The window that holds `at` (time since the loss).
PauseWindow pauseWindowAt(std::chrono::milliseconds at) {
    PauseWindow w{0ms, firstWindow};
    while (w.start + w.length <= at) {
        if (w.length == reconnectLimit) {
            // From here on every window is as long: jump straight to the one that holds `at`.
            w.start += (at - w.start) / reconnectLimit * reconnectLimit;
            break;
        }
        w.start += w.length;
        w.length = pauseWindowLength(w.start);
    }
    return w;
}

// Window n (0 for the first attempt's).
PauseWindow pauseWindowNumber(unsigned n) {
    PauseWindow w{0ms, firstWindow};
    for (unsigned i = 0; i < n; ++i) {
        if (w.length == reconnectLimit) {
            w.start += reconnectLimit * static_cast<long long>(n - i);
            break;
        }
        w.start += w.length;
        w.length = pauseWindowLength(w.start);
    }
    return w;
}

}  // namespace

std::chrono::milliseconds reconnectPause(unsigned attempt, std::chrono::milliseconds sinceLoss,
                                         std::mt19937_64& random) {
    if (attempt == 0) {
        std::uniform_int_distribution<long long> pick(0, firstWindow.count() - 1);
        return std::chrono::milliseconds(pick(random));
    }
    // The next attempt goes in the next window at the same relative place as this one in its
    // window. Sessions that lost the connection together drew their places at random from the
    // first window, so their attempts stay spread evenly over each window, and the gap between
    // two attempts of one session is never longer than the longer of the two windows.
    sinceLoss = std::max(sinceLoss, 0ms);
    // The attempt just made was meant for window attempt - 1. One that ended in the window after
    // (a late wake-up, a slow refusal) takes its place from the start of that window, so that
    // sessions running late together keep their places in turn and stay spread.
    const PauseWindow meant = pauseWindowNumber(attempt - 1);
    if (sinceLoss >= meant.start && sinceLoss < meant.start + 2 * meant.length) {
        const std::chrono::milliseconds next = meant.start + meant.length, nextLength = pauseWindowLength(next);
        const auto place = (sinceLoss - meant.start) % meant.length;
        const auto at = next + std::chrono::milliseconds(place.count() * nextLength.count() / meant.length.count());
        if (at > sinceLoss) return at - sinceLoss;
    }
    // Otherwise (an attempt that took longer still, or attempts counted on through refusals):
    // the window after the one that holds this moment.
    const PauseWindow w = pauseWindowAt(sinceLoss);
    const std::chrono::milliseconds next = w.start + w.length, nextLength = pauseWindowLength(next);
    const auto place = (sinceLoss - w.start).count() * nextLength.count() / w.length.count();
    return next + std::chrono::milliseconds(place) - sinceLoss;
}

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

// The library names the address it connects to in the handshake; it is given the address found
// for the host, so the host as written is named here instead, before the first message goes out.
void Link::onTlsInfo(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    const auto* link = static_cast<const Link*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (link && !link->serverName_.empty()) {
        SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), link->serverName_.c_str());
    }
}

std::string Link::causeOf(int rc) const {
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    // While connecting, the library's own line says why a handshake failed (a refused TLS
    // handshake reaches us as a protocol error or a lost connection).
    if ((rc == MOSQ_ERR_TLS || connecting_) && !lastLibraryError_.empty()) text += ": " + lastLibraryError_;
    return text;
}

Error Link::connect(int stopFd, bool* stopped) {
    if (!mosq_ || wakeFd_ < 0) return Error(fmt::format("mqtt client: {}", std::strerror(errno)));
    if (settings_.uris.empty()) return Error("no servers defined to connect to");
    if (Error e = loadTls()) return Error(fmt::format("TLS settings: {}", e));
    std::string failures;
    for (const std::string& uri : settings_.uris) {
        const auto address = parseBrokerAddress(uri);
        const Error e =
            address ? tryAddress(*address, stopFd, stopped) : Error(fmt::format("{}: not a broker address", uri));
        if (stopped && *stopped) return Error("stopped while connecting");
        if (!e) {
            failureLogged_.clear();
            connectedAt_ = Clock::now();
            std::lock_guard lock(state_);
            connected_ = true;
            return {};
        }
        failures += (failures.empty() ? "" : "; ") + e.msg;
    }
    return Error(failures);
}

// Reads the trusted roots, the certificate chain and the key once, into a context of our own
// that the library uses as it is for every later connection.
Error Link::loadTls() {
    if (!settings_.tls || tls_) return {};
    const TlsFiles& files = *settings_.tls;
    std::string ca, cert, key;
    Error e = readWholeFile(files.caFile, ca);
    if (!e) e = readWholeFile(files.certFile, cert);
    if (!e) e = readWholeFile(files.keyFile, key);
    if (!e) e = clientContext(files, ca, cert, key, &tls_);
    OPENSSL_cleanse(key.data(), key.size());
    if (e) return e;
    return useTlsContext();
}

// The library uses our context as it is: the broker's name is checked by it (tlsExpectHost) and
// named in the handshake by onTlsInfo.
Error Link::useTlsContext() {
    SSL_CTX_set_app_data(tls_, this);
    SSL_CTX_set_info_callback(tls_, onTlsInfo);
    mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (const int rc = mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, tls_); rc != MOSQ_ERR_SUCCESS) {
        return Error(causeOf(rc));
    }
    return {};
}

Error Link::tryAddress(const BrokerAddress& address, int stopFd, bool* stopped) {
    currentAddress_ = address.text;
    if (address.tls && !tls_) {
        // Without files of ours, the system's trusted roots, in a context of ours as well: the
        // library checks the broker's name against the address it is given, which is numeric.
        tls_ = systemRootsContext();
        if (!tls_) return Error(fmt::format("{}: TLS settings: {}", address.text, tlsReason()));
        if (Error e = useTlsContext()) return Error(fmt::format("{}: TLS settings: {}", address.text, e));
    }
    std::vector<std::string> numeric;
    if (Error e = resolve(address.host, numeric, stopFd, stopped)) {
        if (stopped && *stopped) return e;
        unresolved(address, e);
        return Error(fmt::format("{}: {}", address.text, e));
    }
    if (address.tls) tlsExpectHost(tls_, address.host);
    serverName_ = address.host;
    // The library's own lines explain a failed handshake; outside connecting they cost CPU only.
    mosquitto_log_callback_set(mosq_, onLogCb);
    const Error e = handshake(address, numeric, stopFd, stopped);
    mosquitto_log_callback_set(mosq_, nullptr);
    return e;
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

void Link::failedAttempt(const std::string& address, const Error& cause) {
    if (!failureLogged_.insert(address).second) return;
    // An attempt's error names its address first: named once in the line.
    std::string_view why = cause.msg;
    if (why.starts_with(address + ": ")) why.remove_prefix(address.size() + 2);
    log_.Error("[MQTT] Connection to broker {} failed: {}\n", address, why);
}

Error Link::handshake(const BrokerAddress& address, const std::vector<std::string>& numeric, int stopFd,
                      bool* stopped) {
    const auto until = Clock::now() + settings_.connectLimit;
    for (int protocol : {MQTT_PROTOCOL_V311, MQTT_PROTOCOL_V31}) {
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocol);
        ack_ = -1;
        lastLibraryError_.clear();
        lostCause_.clear();
        // The library connects to the first address that takes the TCP connect, as it would
        // for the host's own lookup; the connect, the TLS handshake and the CONNACK go on in
        // the loop, within the limit.
        // A broker takes one CONNECT a second per client id (AWS IoT Core throttles the rest).
        while (Clock::now() < lastConnect_ + connectSpacing) {
            step(lastConnect_ + connectSpacing, stopFd, stopped);
            if (stopped && *stopped) return Error("stopped while connecting");
        }
        lastConnect_ = Clock::now();
        int rc = MOSQ_ERR_NO_CONN;
        for (const std::string& ip : numeric) {
            rc = mosquitto_connect_async(mosq_, ip.c_str(), address.port, static_cast<int>(settings_.keepAlive.count()));
            if (rc == MOSQ_ERR_SUCCESS) break;
        }
        if (rc != MOSQ_ERR_SUCCESS) return Error(fmt::format("{}: {}", address.text, causeOf(rc)));
        lastIn_ = lastOut_ = Clock::now();
        pingSent_ = {};
        connecting_ = true;
        const Error e = awaitAck(until, stopFd, stopped);
        connecting_ = false;
        if (stopped && *stopped) return e;
        // A broker that refuses 3.1.1 is asked again with 3.1.
        if (ack_ == CONNACK_REFUSED_PROTOCOL_VERSION) continue;
        return e ? Error(fmt::format("{}: {}", address.text, e.msg)) : Error();
    }
    return Error(fmt::format("{}: {}", address.text, mosquitto_connack_string(ack_)));
}

Error Link::awaitAck(Clock::time_point until, int stopFd, bool* stopped) {
    while (ack_ < 0) {
        const int rc = step(until, stopFd, stopped);
        if (stopped && *stopped) return Error("stopped while connecting");
        if (rc != MOSQ_ERR_SUCCESS && ack_ < 0) return Error(lostCause_.empty() ? causeOf(rc) : lostCause_);
        if (ack_ < 0 && mosquitto_socket(mosq_) < 0) return Error(lostCause_.empty() ? "connection lost" : lostCause_);
        // The socket of a failed attempt is closed by the next one, and not watched till then.
        if (ack_ < 0 && Clock::now() >= until) {
            return Error(fmt::format("no answer from the broker within {}", inSeconds(settings_.connectLimit)));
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

void Link::lost(const std::string& cause) {
    // A broker that refuses the renewal at every return is not asked again at once each time:
    // the pauses grow from the first of these losses on, as while it is unreachable.
    const bool refusedAgain = renewalRefused_ && refusalsInARow_;
    refusalsInARow_ = renewalRefused_;
    renewalRefused_ = false;
    renewals_.clear();
    down_ = true;
    {
        std::lock_guard lock(state_);
        connected_ = false;
        ++generation_;
        changed_.notify_all();
    }
    log_.Info("[MQTT] Connection to broker {} lost: {}\n", currentAddress_, cause);
    const auto now = Clock::now();
    // A session that ends right after it was made (another client taking the same id over, a
    // broker that drops it at once) is one more failed attempt of the outage before it: the
    // pauses go on growing instead of starting again from the shortest.
    const auto lasted = now - connectedAt_;
    const bool brief = connectedAt_ != Clock::time_point{} && lasted < briefSession;
    briefInARow_ = brief ? briefInARow_ + 1 : 0;
    if (briefInARow_ == briefWarning) {
        log_.Warn("[MQTT] Connection to broker {} dropped {} s after it was made, {} times in a row: another client "
                   "may be connecting with the id {}\n",
                   currentAddress_, std::chrono::duration_cast<std::chrono::seconds>(lasted).count(), briefInARow_,
                   settings_.clientId);
    }
    if (refusedAgain || (brief && lostAt_ != Clock::time_point{})) {
        schedule(now, reconnectPause(++attempt_, std::chrono::duration_cast<std::chrono::milliseconds>(now - lostAt_),
                                     random_));
        return;
    }
    attempt_ = 0;
    lostAt_ = now;
    schedule(now, reconnectPause(attempt_, 0ms, random_));
}

// The next attempt after pause, moved on as a whole when it would come within connectSpacing of
// the last CONNECT: it keeps its place in its window, so sessions that lost the connection
// together stay spread.
void Link::schedule(Clock::time_point now, std::chrono::milliseconds pause) {
    nextAttempt_ = now + pause;
    if (const auto earliest = lastConnect_ + connectSpacing; nextAttempt_ < earliest && earliest > now) {
        nextAttempt_ += earliest - now;
    }
}

// A connection made after a loss: a new outage logs its failed attempts again.
void Link::connectedAgain() {
    failureLogged_.clear();
    connectedAt_ = Clock::now();
    down_ = false;
    std::lock_guard lock(state_);
    connected_ = true;
}

void Link::reconnect(int stopFd, bool* stopped) {
    for (const std::string& uri : settings_.uris) {
        const auto address = parseBrokerAddress(uri);
        if (!address) continue;
        const Error e = tryAddress(*address, stopFd, stopped);
        // The attempt is made again after the next start, if any; the socket goes with the link.
        if (stopped && *stopped) return;
        if (e) {
            failedAttempt(address->text, e);
            continue;
        }
        connectedAgain();
        log_.Info("[MQTT] Connection to broker {} restored after {} attempts\n", address->text, attempt_ + 1);
        onReconnected_();
        return;
    }
    const auto now = Clock::now();
    schedule(now, reconnectPause(++attempt_, std::chrono::duration_cast<std::chrono::milliseconds>(now - lostAt_),
                                 random_));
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

// A change of the TLS files, handed from the thread that asks for it to the loop thread.
struct Link::Switch {
    TlsFiles files;
    std::unique_ptr<SSL_CTX, CtxFree> material;  // the new roots and pair, read and checked
    bool done = false;                           // with state_
    Error result;
};

Error Link::reconnectWith(const TlsFiles& files) {
    if (!mosq_ || wakeFd_ < 0) return Error(fmt::format("mqtt client: {}", std::strerror(EINVAL)));
    // Read and checked here, so that files that cannot be used leave the connection alone.
    std::string ca, cert, key;
    Error e = readWholeFile(files.caFile, ca);
    if (!e) e = readWholeFile(files.certFile, cert);
    if (!e) e = readWholeFile(files.keyFile, key);
    SSL_CTX* material = nullptr;
    if (!e) e = clientContext(files, ca, cert, key, &material);
    OPENSSL_cleanse(key.data(), key.size());
    if (e) return Error(fmt::format("TLS settings: {}", e));
    auto job = std::make_shared<Switch>();
    job->files = files;
    job->material.reset(material);
    {
        std::lock_guard lock(state_);
        if (abandoned_) return Error("the session is closing");
        switch_ = job;
    }
    const eventfd_t one = 1;
    (void)eventfd_write(wakeFd_, one);
    for (;;) {
        {
            std::lock_guard lock(state_);
            if (job->done) return job->result;
            if (abandoned_) return Error("the session is closing");
        }
        // Made here unless another thread runs the loop; that one makes it after its turn.
        if (std::unique_lock loop(loop_, std::try_to_lock); loop) {
            takeSwitch(-1, nullptr);
            continue;
        }
        std::unique_lock lock(state_);
        if (!job->done && !abandoned_) changed_.wait_for(lock, waitStep);
    }
}

// Loop thread: makes the change asked for, if any, and tells its outcome.
void Link::takeSwitch(int stopFd, bool* stopped) {
    std::shared_ptr<Switch> job;
    {
        std::lock_guard lock(state_);
        job = std::move(switch_);
    }
    if (!job) return;
    Error result = switchNow(*job, stopFd, stopped);
    std::lock_guard lock(state_);
    job->result = std::move(result);
    job->done = true;
    changed_.notify_all();
}

Error Link::switchNow(Switch& job, int stopFd, bool* stopped) {
    if (closed_) return Error("the session is closing");
    // The new roots for tls_, and the new pair presented in place of the one it was made with.
    // The library keeps using tls_ itself: a context of its own cannot be swapped for another.
    SSL_CTX* material = job.material.release();
    if (!tls_) {
        tls_ = material;
        if (Error e = useTlsContext()) return Error(fmt::format("TLS settings: {}", e));
    } else {
        SSL_CTX_set1_cert_store(tls_, SSL_CTX_get_cert_store(material));
        if (pair_) SSL_CTX_free(pair_);
        pair_ = material;
        SSL_CTX_set_cert_cb(tls_, onCertRequest, this);
    }
    settings_.tls = job.files;

    // The current connection ends as on a stop, and the new one is made at once.
    if (!down_ && mosquitto_socket(mosq_) >= 0) {
        mosquitto_disconnect(mosq_);
        const auto until = Clock::now() + 250ms;
        while (mosquitto_socket(mosq_) >= 0 && Clock::now() < until) step(until, -1, nullptr);
    }
    {
        std::lock_guard lock(state_);
        connected_ = false;
        ++generation_;
        changed_.notify_all();
    }
    down_ = true;
    renewals_.clear();
    std::string failures, cause;  // of every address, and of the last one without its address
    for (const std::string& uri : settings_.uris) {
        const auto address = parseBrokerAddress(uri);
        if (!address) continue;
        const Error e = tryAddress(*address, stopFd, stopped);
        if (stopped && *stopped) {
            lost("stopped while connecting again");
            return Error("stopped while connecting");
        }
        if (e) {
            failures += (failures.empty() ? "" : "; ") + e.msg;
            cause = e.msg.starts_with(address->text + ": ") ? e.msg.substr(address->text.size() + 2) : e.msg;
            continue;
        }
        connectedAgain();
        log_.Info("[MQTT] Connected to broker {} again with new TLS files\n", address->text);
        onReconnected_();
        return {};
    }
    if (failures.empty()) failures = cause = "no servers defined to connect to";
    lost(cause);
    return Error(failures);
}

// Presents the pair of the latest reconnectWith() when the broker asks for a certificate, in
// place of every one the context was made with.
int Link::onCertRequest(SSL* ssl, void* self) {
    const auto* link = static_cast<const Link*>(self);
    if (!link->pair_) return 1;
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(link->pair_, &chain);
    SSL_certs_clear(ssl);
    return SSL_use_cert_and_key(ssl, SSL_CTX_get0_certificate(link->pair_), SSL_CTX_get0_privatekey(link->pair_), chain,
                                1) == 1
               ? 1
               : 0;
}
