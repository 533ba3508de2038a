#include "session.hpp"

#include <chrono>
#include <future>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "files.hpp"
#include "startup.hpp"

using namespace std::chrono_literals;

namespace {

constexpr auto publishLimit = 30s;
constexpr auto subscribeLimit = 30s;
constexpr int quiesceMs = 250;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memoryBio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The DER bytes of every CERTIFICATE block of a PEM text, in order.
std::vector<std::string> certificateBlocks(const std::string& pem) {
    std::vector<std::string> blocks;
    BioPtr bio = memoryBio(pem);
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
        if (std::string_view(name) == "CERTIFICATE") blocks.emplace_back(reinterpret_cast<char*>(data), len);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();
    return blocks;
}

std::string exceptionText(const std::exception& e) {
    return e.what();
}

}  // namespace

std::string topic(std::string_view projectCode, std::string_view assetCode, std::string_view kind) {
    return fmt::format("ovracloud/{}/{}/tavik/{}", projectCode, assetCode, kind);
}

std::string brokerUri(std::string_view mqttUrl) {
    std::string uri(mqttUrl);
    if (!uri.empty() && uri[0] == ':') uri = "127.0.0.1" + uri;
    if (uri.find("://") == std::string::npos) uri = "tcp://" + uri;
    if (uri.starts_with("tls://")) uri.replace(0, 3, "ssl");
    return uri;
}

std::string awsUri(std::string_view endpoint) {
    // A port is present when the text after the last ':' is all digits (and not inside an IPv6 literal).
    const auto colon = endpoint.rfind(':');
    const bool hasPort = colon != std::string_view::npos && colon + 1 < endpoint.size() &&
                         endpoint.find_first_not_of("0123456789", colon + 1) == std::string_view::npos &&
                         endpoint.find(']', colon) == std::string_view::npos;
    return hasPort ? fmt::format("ssl://{}", endpoint) : fmt::format("ssl://{}:8883", endpoint);
}

mqtt::connect_options_builder sessionSettings() {
    mqtt::connect_options_builder b;
    b.mqtt_version(MQTTVERSION_DEFAULT)  // 3.1.1, falling back to 3.1 when the broker refuses it
        .clean_session(true)
        .keep_alive_interval(30s)
        .connect_timeout(30s)
        .automatic_reconnect(1s, 600s);
    return b;
}

AwsCheck checkAwsCertificates(const CertPaths& certs) {
    using Step = AwsCheck::Step;
    std::string ca;
    if (Error e = readWholeFile(certs.rootCa, ca)) return {Step::CaFile, e};

    std::string chain;
    if (Error e = readWholeFile(certs.certificate, chain)) return {Step::KeyPair, e};
    const std::vector<std::string> blocks = certificateBlocks(chain);
    if (blocks.empty()) return {Step::KeyPair, Error("tls: failed to find any PEM data in certificate input")};

    std::string keyText;
    if (Error e = readWholeFile(certs.privateKey, keyText)) return {Step::KeyPair, e};
    BioPtr keyBio = memoryBio(keyText);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!key) return {Step::KeyPair, Error("tls: failed to find any PEM data in key input")};

    const auto* der = reinterpret_cast<const unsigned char*>(blocks.front().data());
    std::unique_ptr<X509, X509Free> leaf(d2i_X509(nullptr, &der, static_cast<long>(blocks.front().size())));
    ERR_clear_error();
    if (!leaf) return {Step::Leaf, Error("x509: malformed certificate")};
    if (X509_check_private_key(leaf.get(), key.get()) != 1) {
        ERR_clear_error();
        return {Step::KeyPair, Error("tls: private key does not match public key")};
    }
    return {};
}

Session::~Session() {
    close();
}

void Session::open(std::string_view mqttType, const ConfigInfo& config, const CertPaths& certs) {
    if (mqttType == "mosq") {
        connectToMqtt(config);
    } else if (mqttType == "aws") {
        connectToAws(config, certs);
    } else {
        const Error e("Please input mqtt variable.");
        log_.Error("{}", e);
        abandonStartup(e);
    }
    connectedOnce_ = true;
}

void Session::createClient(const std::string& uri, const std::string& clientId) {
    cli_ = std::make_unique<mqtt::async_client>(uri, clientId, nullptr);
    cli_->set_message_callback([this](mqtt::const_message_ptr msg) {
        if (handler_) events_.put(Event{Event::Kind::Message, std::move(msg)});
    });
    // Called after the first connection too; a renewal then is harmless.
    cli_->set_connected_handler([this](const std::string&) {
        if (connectedOnce_ && handler_) events_.put(Event{Event::Kind::Reconnected, nullptr});
    });
}

void Session::connectToMqtt(const ConfigInfo& config) {
    log_.Info.runtime(profile_.connectLine);
    auto settings = sessionSettings();
    const std::string user = setting(settingMqttUser);
    if (!user.empty()) {
        settings.user_name(user);
        settings.password(setting(settingMqttPassword));
    }
    const std::string clientId =
        profile_.mosqClientId.empty() ? "" : fmt::format(fmt::runtime(profile_.mosqClientId), config.AssetCode);
    try {
        if (config.MqttUrl.empty()) throw std::runtime_error("no servers defined to connect to");
        createClient(brokerUri(config.MqttUrl), clientId);
        cli_->connect(settings.finalize())->wait();
    } catch (const std::exception& e) {
        log_.Error.runtime(profile_.connectErrorLine, exceptionText(e));
        exitNow(1);
    }
}

