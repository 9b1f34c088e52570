/*
 * Builds the server TLS context from the options and runs the TLS side of a Transport. That covers
 * an SSL object bound to the socket's descriptor, a non-blocking handshake driven by readiness
 * waits under a deadline, the agreed ALPN protocol, and peer certificate details gathered once and
 * cached. make_tls_context reports a failure as a message naming the bad option, together with
 * OpenSSL's reason. tls_step turns an SSL call's result into wait-for-read, wait-for-write or an
 * error_code. Nearly every path clears OpenSSL's per-thread error queue, so a stale entry is never
 * blamed on a later call.
 */
#include "core/net/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <new>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "core/runtime/deadlines.hpp"
#include "core/runtime/limits.hpp"

namespace quarn::core {

namespace {

// The reason of OpenSSL's most recent error, its queue then cleared.
std::string openssl_reason() {
    // The newest entry is peeked, not removed. Both an empty queue and an entry with no reason
    // text give "unknown error".
    unsigned long code = ERR_peek_last_error();
    std::string reason =
        code != 0 ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "unknown error"
                  : "unknown error";
    ERR_clear_error();
    return reason;
}

// The reason of the error an Asio call failed with. Asio takes OpenSSL's first error off the
// queue, the cause ("no start line", "key values mismatch"); what is left only wraps it.
std::string reason_of(const error_code& ec) {
    // Whatever Asio left on the queue is discarded, so the next OpenSSL call on this thread starts
    // clean.
    ERR_clear_error();
    return ec.message();
}

// The protocol names are given without their length prefix. Being namespace-scope constants, they
// outlive the callback that hands out pointers to them.
constexpr unsigned char kH2[] = {'h', '2'};
constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};

// The client lists its protocols by preference; the server chooses: h2 when offered, else
// http/1.1, else none (the connection then speaks HTTP/1.1 without having agreed it).
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
    bool http11 = false;
    // The offer is a run of length-prefixed names. For example, the bytes 8 "http/1.1" 2 "h2" read
    // as n=8 at i=0, then n=2 at i=9. h2 is found there and wins even though it is listed second.
    for (unsigned int i = 0; i < inlen;) {
        const unsigned int n = in[i];
        // Since i < inlen, inlen - i - 1 cannot wrap. A zero-length name or one running past the
        // end rejects the whole offer with no protocol agreed.
        if (n == 0 || n > inlen - i - 1) return SSL_TLSEXT_ERR_NOACK;  // malformed
        const std::string_view name(reinterpret_cast<const char*>(in + i + 1), n);
        if (name == "h2") {
            *out = kH2;
            *outlen = sizeof kH2;
            return SSL_TLSEXT_ERR_OK;
        }
        // http/1.1 is only remembered, because an h2 later in the list still takes precedence.
        http11 = http11 || name == "http/1.1";
        i += 1 + n;
    }
    if (!http11) return SSL_TLSEXT_ERR_NOACK;
    *out = kHttp11;
    *outlen = sizeof kHttp11;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_context(
    const TlsOptions& options) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    ERR_clear_error();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    context->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
    // An idle connection keeps no read or write buffer of its own; a write retried after
    // a full socket may come from a buffer that has moved.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A client that closes without close_notify has closed: every message has its own
    // framing, so nothing cut short passes for complete.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // An empty cipher string leaves OpenSSL's default list in place.
    if (!options.ciphers.empty() && SSL_CTX_set_cipher_list(ctx, options.ciphers.c_str()) != 1) {
        return std::unexpected("invalid --ssl-ciphers '" + options.ciphers +
                               "': " + openssl_reason());
    }
    if (!options.password.empty()) {
        // The password is copied into the callback, so the context does not depend on the lifetime
        // of options.
        const std::string password = options.password;
        context->set_password_callback(
            [password](std::size_t, ssl::context::password_purpose) { return password; });
    }
    error_code ec;
    context->use_certificate_chain_file(options.certfile, ec);
    if (ec) {
        return std::unexpected("cannot load certificate file '" + options.certfile +
                               "': " + reason_of(ec));
    }
    // Without a separate key file, the private key is read from the certificate file, which must
    // then hold both.
    const std::string& keyfile = options.keyfile.empty() ? options.certfile : options.keyfile;
    context->use_private_key_file(keyfile, ssl::context::pem, ec);
    if (ec) return std::unexpected("cannot load key file '" + keyfile + "': " + reason_of(ec));
    if (!options.ca_certs.empty()) {
        context->load_verify_file(options.ca_certs, ec);
        if (ec) {
            return std::unexpected("cannot load CA certificates '" + options.ca_certs +
                                   "': " + reason_of(ec));
        }
    }
    // 0 skips client verification, 1 verifies a certificate only if one is sent, and 2 also
    // refuses a client that sends none. Any other value fails and discards the context.
    switch (options.cert_reqs) {
        case 0:
            context->set_verify_mode(ssl::verify_none);
            break;
        case 1:
            context->set_verify_mode(ssl::verify_peer);
            break;
        case 2:
            context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
            break;
        default:
            return std::unexpected("invalid --ssl-cert-reqs " + std::to_string(options.cert_reqs) +
                                   " (0, 1 or 2)");
    }
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    return context;
}

