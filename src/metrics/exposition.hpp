#pragma once

// The sums of a metrics segment over every process, in Prometheus's text exposition format.

#include <string>
#include <string_view>

#include "metrics/segment.hpp"

namespace quarn::metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// The route label of requests no route matched.
inline constexpr std::string_view kNoRoute = "none";

// Every metric with its HELP and TYPE lines; series sorted, each label set once.
std::string render_exposition(const Segment& segment);

}  // namespace quarn::metrics
