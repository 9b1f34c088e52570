#pragma once

// A connection's transport: a plain TCP socket, or TLS over one. The protocol code reads
// and writes through it without knowing which; what only TCP has (addresses, shutdown,
// cancelling) goes to the socket underneath.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/asio.hpp"

namespace quarn::core {

namespace ssl = asio::ssl;

class Transport {
public:
    using executor_type = tcp::socket::executor_type;

    explicit Transport(tcp::socket socket) : socket_(std::move(socket)) {}
    // TLS on `socket`, server side; handshake() before anything else.
    Transport(tcp::socket socket, ssl::context& context)
        : tls_(std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), context)) {}

    Transport(Transport&&) noexcept = default;
    Transport& operator=(Transport&&) noexcept = default;

    executor_type get_executor() noexcept { return tcp_socket().get_executor(); }
    tcp::socket& tcp_socket() noexcept { return tls_ ? tls_->next_layer() : *socket_; }
    bool tls() const noexcept { return tls_ != nullptr; }
    // The protocol the client chose by ALPN ("h2", "http/1.1"), empty for none.
    std::string_view alpn() const noexcept;

    // The TLS handshake, at most `limit` long; plain streams have none. Errors as Asio
    // gives them, timed_out when the limit passed.
    Task<error_code> handshake(std::chrono::steady_clock::duration limit);

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                if (tls_) {
                    // A client that closes without TLS's close_notify has closed all the
                    // same: every message here has its own framing, so nothing is taken
                    // for complete that was cut (a cut body is still an error).
                    auto executor = asio::get_associated_executor(handler, get_executor());
                    tls_->async_read_some(
                        b, asio::bind_executor(executor, [h = std::move(handler)](
                                                             error_code ec, std::size_t n) mutable {
                            if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
                            std::move(h)(ec, n);
                        }));
                } else {
                    socket_->async_read_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                if (tls_) {
                    tls_->async_write_some(b, std::move(handler));
                } else {
                    socket_->async_write_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

    // Writes what the socket takes at once, without waiting (the socket is non-blocking);
    // returns the bytes taken. TLS takes none here: a record cut short by a full socket
    // must be finished by the asynchronous path, so all of it goes that way.
    template <class ConstBuffers>
    std::size_t write_now(const ConstBuffers& buffers, error_code& ec) {
        if (tls_) return 0;
        const std::size_t n = socket_->write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        return n;
    }

    // Sends TLS's close_notify and waits for the client's, until the socket is cancelled
    // (plain streams: nothing to do).
    Task<void> close_notify();

    void cancel(error_code& ec) { tcp_socket().cancel(ec); }
    void cancel() { tcp_socket().cancel(); }
    void shutdown(tcp::socket::shutdown_type what, error_code& ec) {
        tcp_socket().shutdown(what, ec);
    }
    void close(error_code& ec) { tcp_socket().close(ec); }
    void non_blocking(bool on, error_code& ec) { tcp_socket().non_blocking(on, ec); }
    tcp::endpoint local_endpoint(error_code& ec) const {
        return tls_ ? tls_->next_layer().local_endpoint(ec) : socket_->local_endpoint(ec);
    }

private:
    std::optional<tcp::socket> socket_;  // a plain stream's
    std::unique_ptr<ssl::stream<tcp::socket>> tls_;
};

}  // namespace quarn::core
