/*
 * Turns one connection's requests into responses. call spends the shared request budget, then
 * either dispatches at once or first takes a ConcurrencyLimit slot, which a CountedBody wrapper
 * keeps held until the response body is gone. dispatch cuts the target down to its path,
 * percent-decodes it only when a '%' is present, and asks the router. It then either answers
 * natively (404, or the handshake refusal for WebSocket upgrades) or passes the request to the
 * handler.
 */
#include "core/service.hpp"

#include <sstream>

#include "log/logging.hpp"

namespace quarn::core {

namespace {

// One hex digit's value in either case, and -1 for any other character, so percent_decode can
// leave a malformed escape as it is.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // An escape needs two characters after the '%'. Example: "/a%2Fb" gives "/a/b", while
        // "%zz" and a trailing "%4" are copied unchanged.
        if (path[i] == '%' && i + 2 < path.size()) {
            const int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(path[i]);
    }
    return out;
}

std::string_view target_path(std::string_view target) noexcept {
    // An empty target becomes "/", and "*" (the asterisk form) is returned unchanged.
    if (target.empty() || target == "*") return target.empty() ? "/" : target;
    if (target.front() != '/') {
        // Absolute form: scheme://authority/path?query
        const auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return "/";  // authority form (CONNECT)
        const auto slash = target.find('/', scheme + 3);
        const auto query = target.find('?', scheme + 3);
        if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash)) {
            return "/";
        }
        target.remove_prefix(slash);
    }
    target = target.substr(0, target.find('?'));
    return target.empty() ? "/" : target;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    std::ostringstream os;
    os << endpoint;
    return os.str();
}

std::string peer_text(const std::optional<tcp::endpoint>& peer) {
    return peer ? endpoint_text(*peer) : std::string("a Unix socket peer");
}

ConcurrencyLimit::Slot ConcurrencyLimit::enter() noexcept {
    // This request's own connection is one of the open ones.
    if (connections_->load(std::memory_order_relaxed) > limit_) return {};
    // fetch_add returns the count before this request, so with limit 2 and two requests under way
    // it returns 2, and the increment is undone before refusing.
    if (tasks_.fetch_add(1, std::memory_order_relaxed) >= limit_) {
        tasks_.fetch_sub(1, std::memory_order_relaxed);
        return {};
    }
    return Slot(&tasks_);
}

namespace {

// A response body that keeps its request counted as under way until it is sent or dropped.
class CountedBody final : public BodyStream {
public:
    // Keeping the Slot beside the body keeps the request counted until the body is destroyed,
    // whether it was sent in full or dropped partway.
    CountedBody(std::unique_ptr<BodyStream> body, ConcurrencyLimit::Slot slot)
        : body_(std::move(body)), slot_(std::move(slot)) {}
    Poll poll() override { return body_->poll(); }
    Task<void> ready() override { return body_->ready(); }
    std::optional<std::uint64_t> exact_size() const noexcept override {
        return body_->exact_size();
    }

private:
    std::unique_ptr<BodyStream> body_;
    ConcurrencyLimit::Slot slot_;
};

}  // namespace

// Not a coroutine: without a limit, no frame is added to the request's path.
Task<Response> QuarnService::call(Request& request) {
    // The budget is spent before the limit check, so requests refused with 503 also count toward
    // it.
    if (budget_) budget_->spend();
    return limit_ == nullptr ? dispatch(request) : limited(request);
}

Task<Response> QuarnService::limited(Request& request) {
    ConcurrencyLimit::Slot slot = limit_->enter();
    if (!slot) {
        QUARN_LOG(log::Level::Warn, "quarn_core::connection", "Exceeded concurrency limit.");
        if (limit_->recorder() != nullptr) limit_->recorder()->refused(503);
        co_return native_response(http::HttpResponse::service_unavailable());
    }
    Response response = co_await dispatch(request);
    // Without a body, the slot is released when this coroutine ends. With one, it moves into
    // CountedBody, so a response that is still streaming counts as under way.
    if (response.body) {
        response.body = std::make_unique<CountedBody>(std::move(response.body), std::move(slot));
    }
    co_return response;
}

Task<Response> QuarnService::dispatch(Request& request) {
    const std::optional<http::Method> known = http::method_from_name(request.head.method);
    // Handlers read the real name of a method outside the nine from the request head.
    const http::Method method = known.value_or(http::Method::Get);
    const std::string_view raw = target_path(request.head.target);
    const std::string path =
        raw.find('%') == std::string_view::npos ? std::string(raw) : percent_decode(raw);
    // An unknown method never reaches the router, so match stays not found and only the policy
    // below can send such a request on; the handler then gets Get.
    router::MatchResult match;
    if (known) match = router_->match_route(*known, path);
    if (match.found) {
        request.route = match.handler_id;
        QUARN_LOG(log::Level::Trace, "quarn_core::connection",
                  fmt::format("Route matched: {} {} -> handler {} ({} params)", request.head.method,
                              path, match.handler_id, match.params.size()));
    } else if (!policy_.everything_to_handler &&
               !(policy_.other_methods_to_handler && router_->matches_any_method(path))) {
        // Reached when no route matched and the policy neither sends everything to the handler nor
        // sends on a path that some other method's route matches.
        QUARN_LOG(log::Level::Trace, "quarn_core::connection",
                  fmt::format("No route match: {} {}", request.head.method, path));
        // What an application's router answers a WebSocket handshake it has no route for.
        if (request.head.wants_websocket()) {
            co_return native_response(http::HttpResponse::handshake_forbidden());
        }
        co_return native_response(http::HttpResponse::not_found());
    }
    // The handler gets the decoded path and, on a match, the route's params.
    co_return co_await handler_->handle(request, method, path, match.params, remote_, local_);
}

}  // namespace quarn::core
