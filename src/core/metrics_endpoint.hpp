#pragma once

// GET /metrics: the sums of a metrics segment over every process, in Prometheus's text
// format, made natively on the network thread that reads the request.

#include <memory>

#include "core/handler.hpp"
#include "metrics/segment.hpp"

namespace quarn::core {

// Answers /metrics (GET and HEAD; any other method 405) and 404 elsewhere.
class MetricsEndpoint final : public RequestHandler {
public:
    explicit MetricsEndpoint(std::shared_ptr<const metrics::Segment> segment)
        : segment_(std::move(segment)) {}

    Task<Response> handle(Request& request, http::Method method, std::string_view path,
                          const router::Params& params, const std::optional<tcp::endpoint>& remote,
                          const std::optional<tcp::endpoint>& local) override;

private:
    std::shared_ptr<const metrics::Segment> segment_;
};

}  // namespace quarn::core
