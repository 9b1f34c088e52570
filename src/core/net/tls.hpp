#pragma once

// The server's TLS context: certificate, key, client verification and ALPN, from the
// runner's --ssl-* options.

#include <expected>
#include <memory>
#include <string>

#include "core/net/transport.hpp"

namespace quarn::core {

struct TlsOptions {
    std::string certfile;  // PEM: the certificate, then its chain
    std::string keyfile;   // PEM; empty: the key is in certfile
    std::string password;  // for an encrypted key
    std::string ca_certs;  // PEM: the CAs client certificates are checked against
    // 0: no client certificate asked for, 1: checked when sent, 2: required (Python's
    // ssl.CERT_NONE, CERT_OPTIONAL, CERT_REQUIRED).
    int cert_reqs = 0;
    std::string ciphers;  // OpenSSL's cipher list for TLS 1.2; empty: the library's default
};

// A server context: TLS 1.2 or later, ALPN offering "h2" and "http/1.1" (the client's
// choice, h2 first). An error names the file or option at fault and what is wrong with it.
std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_context(
    const TlsOptions& options);

}  // namespace quarn::core
