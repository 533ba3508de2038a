// What the session knows of its brokers apart from a connection: the topics, the broker
// addresses a configuration names, the checks of the device's certificate files that AWS IoT
// Core asks for, the settings of the session's limits, and the pace of publishing that AWS IoT
// Core's quotas allow.

#include <charconv>
#include <chrono>
#include <limits>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "files.hpp"
#include "openssl_ptr.hpp"
#include "session.hpp"
#include "settings.hpp"
#include "settings_table.hpp"

namespace {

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

std::vector<std::string> brokerUris(std::string_view mqttUrl) {
    std::vector<std::string> uris;
    while (!mqttUrl.empty()) {
        const auto comma = mqttUrl.find(',');
        std::string_view one = mqttUrl.substr(0, comma);
        mqttUrl = comma == std::string_view::npos ? std::string_view() : mqttUrl.substr(comma + 1);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        if (!one.empty()) uris.push_back(brokerUri(one));
    }
    return uris;
}

AwsCheck checkAwsCertificates(const CertPaths& certs) {
    using Step = AwsCheck::Step;
    std::string ca;
    if (Error e = readWholeFile(certs.rootCa, ca)) return {Step::CaFile, e};
    return checkClientCertificates(certs);
}

AwsCheck checkClientCertificates(const CertPaths& certs) {
    using Step = AwsCheck::Step;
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

Error payloadLimitSetting(std::size_t& bytes) {
    std::uint64_t kib = 0;
    if (Error e = readSettingRow(settingRow(settingMqttMaxPayloadKib), false, kib)) return e;
    bytes = static_cast<std::size_t>(kib) * 1024;
    return {};
}

std::chrono::nanoseconds PublishPace::delay(std::size_t bytes, Clock::time_point now) {
    while (!sent_.empty() && now - sent_.front().at >= window) {
        windowBytes_ -= sent_.front().bytes;
        sent_.pop_front();
    }
    // A message larger than the byte budget alone goes out once the window is empty.
    const bool roomForCount = sent_.size() < maxMessages;
    const bool roomForBytes = windowBytes_ + bytes <= maxBytes || sent_.empty();
    if (roomForCount && roomForBytes) return {};
    // Waits until enough of the oldest leave the window: one for the count, as many as needed
    // for the bytes.
    std::size_t remaining = windowBytes_, leaving = 0;
    for (const Sent& s : sent_) {
        ++leaving;
        remaining -= s.bytes;
        if (sent_.size() - leaving < maxMessages && (remaining + bytes <= maxBytes || leaving == sent_.size())) {
            return s.at + window - now;
        }
    }
    return sent_.back().at + window - now;
}

void PublishPace::sent(std::size_t bytes, Clock::time_point now) {
    sent_.push_back({now, bytes});
    windowBytes_ += bytes;
}

Error resolveLimitSetting(std::chrono::seconds& limit) {
    std::uint64_t seconds = 0;
    if (Error e = readSettingRow(settingRow(settingMqttResolveTimeout), false, seconds)) return e;
    limit = std::chrono::seconds(seconds);
    return {};
}
