/*
 * Runs each request through shared pre-routing hooks, the current handler and post-response hooks,
 * each list guarded by its own shared_mutex so they can be changed while connections execute.
 * Hooks are held by shared_ptr so execute can copy the post-hook list and await it without holding
 * a lock. Once any hook is added, unhooked_handler returns null and requests must go through
 * execute.
 */
#include "core/pipeline.hpp"

#include <mutex>

#include "log/logging.hpp"

namespace quarn::core {

void Pipeline::add_pre_routing_hook(PreRoutingHook hook) {
    auto shared = std::make_shared<const PreRoutingHook>(std::move(hook));
    std::unique_lock lock(pre_mutex_);
    pre_hooks_.push_back(std::move(shared));
    // hooked_ is never cleared, so after the first hook every later request takes the execute
    // path.
    hooked_.store(true);
}

void Pipeline::add_post_response_hook(PostResponseHook hook) {
    auto shared = std::make_shared<const PostResponseHook>(std::move(hook));
    std::unique_lock lock(post_mutex_);
    post_hooks_.push_back(std::move(shared));
    hooked_.store(true);
}

void Pipeline::set_handler(std::shared_ptr<RequestHandler> handler) {
    std::shared_ptr<RequestHandler> old;
    {
        std::unique_lock lock(handler_mutex_);
        old = std::exchange(handler_, std::move(handler));
    }
    // The previous handler is released outside the lock.
}

std::shared_ptr<RequestHandler> Pipeline::unhooked_handler() {
    if (hooked_.load()) return nullptr;
    std::shared_lock lock(handler_mutex_);
    return handler_;
}

Task<Response> Pipeline::execute(Request& request, http::Method method, std::string_view path,
                                 const router::Params& params,
                                 const std::optional<tcp::endpoint>& remote,
                                 const std::optional<tcp::endpoint>& local) {
    // The first Reject wins and later pre-hooks are skipped: a hook rejecting with 403 yields a
    // 403 with kRejectedBody, and neither the handler nor the post hooks run.
    std::optional<std::uint16_t> rejected;
    {
        std::shared_lock lock(pre_mutex_);
        for (const auto& hook : pre_hooks_) {
            const HookAction action = (*hook)(method, path);
            if (action.kind == HookAction::Reject) {
                rejected = action.status;
                break;
            }
        }
    }
    if (rejected) {
        QUARN_LOG(log::Level::Trace, "quarn_core::pipeline",
                  fmt::format("Request rejected by pre-routing hook: {} {} -> {}",
                              http::name(method), path, *rejected));
        co_return native_response(http::HttpResponse(*rejected).json(kRejectedBody));
    }

    // Copying the shared_ptr under the lock keeps this handler alive through the await, even if
    // set_handler replaces it meanwhile.
    std::shared_ptr<RequestHandler> handler;
    {
        std::shared_lock lock(handler_mutex_);
        handler = handler_;
    }
    // No co_await inside a conditional expression: g++ 12 destroys its result twice.
    Response response;
    if (handler) {
        response = co_await handler->handle(request, method, path, params, remote, local);
    } else {
        response = native_response(http::HttpResponse::internal_error());
    }

    // Copied so no lock is held across co_await; hooks added during this request do not run for
    // it.
    std::vector<std::shared_ptr<const PostResponseHook>> post;
    {
        std::shared_lock lock(post_mutex_);
        post = post_hooks_;
    }
    for (const auto& hook : post)
        co_await (*hook)(method, path, response.head.status);
    co_return response;
}

}  // namespace quarn::core
