#pragma once

#include <memory>
#include <vector>

#include "core/config.hpp"
#include "core/runtime/asio.hpp"
#include "core/runtime/drain.hpp"
#include "core/handler.hpp"
#include "core/net/transport.hpp"
#include "router/tree.hpp"

namespace quarn::core {

class ConcurrencyLimit;

// Drives accepted connections through the HTTP protocol with a QuarnService each.
// Shared by every connection task of one server; everything it holds is fixed when the
// server starts.
class ConnectionHandler {
public:
    // `handler` serves every request the router (or the routing policy) lets through.
    // `drain` null: connections are not told of a shutdown; `limit` null: none.
    ConnectionHandler(std::shared_ptr<const ServerConfig> config,
                      std::shared_ptr<const router::Router> router,
                      std::shared_ptr<RequestHandler> handler, std::shared_ptr<Drain> drain,
                      std::shared_ptr<ConcurrencyLimit> limit)
        : config_(std::move(config)),
          router_(std::move(router)),
          handler_(std::move(handler)),
          drain_(std::move(drain)),
          limit_(std::move(limit)) {}

    // Serves `socket` until the connection ends; logs how it ended. Never throws. `slot`
    // goes with the socket into an upgraded session, whose end then releases it.
    // `peer` is none on a Unix socket.
    Task<void> handle(tcp::socket socket, std::optional<tcp::endpoint> peer,
                      std::shared_ptr<void> slot = nullptr) const;

private:
    std::shared_ptr<const ServerConfig> config_;
    std::shared_ptr<const router::Router> router_;
    std::shared_ptr<RequestHandler> handler_;
    std::shared_ptr<Drain> drain_;
    std::shared_ptr<ConcurrencyLimit> limit_;
};

class QuarnService;

// One connection served as HTTP/1.1 (keep-alive, pipelining, upgrades). Request bodies
// longer than `max_request_body` (0: no limit) are answered with 413. Once `drain` begins,
// a connection waiting for its next request closes, and one with a request under way
// closes after its response. A client slower than `settings` allow loses the connection.
// `settings` (the server's, shared) must outlive the task; `drain` and `slot` may be null.
Task<error_code> serve_http1(Transport& socket, QuarnService& service,
                             std::uint64_t max_request_body, std::shared_ptr<Drain> drain,
                             std::shared_ptr<void> slot, const ConnectionSettings& settings);
// One connection served as HTTP/2 with prior knowledge; the same limit. Once `drain`
// begins, a GOAWAY refuses new streams and the connection ends when the open ones have.
// Of `settings`, the access log, the default headers and the keep-alive time-out apply
// (a connection with no stream for that long gets a GOAWAY). `drain` may be null.
Task<error_code> serve_http2(Transport& socket, QuarnService& service,
                             std::uint64_t max_request_body, Drain* drain,
                             const ConnectionSettings& settings);

}  // namespace quarn::core