void Session::connectToAws(const ConfigInfo& config, const CertPaths& certs) {
    const std::string endpoint = setting(settingAwsEndpoint);
    if (endpoint.empty()) {
        const Error e(
            fmt::format("{} is not set: the AWS IoT Core endpoint is needed with -mqtt aws", settingAwsEndpoint));
        log_.Error("{}", e);
        abandonStartup(e);
    }

    const AwsCheck check = checkAwsCertificates(certs);
    if (check.failed != AwsCheck::Step::None) {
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
        if (!profile_.awsChecksToLog) fatalLine(message, 1);
        log_.Error("{}", message);
        // Without trusted roots or a usable leaf the connection below fails verification;
        // without a key pair there is nothing to connect with.
        if (check.failed == AwsCheck::Step::KeyPair) exitNow(1);
    }

    mqtt::ssl_options ssl;
    ssl.set_trust_store(certs.rootCa);
    ssl.set_key_store(certs.certificate);
    ssl.set_private_key(certs.privateKey);
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);  // the endpoint's host name must match its certificate
    ssl.set_ssl_version(MQTT_SSL_VERSION_TLS_1_2);
    auto tlsError = std::make_shared<std::string>();
    ssl.set_error_handler([tlsError](const std::string& text) {
        if (tlsError->empty()) *tlsError = text;
    });
    auto settings = sessionSettings();
    settings.ssl(std::move(ssl));

    try {
        createClient(awsUri(endpoint), fmt::format(fmt::runtime(profile_.awsClientId), config.AssetCode));
        cli_->connect(settings.finalize())->wait();
    } catch (const std::exception& e) {
        std::string text = exceptionText(e);
        if (!tlsError->empty()) text += ": " + *tlsError;
        fatalLine(fmt::format("Failed to connect to MQTT broker: {}", text), 1);
    }
}

bool Session::waitToken(const mqtt::token_ptr& token, std::chrono::milliseconds limit) const {
    // In short steps, so that a handler waiting here lets go as soon as the session closes.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!token->wait_for(std::chrono::milliseconds(100))) {
        if (closing_) throw std::runtime_error("the session is closing");
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
}

void Session::publish(const std::string& topicName, const json::Value& payload) {
    std::string text;
    if (Error e = json::encode(payload, text)) {
        log_.Error.runtime(profile_.encodeErrorLine, e);
        return;
    }
    // While the client re-establishes the connection a message is dropped without error.
    if (!cli_ || !cli_->is_connected()) return;
    try {
        auto token = cli_->publish(topicName, text.data(), text.size(), 0, false);
        if (!waitToken(token, publishLimit)) throw std::runtime_error("publish was not sent within 30 s");
    } catch (const std::exception& e) {
        log_.Error.runtime(profile_.publishErrorLine, exceptionText(e));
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

void Session::deliver() {
    for (;;) {
        Event ev = events_.get();
        if (ev.kind == Event::Kind::Stop) return;
        if (ev.kind == Event::Kind::Reconnected) {
            renewSubscriptions();
            continue;
        }
        try {
            handler_(ev.msg->get_topic(), ev.msg->to_string());
        } catch (const std::exception& e) {
            log_.Error("[MQTT] Message handler failed: {}\n", e.what());
        }
    }
}

void Session::renewSubscriptions() {
    std::set<std::string> topics;
    {
        std::lock_guard lock(topicsMutex_);
        topics = topics_;
    }
    for (const std::string& t : topics) {
        try {
            if (!waitToken(cli_->subscribe(t, 0), subscribeLimit)) throw std::runtime_error("no answer within 30 s");
        } catch (const std::exception& e) {
            // The next reconnection tries again.
            log_.Error("[MQTT] Subscribing to {} again failed: {}\n", t, e.what());
        }
    }
}

Error Session::subscribe(const std::string& topicName) {
    try {
        if (!waitToken(cli_->subscribe(topicName, 0), subscribeLimit)) return Error("subscribe: no answer within 30 s");
    } catch (const std::exception& e) {
        return Error(exceptionText(e));
    }
    std::lock_guard lock(topicsMutex_);
    topics_.insert(topicName);
    return {};
}

Error Session::unsubscribe(const std::string& topicName) {
    {
        std::lock_guard lock(topicsMutex_);
        topics_.erase(topicName);
    }
    try {
        if (!waitToken(cli_->unsubscribe(topicName), subscribeLimit)) {
            return Error("unsubscribe: no answer within 30 s");
        }
    } catch (const std::exception& e) {
        return Error(exceptionText(e));
    }
    return {};
}

void Session::close() {
    closing_ = true;
    if (cli_) {
        try {
            if (cli_->is_connected())
                cli_->disconnect(quiesceMs)->wait_for(std::chrono::milliseconds(quiesceMs + 1000));
        } catch (const std::exception&) {
        }
    }
    if (delivery_.joinable()) {
        events_.put(Event{Event::Kind::Stop, nullptr});
        // A handler still busy with a long command (a child program that does not end) is not
        // waited for. It would go on using this session after it is gone, so the process ends
        // here, as it was about to; the log is written synchronously, so no line is lost.
        if (deliveryDone_.wait_for(1s) != std::future_status::ready) {
            log_.Error("[MAIN] A command still running is abandoned.");
            exitNow(0);
        }
        delivery_.join();
    }
}
