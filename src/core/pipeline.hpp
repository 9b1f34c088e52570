#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/handler.hpp"

namespace quarn::core {

struct HookAction {
    enum Kind { Continue, Reject } kind = Continue;
    std::uint16_t status = 0;

    static HookAction proceed() noexcept { return {}; }
    static HookAction reject(std::uint16_t status) noexcept { return {Reject, status}; }
};

inline constexpr std::string_view kRejectedBody = R"({"detail":"Request rejected"})";

// Pre-routing hooks, the handler slot and post-response hooks, shared by all connections.
class Pipeline {
public:
    // Called with the hook list's read lock held: must not block or touch the hook list.
    using PreRoutingHook = std::function<HookAction(http::Method, std::string_view path)>;
    using PostResponseHook =
        std::function<Task<void>(http::Method, std::string_view path, std::uint16_t status)>;

    void add_pre_routing_hook(PreRoutingHook hook);
    void add_post_response_hook(PostResponseHook hook);
    void set_handler(std::shared_ptr<RequestHandler> handler);
    // The handler, when no hook is registered: the request can go to it straight, without
    // execute(). Null otherwise (or when there is no handler).
    std::shared_ptr<RequestHandler> unhooked_handler();

    Task<Response> execute(Request& request, http::Method method, std::string_view path,
                           const router::Params& params, const std::optional<tcp::endpoint>& remote,
                           const std::optional<tcp::endpoint>& local);

private:
    std::atomic<bool> hooked_{false};
    std::shared_mutex pre_mutex_;
    std::vector<std::shared_ptr<const PreRoutingHook>> pre_hooks_;
    std::shared_mutex post_mutex_;
    std::vector<std::shared_ptr<const PostResponseHook>> post_hooks_;
    std::shared_mutex handler_mutex_;
    std::shared_ptr<RequestHandler> handler_;
};

}  // namespace quarn::core