// The SSL object takes the server side of the handshake and works on the socket's raw descriptor.
// A failure to create it or bind it is thrown as bad_alloc.
Transport::Transport(tcp::socket socket, ssl::context& context) : socket_(std::move(socket)) {
    SSL* ssl = SSL_new(context.native_handle());
    if (ssl == nullptr) throw std::bad_alloc();
    tls_ = std::make_unique<Tls>(ssl);
    if (SSL_set_fd(ssl, static_cast<int>(socket_.native_handle())) != 1) throw std::bad_alloc();
    SSL_set_accept_state(ssl);
    // OpenSSL reads and writes the descriptor itself: it must never block the thread.
    socket_.non_blocking(true);
}

// Returns an empty view when there is no TLS or no protocol was agreed, since OpenSSL then reports
// length 0.
std::string_view Transport::alpn() const noexcept {
    if (!tls_) return {};
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(tls_->ssl, &name, &length);
    return {reinterpret_cast<const char*>(name), length};
}

namespace {

// The BIO's memory is copied out because the caller frees the BIO right after.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> pem_of(X509* cert) {
    if (cert == nullptr) return std::nullopt;
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::nullopt;
    return bio_text(bio.get());
}

// RFC 4514: the RFC 2253 form, with UTF-8 left as it is rather than escaped.
std::optional<std::string> subject_of(X509* cert) {
    if (cert == nullptr) return std::nullopt;
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // ESC_MSB is removed from the RFC 2253 flags, so bytes above 0x7F are printed unescaped.
    if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                                   XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        return std::nullopt;
    }
    return bio_text(bio.get());
}

}  // namespace

// The details are built on the first call and cached in tls_->info. Later calls return the same
// object.
std::shared_ptr<const TlsInfo> Transport::tls_info() {
    if (!tls_) return nullptr;
    if (tls_->info) return tls_->info;
    SSL* ssl = tls_->ssl;
    auto info = std::make_shared<TlsInfo>();
    info->server_cert = pem_of(SSL_get_certificate(ssl));
    // The server's view of the chain leaves out the client's own certificate.
    X509* client = SSL_get0_peer_certificate(ssl);
    if (client != nullptr) {
        if (auto pem = pem_of(client)) info->client_cert_chain.push_back(std::move(*pem));
        if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
            for (int i = 0; i < sk_X509_num(chain); ++i) {
                X509* cert = sk_X509_value(chain, i);
                if (X509_cmp(cert, client) == 0) continue;
                if (auto pem = pem_of(cert)) info->client_cert_chain.push_back(std::move(*pem));
            }
        }
        info->client_cert_name = subject_of(client);
        // A verification failure is recorded as text rather than refusing the connection. Whether
        // the handshake was refused depends on the verify mode set in make_tls_context.
        const long verified = SSL_get_verify_result(ssl);
        if (verified != X509_V_OK)
            info->client_cert_error = X509_verify_cert_error_string(verified);
    }
    info->tls_version = SSL_version(ssl);
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl))
        info->cipher_suite = SSL_CIPHER_get_protocol_id(cipher);
    ERR_clear_error();
    tls_->info = std::move(info);
    return tls_->info;
}

// errno is saved before SSL_get_error runs. For a syscall error, errno 0 means the peer just
// closed and becomes eof. For other errors, the first queued OpenSSL code goes into Asio's SSL
// category, or eof if the queue is empty.
TlsStep tls_step(SSL* ssl, int r, error_code& ec) noexcept {
    const int saved_errno = errno;
    switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_READ:
            return TlsStep::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return TlsStep::WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            ec = asio::error::eof;
            break;
        case SSL_ERROR_SYSCALL:
            ec = saved_errno != 0 ? error_code(saved_errno, boost::system::system_category())
                                  : error_code(asio::error::eof);
            break;
        default: {
            const unsigned long code = ERR_get_error();
            ec = code != 0 ? error_code(static_cast<int>(code), asio::error::get_ssl_category())
                           : error_code(asio::error::eof);
            break;
        }
    }
    ERR_clear_error();
    return TlsStep::Failed;
}

// Without TLS, the handshake succeeds at once. When the deadline fires, it cancels the pending
// wait, and the resulting abort is reported as timed_out.
Task<error_code> Transport::handshake(std::chrono::steady_clock::duration limit) {
    if (!tls_) co_return error_code{};
    bool expired = false;
    auto executor = get_executor();
    auto deadline = Deadlines::of(executor).add(executor, Deadlines::Clock::now() + limit, [&] {
        expired = true;
        error_code ignored;
        socket_.cancel(ignored);
    });
    for (;;) {
        // Resetting errno and the queue before each attempt lets tls_step see only what this call
        // left behind.
        ERR_clear_error();
        errno = 0;
        const int r = SSL_do_handshake(tls_->ssl);
        if (r == 1) co_return error_code{};
        error_code ec;
        const TlsStep step = tls_step(tls_->ssl, r, ec);
        if (step == TlsStep::Failed) co_return ec;
        // The loop waits for the direction OpenSSL asked for and then retries the same handshake
        // call.
        co_await socket_.async_wait(
            step == TlsStep::WantRead ? tcp::socket::wait_read : tcp::socket::wait_write,
            asio::redirect_error(asio::use_awaitable, ec));
        if (expired) co_return asio::error::timed_out;
        if (ec) co_return ec;
    }
}

void Transport::close_notify() noexcept {
    // No close_notify is sent before the handshake has finished. SSL_shutdown is called only once,
    // so the peer's reply is never awaited, and its result and errors are dropped.
    if (!tls_ || SSL_in_init(tls_->ssl)) return;
    ERR_clear_error();
    SSL_shutdown(tls_->ssl);
    ERR_clear_error();
}

}  // namespace quarn::core
