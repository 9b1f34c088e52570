#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/handler.hpp"
#include "core/pipeline.hpp"
#include "router/tree.hpp"

namespace quarn::core {

// Request methods outside the nine route as GET.
http::Method map_method(std::string_view method) noexcept;

// The path of a request target without the query; "/" when the target has no path.
std::string_view target_path(std::string_view target) noexcept;

// "127.0.0.1:8000", "[::1]:8000".
std::string endpoint_text(const tcp::endpoint& endpoint);

// Turns each request of one connection into exactly one response.
class QuarnService {
public:
    QuarnService(tcp::endpoint remote, std::optional<tcp::endpoint> local,
                 std::shared_ptr<const router::Router> router, std::shared_ptr<Pipeline> pipeline)
        : remote_(std::move(remote)),
          local_(std::move(local)),
          router_(std::move(router)),
          pipeline_(std::move(pipeline)) {}

    Task<Response> call(Request& request);

    const tcp::endpoint& remote() const noexcept { return *remote_; }

private:
    std::optional<tcp::endpoint> remote_;
    std::optional<tcp::endpoint> local_;
    std::shared_ptr<const router::Router> router_;
    std::shared_ptr<Pipeline> pipeline_;
};

}  // namespace quarn::core
