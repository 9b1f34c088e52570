#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/response.hpp"

#include "core/runtime/limits.hpp"
#include "core/net/transport.hpp"
#include "core/websocket/websocket.hpp"
#include "metrics/metrics_buffer.hpp"
#include "python/binding/toolkit.hpp"
#include "router/tree.hpp"

namespace quarn::py {

// auto: the application's lifespan when it speaks it; on: required (an application that
// raises fails the startup); off: none.
enum class LifespanMode : std::uint8_t { Auto, On, Off };

struct EngineState {
    metrics::MetricsBuffer metrics;
    // Present until run takes it.
    std::unique_ptr<router::Router> router = std::make_unique<router::Router>();
    // 0 means "no handler" in a route match, so identifiers start at 1.
    std::atomic<std::uint32_t> next_handler_id{1};
    std::atomic<bool> is_running{false};
    // Longer request bodies are answered with 413; 0: no limit.
    std::atomic<std::uint64_t> max_request_body{core::limits::kMaxRequestBodyBytes};
    // Seconds a graceful shutdown may last; negative: the fixed drain wait.
    std::atomic<double> graceful_shutdown{-1.0};
    // HTTP/1 waits on clients, in seconds.
    std::atomic<double> keep_alive_timeout{
        std::chrono::duration<double>(core::limits::kKeepAliveTimeout).count()};
    std::atomic<double> request_head_timeout{
        std::chrono::duration<double>(core::limits::kRequestHeadTimeout).count()};
    std::atomic<double> request_body_timeout{
        std::chrono::duration<double>(core::limits::kRequestBodyTimeout).count()};
    // What every scope gets: root_path, and the client and scheme a trusted proxy forwards.
    std::string root_path;
    LifespanMode lifespan = LifespanMode::Auto;
    bool proxy_headers = false;
    std::string forwarded_allow_ips = "127.0.0.1";
    // Headers at the top of every response; the listen backlog of a socket bound by run.
    std::vector<http::Header> default_headers;
    int backlog = core::limits::kListenBacklog;
    // Beyond this many connections or requests under way, requests are answered 503; 0: none.
    std::size_t limit_concurrency = 0;
    // TLS on every connection; null: plain TCP.
    std::shared_ptr<core::ssl::context> tls;
    // Message and queue bounds, pings and compression of WebSocket sessions.
    core::WebSocketSettings websocket;
    // Paths no route matches: answered 404 by the engine, or (false) every request goes to
    // the application, `routing_reason` saying why in the log. With `greeting`, GET
    // /api/v1/hello gets the built-in answer where no route takes it.
    bool native_404 = true;
    bool greeting = false;
    // Whether set_routing was called; when not, run() reads the application's routes itself.
    bool routing_set = false;
    std::string routing_reason;
    // One line per HTTP/1 request on standard output, in uvicorn's format.
    std::atomic<bool> access_log{false};
    // Called with (host, port) once run() listens, and with nothing once it stops
    // accepting; run takes them.
    PyRef listening_callback;
    PyRef shutdown_callback;
    // 0 free, -1 while run() serves: other calls then fail as the object is in use.
    std::atomic<int> borrow{0};
};

PyTypeObject* quarn_engine_type() noexcept;

}  // namespace quarn::py
