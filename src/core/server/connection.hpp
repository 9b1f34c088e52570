#pragma once

#include <memory>
#include <vector>

#include "core/runtime/asio.hpp"
#include "core/runtime/drain.hpp"
#include "core/runtime/limits.hpp"
#include "core/handler.hpp"
#include "core/net/transport.hpp"
#include "router/tree.hpp"

namespace quarn::core {

// How long an HTTP/1 connection waits on its client (see limits.hpp), and whether it
// writes an access log line per request.
struct Http1Settings {
    std::chrono::steady_clock::duration keep_alive = limits::kKeepAliveTimeout;
    std::chrono::steady_clock::duration request_head = limits::kRequestHeadTimeout;
    std::chrono::steady_clock::duration request_body = limits::kRequestBodyTimeout;
    bool access_log = false;
    // What the scope's path starts with (the runner's --root-path); access lines show it.
    std::string root_path;
    // Written at the top of every response head but a 101's (the runner's --header).
    std::shared_ptr<const std::vector<http::Header>> default_headers;
};

class ConcurrencyLimit;

// Drives accepted connections through the HTTP protocol with a QuarnService each.
// Shared by every connection task of one server; `handler` serves every request the
// router (or the routing policy) lets through.
class ConnectionHandler {
public:
    ConnectionHandler(std::shared_ptr<const router::Router> router,
                      std::shared_ptr<RequestHandler> handler, bool http2, RoutingPolicy policy = {},
                      std::uint64_t max_request_body = limits::kMaxRequestBodyBytes,
                      std::shared_ptr<Drain> drain = nullptr, Http1Settings http1 = {},
                      std::shared_ptr<ConcurrencyLimit> limit = nullptr,
                      std::shared_ptr<ssl::context> tls = nullptr)
        : router_(std::move(router)),
          handler_(std::move(handler)),
          http2_(http2),
          policy_(policy),
          max_request_body_(max_request_body),
          drain_(std::move(drain)),
          http1_(http1),
          limit_(std::move(limit)),
          tls_(std::move(tls)) {}

    // Serves `socket` until the connection ends; logs how it ended. Never throws. `slot`
    // goes with the socket into an upgraded session, whose end then releases it.
    // `peer` is none on a Unix socket.
    Task<void> handle(tcp::socket socket, std::optional<tcp::endpoint> peer,
                      std::shared_ptr<void> slot = nullptr) const;

    bool http2() const noexcept { return http2_; }

private:
    std::shared_ptr<const router::Router> router_;
    std::shared_ptr<RequestHandler> handler_;
    bool http2_;
    RoutingPolicy policy_;
    std::uint64_t max_request_body_;  // 0: no limit
    std::shared_ptr<Drain> drain_;    // null: connections are not told of a shutdown
    Http1Settings http1_;
    std::shared_ptr<ConcurrencyLimit> limit_;  // null: none
    std::shared_ptr<ssl::context> tls_;        // null: plain TCP
};

class QuarnService;

// One connection served as HTTP/1.1 (keep-alive, pipelining, upgrades). Request bodies
// longer than `max_request_body` (0: no limit) are answered with 413. Once `drain` begins,
// a connection waiting for its next request closes, and one with a request under way
// closes after its response. A client slower than `settings` allow loses the connection.
Task<error_code> serve_http1(Transport& socket, QuarnService& service,
                             std::uint64_t max_request_body, std::shared_ptr<Drain> drain = nullptr,
                             std::shared_ptr<void> slot = nullptr, Http1Settings settings = {});
// One connection served as HTTP/2 with prior knowledge; the same limit. Once `drain`
// begins, a GOAWAY refuses new streams and the connection ends when the open ones have.
// Of `settings`, the access log, the default headers and the keep-alive time-out apply
// (a connection with no stream for that long gets a GOAWAY).
Task<error_code> serve_http2(Transport& socket, QuarnService& service,
                             std::uint64_t max_request_body, Drain* drain = nullptr,
                             Http1Settings settings = {});

}  // namespace quarn::core
