#pragma once

#include <chrono>
#include <memory>

#include "core/config.hpp"
#include "core/handler.hpp"
#include "metrics/metrics_buffer.hpp"
#include "python/asgi/bridge.hpp"
#include "python/asgi/scope.hpp"

namespace quarn::py {

inline constexpr std::string_view kWelcomePath = "/api/v1/hello";
inline constexpr std::string_view kWelcomeBody = R"({"message": "Welcome to Quarn!"})";

// Interpreter lock held. The request handler that runs `app` on `loops`; `welcome`: the
// engine answers GET /api/v1/hello itself (the application has no route for it). Its
// WebSocket handshakes start sessions with `websocket`. A request whose response has not
// started `start_timeout` after the application got it is answered 500.
std::shared_ptr<core::RequestHandler> create_python_handler(
    PyObject* app, metrics::MetricsBuffer metrics, EventLoopHandle loops, bool welcome,
    ScopeSettings settings, const core::WebSocketSettings& websocket,
    std::chrono::nanoseconds start_timeout);

}  // namespace quarn::py
