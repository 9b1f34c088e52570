#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "http/method.hpp"
#include "router/node.hpp"
#include "router/params.hpp"

namespace quarn::router {

// Strips one leading "/" and then one trailing "/"; nothing else is touched.
std::string normalize_path(std::string_view path);

// Same as normalize_path, as a view into `path`.
std::string_view normalized_view(std::string_view path) noexcept;

// Routes are added during configuration; after freeze() lookups run lock-free on any thread.
class Router {
public:
    Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    std::expected<void, std::string> add_route(http::Method method, std::string_view path,
                                               std::uint32_t handler_id);

    // Publishes the routes added so far; later calls do nothing.
    void freeze();

    bool frozen() const noexcept { return frozen_.load(std::memory_order_acquire); }

    // Never matches before freeze().
    MatchResult match_route(http::Method method, std::string_view path) const;

    // Whether some route matches `path` whatever its method.
    bool matches_any_method(std::string_view path) const;

    // Whether a route added so far matches `path` for `method`, before freeze() as well:
    // for what is decided while routes are still being added.
    bool has_route(http::Method method, std::string_view path) const;

    // The published tree, or null before freeze().
    std::shared_ptr<const Node> lookup_root() const;

private:
    std::shared_ptr<const Node> root_;
    mutable std::shared_mutex builder_mutex_;
    Node builder_;
    std::atomic<bool> frozen_{false};
};

}  // namespace quarn::router
