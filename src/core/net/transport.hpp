#pragma once

// A connection's transport: a plain TCP socket, or TLS over one. The protocol code reads
// and writes through it without knowing which; what only TCP has (addresses, shutdown,
// cancelling) goes to the socket underneath.
//
// TLS is OpenSSL working on the socket's descriptor itself, with Asio waiting for the
// readiness OpenSSL asks for. An idle connection then holds no record buffers (they are
// released between records), and no byte is copied through an intermediate buffer pair.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/runtime/asio.hpp"
#include "metrics/recorder.hpp"

namespace quarn::core {

namespace ssl = asio::ssl;

// What a TLS connection tells its requests: certificates as PEM, the client's subject as
// RFC 4514 text, the version and cipher suite by their protocol numbers.
struct TlsInfo {
    std::optional<std::string> server_cert;
    std::vector<std::string> client_cert_chain;  // the client's own first
    std::optional<std::string> client_cert_name;
    // Why a client certificate that was sent failed verification; none when it passed or
    // none was sent.
    std::optional<std::string> client_cert_error;
    int tls_version = 0;  // 0x0303 for TLS 1.2, 0x0304 for TLS 1.3
    std::optional<int> cipher_suite;
};

// What a non-blocking OpenSSL call needs before it can go on.
enum class TlsStep { Done, WantRead, WantWrite, Failed };

// For the result `r` of an SSL_* call on `ssl`: what it waits for, or the error (eof for a
// closed stream, with or without close_notify).
TlsStep tls_step(SSL* ssl, int r, error_code& ec) noexcept;

namespace detail {

// Retries `attempt` (an OpenSSL call: TlsStep(std::size_t& n, error_code& ec)) whenever the
// socket becomes ready as it asks, then completes `handler` with (ec, n). The first try
// happens at once; its result is posted, as an asynchronous operation must not complete
// inside its initiation.
template <class Attempt, class Handler>
class TlsOp {
public:
    using executor_type = asio::associated_executor_t<Handler, tcp::socket::executor_type>;

    TlsOp(tcp::socket& socket, Attempt attempt, Handler handler)
        : socket_(&socket), attempt_(std::move(attempt)), handler_(std::move(handler)) {}

    executor_type get_executor() const noexcept {
        return asio::get_associated_executor(handler_, socket_->get_executor());
    }

    void start() { step(true); }

    // The socket's readiness, or why the wait ended.
    void operator()(error_code ec) {
        if (ec) {
            std::move(handler_)(ec, std::size_t{0});
            return;
        }
        step(false);
    }

private:
    void step(bool first) {
        std::size_t n = 0;
        error_code ec;
        switch (attempt_(n, ec)) {
            case TlsStep::WantRead:
                socket_->async_wait(tcp::socket::wait_read, std::move(*this));
                return;
            case TlsStep::WantWrite:
                socket_->async_wait(tcp::socket::wait_write, std::move(*this));
                return;
            case TlsStep::Done:
            case TlsStep::Failed:
                break;
        }
        if (!first) {
            std::move(handler_)(ec, n);
            return;
        }
        auto executor = get_executor();
        asio::post(executor, [h = std::move(handler_), ec, n]() mutable { std::move(h)(ec, n); });
    }

    tcp::socket* socket_;
    Attempt attempt_;
    Handler handler_;
};

template <class Attempt, class Handler>
void start_tls_op(tcp::socket& socket, Attempt attempt, Handler handler) {
    TlsOp<Attempt, Handler>(socket, std::move(attempt), std::move(handler)).start();
}

// Completes `handler` after adding the bytes moved to the recorder's received or sent total.
template <class Handler>
struct Counted {
    Handler handler;
    metrics::Recorder* recorder;
    bool sending;
    void operator()(error_code ec, std::size_t n) {
        if (sending) {
            recorder->sent(n);
        } else {
            recorder->received(n);
        }
        std::move(handler)(ec, n);
    }
};

}  // namespace detail

class Transport {
public:
    using executor_type = tcp::socket::executor_type;

    explicit Transport(tcp::socket socket) : socket_(std::move(socket)) {}
    // TLS on `socket`, server side; handshake() before anything else. Throws
    // std::bad_alloc when OpenSSL cannot make the connection's state.
    Transport(tcp::socket socket, ssl::context& context);

    Transport(Transport&&) noexcept = default;
    Transport& operator=(Transport&&) noexcept = default;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& tcp_socket() noexcept { return socket_; }
    bool tls() const noexcept { return tls_ != nullptr; }
    // The protocol the client chose by ALPN ("h2", "http/1.1"), empty for none.
    std::string_view alpn() const noexcept;
    // The connection's TLS facts, read once after the handshake; null for plain streams.
    std::shared_ptr<const TlsInfo> tls_info();

    // The TLS handshake, at most `limit` long; plain streams have none. timed_out when the
    // limit passed.
    Task<error_code> handshake(std::chrono::steady_clock::duration limit);

