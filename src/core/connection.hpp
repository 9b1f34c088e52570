#pragma once

#include <memory>

#include "core/asio.hpp"
#include "core/limits.hpp"
#include "core/pipeline.hpp"
#include "router/tree.hpp"

namespace quarn::core {

// Drives accepted connections through the HTTP protocol with a QuarnService each.
// Shared by every connection task of one server.
class ConnectionHandler {
public:
    ConnectionHandler(std::shared_ptr<const router::Router> router,
                      std::shared_ptr<Pipeline> pipeline, bool http2, RoutingPolicy policy = {},
                      std::uint64_t max_request_body = limits::kMaxRequestBodyBytes)
        : router_(std::move(router)),
          pipeline_(std::move(pipeline)),
          http2_(http2),
          policy_(policy),
          max_request_body_(max_request_body) {}

    // Serves `socket` until the connection ends; logs how it ended. Never throws.
    Task<void> handle(tcp::socket socket, tcp::endpoint peer) const;

    bool keep_alive() const noexcept { return true; }
    bool http2() const noexcept { return http2_; }

private:
    std::shared_ptr<const router::Router> router_;
    std::shared_ptr<Pipeline> pipeline_;
    bool http2_;
    RoutingPolicy policy_;
    std::uint64_t max_request_body_;  // 0: no limit
};

class QuarnService;

// One connection served as HTTP/1.1 (keep-alive, pipelining, upgrades). Request bodies
// longer than `max_request_body` (0: no limit) are answered with 413.
Task<error_code> serve_http1(tcp::socket& socket, QuarnService& service,
                             std::uint64_t max_request_body);
// One connection served as HTTP/2 with prior knowledge; the same limit.
Task<error_code> serve_http2(tcp::socket& socket, QuarnService& service,
                             std::uint64_t max_request_body);

}  // namespace quarn::core
