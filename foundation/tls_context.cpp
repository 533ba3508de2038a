// TLS for the link: the client contexts (the device's trusted roots and key pair, or the
// system's roots), their use by the library, and the change to a new key pair while connected.

#include "link.hpp"

#include <sys/eventfd.h>

#include <cstring>
#include <memory>

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "files.hpp"
#include "link_internal.hpp"
#include "openssl_ptr.hpp"
#include "tls_context.hpp"

using namespace std::chrono_literals;
using linkDetail::tlsReason;
using linkDetail::waitStep;

namespace {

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

}  // namespace

namespace linkDetail {

std::string tlsReason() {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason ? reason : "unknown error";
}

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

}  // namespace linkDetail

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

// The library names the address it connects to in the handshake; it is given the address found
// for the host, so the host as written is named here instead, before the first message goes out.
void Link::onTlsInfo(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    const auto* link = static_cast<const Link*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (link && !link->serverName_.empty()) {
        SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), link->serverName_.c_str());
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
            cause = e.causeText();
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
