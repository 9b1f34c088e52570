#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/handler.hpp"
#include "core/pipeline.hpp"
#include "router/tree.hpp"

namespace quarn::core {

// The path of a request target without the query; "/" when the target has no path.
std::string_view target_path(std::string_view target) noexcept;

// `path` with every "%XX" escape decoded to its byte; a "%" not followed by two hex digits
// stays as it is. Routes match, and applications see, the decoded path.
std::string percent_decode(std::string_view path);

// "127.0.0.1:8000", "[::1]:8000".
std::string endpoint_text(const tcp::endpoint& endpoint);
// The same, or "a Unix socket peer" for a connection without TCP addresses.
std::string peer_text(const std::optional<tcp::endpoint>& peer);

// Turns each request of one connection into exactly one response.
class QuarnService {
public:
    QuarnService(std::optional<tcp::endpoint> remote, std::optional<tcp::endpoint> local,
                 std::shared_ptr<const router::Router> router, std::shared_ptr<Pipeline> pipeline,
                 RoutingPolicy policy = {})
        : remote_(std::move(remote)),
          local_(std::move(local)),
          router_(std::move(router)),
          pipeline_(std::move(pipeline)),
          policy_(policy) {}

    Task<Response> call(Request& request);

    // None on a Unix socket.
    const std::optional<tcp::endpoint>& remote() const noexcept { return remote_; }

private:
    std::optional<tcp::endpoint> remote_;
    std::optional<tcp::endpoint> local_;
    std::shared_ptr<const router::Router> router_;
    std::shared_ptr<Pipeline> pipeline_;
    RoutingPolicy policy_;
};

}  // namespace quarn::core
