#include "core/server/connection.hpp"

#include "core/net/tls.hpp"
#include "core/runtime/errors.hpp"
#include "core/service.hpp"
#include "log/logging.hpp"

namespace quarn::core {

Task<void> ConnectionHandler::handle(tcp::socket socket, std::optional<tcp::endpoint> peer,
                                     std::shared_ptr<void> slot) const {
    error_code local_ec;
    std::optional<tcp::endpoint> local;
    // A Unix socket has no TCP address to read (and Asio would misread its own).
    if (peer) {
        if (auto ep = socket.local_endpoint(local_ec); !local_ec) local = ep;
    }
    const ServerConfig& config = *config_;
    Transport stream =
        config.tls ? Transport(std::move(socket), *config.tls) : Transport(std::move(socket));
    bool http2 = config.http2;
    if (config.tls) {
        // On this network thread, bounded like a request head: a client that never
        // finishes its handshake is a slowloris too.
        if (const error_code ec = co_await stream.handshake(config.connection.request_head)) {
            QUARN_LOG(
                log::Level::Debug, "quarn_core::connection",
                fmt::format("TLS handshake with {} failed: {}", peer_text(peer), ec.message()));
            co_return;
        }
        // Over TLS the client chooses; the prior-knowledge setting is for plain TCP.
        http2 = stream.alpn() == "h2";
    }
    QuarnService service(peer, local, router_, handler_, config.routing, limit_.get(),
                         budget_.get());
    // Counted open while its protocol serves it; an upgrade hands it to a WebSocket session,
    // which counts itself.
    metrics::Recorder* const recorder = config.connection.recorder;
    stream.set_recorder(recorder);
    const metrics::Protocol protocol = http2 ? metrics::Protocol::Http2 : metrics::Protocol::Http1;
    struct Open {
        metrics::Recorder* recorder;
        metrics::Protocol protocol;
        ~Open() {
            if (recorder != nullptr) recorder->connection_closed(protocol);
        }
    } open{recorder, protocol};
    if (recorder != nullptr) recorder->connection_opened(protocol);

    error_code ec;
    try {
        // Not a conditional expression: g++ 12 mishandles co_await inside one.
        if (http2) {
            ec = co_await serve_http2(stream, service, config.max_request_body, drain_.get(),
                                      config.connection);
        } else {
            ec = co_await serve_http1(stream, service, config.max_request_body, drain_,
                                      std::move(slot), config.connection);
        }
    } catch (const std::exception& e) {
        QUARN_LOG(log::Level::Warn, "quarn_core::connection",
                  fmt::format("Connection error for {}: {}", peer_text(peer), e.what()));
        co_return;
    }
    if (!ec) co_return;
    if (ec == ConnectionError::response_aborted || ec == ConnectionError::request_timeout) {
        // Its producer reported why; closing is how the client learns the body is cut short.
        QUARN_LOG(log::Level::Debug, "quarn_core::connection",
                  fmt::format("Connection to {} closed: {}", peer_text(peer), ec.message()));
    } else if (is_peer_gone(ec)) {
        QUARN_LOG(log::Level::Trace, "quarn_core::connection",
                  fmt::format("Connection closed by peer {}: {}", peer_text(peer), ec.message()));
    } else {
        QUARN_LOG(log::Level::Warn, "quarn_core::connection",
                  fmt::format("Connection error for {}: {}", peer_text(peer), ec.message()));
    }
}

}  // namespace quarn::core
