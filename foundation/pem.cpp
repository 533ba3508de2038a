#include "pem.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace pem {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Bio reader(std::string_view text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// A key protected by a pass phrase is refused instead of asking for one on the terminal.
int noPassphrase(char*, int, int, void*) {
    return -1;
}

// OpenSSL's reason for the latest failure, and its error queue emptied.
std::string openSslReason() {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason ? reason : "unreadable";
}

// The next certificate of the text, or null at its end (empty why) or on a bad one (why set).
Certificate nextCertificate(BIO* in, std::string& why) {
    Certificate cert(PEM_read_bio_X509(in, nullptr, noPassphrase, nullptr), X509_free);
    if (cert) return cert;
    const unsigned long code = ERR_peek_last_error();
    const bool atEnd = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
    why = atEnd ? "" : openSslReason();
    ERR_clear_error();
    return cert;
}

}  // namespace

Error checkCertificates(std::string_view text) {
    Bio in = reader(text);
    int count = 0;
    std::string why;
    while (nextCertificate(in.get(), why)) ++count;
    if (!why.empty()) return Error(fmt::format("not a usable certificate: {}", why));
    if (count == 0) return Error("not a certificate: no PEM certificate found");
    return {};
}

Error checkKeyPair(std::string_view keyText, std::string_view certText) {
    Bio keyIn = reader(keyText);
    Key key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
    if (!key) return Error(fmt::format("not a usable private key: {}", openSslReason()));
    if (Error err = checkCertificates(certText)) return err;
    Bio certIn = reader(certText);
    std::string why;
    const Certificate leaf = nextCertificate(certIn.get(), why);
    if (!leaf || X509_check_private_key(leaf.get(), key.get()) != 1) {
        ERR_clear_error();
        return Error("the private key does not belong to the certificate");
    }
    return {};
}

}  // namespace pem
