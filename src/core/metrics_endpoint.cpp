/*
 * Answers the metrics route natively. handle checks the path and then the method. Each accepted
 * request renders the shared segment's exposition text anew into a 200 response body.
 */
#include "core/metrics_endpoint.hpp"

#include "core/service.hpp"
#include "metrics/exposition.hpp"

namespace quarn::core {

Task<Response> MetricsEndpoint::handle(Request& request, http::Method, std::string_view,
                                       const router::Params&, const std::optional<tcp::endpoint>&,
                                       const std::optional<tcp::endpoint>&) {
    // The path as sent, without its query: /metrics and nothing else.
    const std::string_view path = target_path(request.head.target);
    if (path != "/metrics") co_return native_response(http::HttpResponse::not_found());
    const std::string_view method = request.head.method;
    // HEAD passes this check and is built exactly like GET here, body included.
    if (method != "GET" && method != "HEAD") {
        co_return native_response(http::HttpResponse(405)
                                      .header("allow", "GET, HEAD")
                                      .json(R"({"detail":"Method Not Allowed"})"));
    }
    http::HttpResponse response(200);
    response.header("content-type", metrics::kExpositionContentType);
    // The text is rendered on every request, so each response shows the segment's sums at that
    // moment.
    response.body = http::Bytes::from_string(metrics::render_exposition(*segment_));
    co_return native_response(std::move(response));
}

}  // namespace quarn::core
