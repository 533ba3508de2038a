#pragma once
// The OpenSSL client contexts the link uses, for the link's own sources: the one with the
// system's trusted roots, and the broker's name each context verifies.

#include <string>

#include <openssl/ssl.h>

namespace linkDetail {

// OpenSSL's reason for the latest failure, and the error queue emptied.
std::string tlsReason();

// A client context of TLS 1.2 or later that verifies the broker against the system's trusted
// roots, with no certificate of its own; null on failure (tlsReason() says why).
SSL_CTX* systemRootsContext();

// The broker's certificate must name host: a DNS name, or an IP address given as one.
void tlsExpectHost(SSL_CTX* ctx, const std::string& host);

}  // namespace linkDetail
