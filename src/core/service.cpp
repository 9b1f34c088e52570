#include "core/service.hpp"

#include <sstream>

#include "core/logging.hpp"

namespace quarn::core {

http::Method map_method(std::string_view method) noexcept {
    return http::method_from_name(method).value_or(http::Method::Get);
}

std::string_view target_path(std::string_view target) noexcept {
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

Task<Response> QuarnService::call(Request& request) {
    const http::Method method = map_method(request.head.method);
    const std::string path(target_path(request.head.target));
    const router::MatchResult match = router_->match_route(method, path);
    if (!match.found) {
        QUARN_LOG(log::Level::Trace, "quarn_core::connection",
                  fmt::format("No route match: {} {}", http::name(method), path));
        co_return native_response(http::HttpResponse::not_found());
    }
    QUARN_LOG(log::Level::Trace, "quarn_core::connection",
              fmt::format("Route matched: {} {} -> handler {} ({} params)", http::name(method),
                          path, match.handler_id, match.params.size()));
    co_return co_await pipeline_->execute(request, method, path, match.params, remote_, local_);
}

}  // namespace quarn::core
