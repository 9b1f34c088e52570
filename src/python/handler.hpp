#pragma once

#include <memory>

#include "core/handler.hpp"
#include "metrics/metrics_buffer.hpp"
#include "python/bridge.hpp"

namespace quarn::py {

inline constexpr std::string_view kWelcomePath = "/api/v1/hello";
inline constexpr std::string_view kWelcomeBody = R"({"message": "Welcome to Quarn!"})";
// Request bodies are read whole before the application starts: bounded, and the up-front
// reservation from a declared length is capped so a false length cannot reserve memory.
inline constexpr std::uint64_t kMaxBufferedBody = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxBodyReservation = 1024 * 1024;
inline constexpr std::string_view kBodyTooLarge = R"({"detail":"Request body too large"})";

// Interpreter lock held. The request handler that runs `app` on `loops`; `welcome`: the
// engine answers GET /api/v1/hello itself (the application has no route for it).
std::shared_ptr<core::RequestHandler> create_python_handler(PyObject* app,
                                                            metrics::MetricsBuffer metrics,
                                                            EventLoopHandle loops, bool welcome);

}  // namespace quarn::py