    // Bytes read and written from here on count in `recorder`'s totals; null: nowhere.
    void set_recorder(metrics::Recorder* recorder) noexcept { recorder_ = recorder; }
    metrics::Recorder* recorder() const noexcept { return recorder_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        if (!tls_ && !recorder_)
            return socket_.async_read_some(buffers, std::forward<Token>(token));
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                if (!tls_) {
                    socket_.async_read_some(b, counted(std::move(handler), false));
                    return;
                }
                const asio::mutable_buffer first = *asio::buffer_sequence_begin(b);
                SSL* ssl = tls_->ssl;
                auto attempt = [ssl, first](std::size_t& n, error_code& ec) {
                    if (first.size() == 0) return TlsStep::Done;
                    ERR_clear_error();
                    errno = 0;
                    const int r = SSL_read_ex(ssl, first.data(), first.size(), &n);
                    return r == 1 ? TlsStep::Done : tls_step(ssl, r, ec);
                };
                if (recorder_) {
                    detail::start_tls_op(socket_, attempt, counted(std::move(handler), false));
                } else {
                    detail::start_tls_op(socket_, attempt, std::move(handler));
                }
            },
            token, buffers);
    }

    // Writes whole records of what `buffers` hold (a gathered head and body go out as
    // one record, up to a record's worth).
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        if (!tls_ && !recorder_)
            return socket_.async_write_some(buffers, std::forward<Token>(token));
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto plain_handler, const ConstBuffers& b) {
                if (!tls_) {
                    socket_.async_write_some(b, counted(std::move(plain_handler), true));
                    return;
                }
                if (recorder_) {
                    write_tls(b, counted(std::move(plain_handler), true));
                } else {
                    write_tls(b, std::move(plain_handler));
                }
            },
            token, buffers);
    }

    // Writes what the socket takes at once, without waiting (the socket is non-blocking);
    // returns the bytes taken. TLS takes none here: a record the socket takes only part
    // of must be finished by the same write, so all of it goes the asynchronous way.
    template <class ConstBuffers>
    std::size_t write_now(const ConstBuffers& buffers, error_code& ec) {
        if (tls_) return 0;
        const std::size_t n = socket_.write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        if (recorder_) recorder_->sent(n);
        return n;
    }

    // Sends TLS's close_notify, if the socket takes it now (plain streams: nothing).
    void close_notify() noexcept;

    void cancel(error_code& ec) { socket_.cancel(ec); }
    void cancel() { socket_.cancel(); }
    void shutdown(tcp::socket::shutdown_type what, error_code& ec) { socket_.shutdown(what, ec); }
    void close(error_code& ec) { socket_.close(ec); }
    // TLS stays non-blocking: OpenSSL's own reads and writes must never wait.
    void non_blocking(bool on, error_code& ec) {
        if (!tls_) socket_.non_blocking(on, ec);
    }
    tcp::endpoint local_endpoint(error_code& ec) const { return socket_.local_endpoint(ec); }

private:
    static constexpr std::size_t kRecord = 16 * 1024;  // TLS's largest record payload

    template <class Handler>
    detail::Counted<Handler> counted(Handler handler, bool sending) {
        return {std::move(handler), recorder_, sending};
    }

    template <class ConstBuffers, class Handler>
    void write_tls(const ConstBuffers& b, Handler handler) {
        SSL* ssl = tls_->ssl;
        auto begin = asio::buffer_sequence_begin(b);
        const auto end = asio::buffer_sequence_end(b);
        while (begin != end && asio::const_buffer(*begin).size() == 0)
            ++begin;
        if (begin == end) {
            detail::start_tls_op(
                socket_, [](std::size_t&, error_code&) { return TlsStep::Done; },
                std::move(handler));
            return;
        }
        const asio::const_buffer head = *begin;
        if (std::next(begin) == end || head.size() >= kRecord) {
            detail::start_tls_op(socket_, Writer{ssl, head, {}}, std::move(handler));
            return;
        }
        std::string joined;
        joined.reserve(std::min(asio::buffer_size(b), kRecord));
        for (auto it = begin; it != end && joined.size() < kRecord; ++it) {
            const asio::const_buffer piece = *it;
            joined.append(static_cast<const char*>(piece.data()),
                          std::min(piece.size(), kRecord - joined.size()));
        }
        detail::start_tls_op(socket_, Writer{ssl, {}, std::move(joined)}, std::move(handler));
    }

    struct Tls {
        explicit Tls(SSL* s) noexcept : ssl(s) {}
        Tls(const Tls&) = delete;
        Tls& operator=(const Tls&) = delete;
        ~Tls() { SSL_free(ssl); }
        SSL* ssl;
        std::shared_ptr<const TlsInfo> info;
    };

    // One write of `data`, or of `joined` when the buffers were gathered into it. A retry
    // after a full socket passes the same bytes, wherever the operation has moved them.
    struct Writer {
        SSL* ssl;
        asio::const_buffer data;
        std::string joined;
        TlsStep operator()(std::size_t& n, error_code& ec) {
            const void* p = joined.empty() ? data.data() : joined.data();
            const std::size_t size = joined.empty() ? data.size() : joined.size();
            ERR_clear_error();
            errno = 0;
            const int r = SSL_write_ex(ssl, p, size, &n);
            return r == 1 ? TlsStep::Done : tls_step(ssl, r, ec);
        }
    };

    tcp::socket socket_;
    std::unique_ptr<Tls> tls_;
    metrics::Recorder* recorder_ = nullptr;
};

}  // namespace quarn::core

// The handler a Counted wraps keeps its executor and allocator.
template <class Handler, class Executor>
struct boost::asio::associated_executor<quarn::core::detail::Counted<Handler>, Executor> {
    using type = boost::asio::associated_executor_t<Handler, Executor>;
    static type get(const quarn::core::detail::Counted<Handler>& h,
                    const Executor& e = Executor()) noexcept {
        return boost::asio::get_associated_executor(h.handler, e);
    }
};

template <class Handler, class Allocator>
struct boost::asio::associated_allocator<quarn::core::detail::Counted<Handler>, Allocator> {
    using type = boost::asio::associated_allocator_t<Handler, Allocator>;
    static type get(const quarn::core::detail::Counted<Handler>& h,
                    const Allocator& a = Allocator()) noexcept {
        return boost::asio::get_associated_allocator(h.handler, a);
    }
};
