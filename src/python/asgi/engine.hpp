#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/net/tls.hpp"
#include "log/access_format.hpp"
#include "metrics/metrics_buffer.hpp"
#include "python/binding/toolkit.hpp"
#include "router/tree.hpp"

namespace quarn::py {

// auto: the application's lifespan when it speaks it; on: required (an application that
// raises fails the startup); off: none.
enum class LifespanMode : std::uint8_t { Auto, On, Off };

// What configure() sets; run() serves with it.
struct EngineConfig {
    // The address, the workers and the routing policy are run()'s own.
    core::ServerConfig server;
    // What server.tls was made from.
    core::TlsOptions tls;
    // Seconds; none: the fixed drain wait instead of a graceful shutdown.
    std::optional<double> graceful_shutdown;
    // Seconds; none: the environment's value or the default (see timeouts.hpp).
    std::optional<double> drain;
    std::optional<double> start;
    std::optional<double> lifespan_wait;
    LifespanMode lifespan = LifespanMode::Auto;
    // Paths no route matches: answered 404 by the engine, or (false) every request goes to
    // the application, `routing_reason` saying why in the log. With `greeting`, GET
    // /api/v1/hello gets the built-in answer where no route takes it.
    bool native_404 = true;
    bool greeting = false;
    std::string routing_reason;
    // Whether any of the three was given; when not, run() reads the application's routes
    // itself.
    bool routing_set = false;
    // The client and scheme a trusted proxy forwards go into every scope.
    bool proxy_headers = false;
    std::string forwarded_allow_ips = "127.0.0.1";
    // Called with (host, port) once run() listens, and with nothing once it stops
    // accepting.
    PyRef on_listening;
    PyRef on_shutdown;
    // Called with nothing by the request that reaches server.limit_max_requests; none: the
    // server logs it and stops.
    PyRef on_request_limit;
    // The shared metrics segment (quarn._metrics makes it) this process records into, as
    // worker `metrics_worker` of its runner; none: nothing is recorded. The descriptor
    // stays the caller's.
    std::optional<int> metrics_segment;
    std::uint32_t metrics_worker = 0;
    // A listening TCP socket that serves GET /metrics, taken over by run().
    std::optional<int> metrics_listener;
    // The access log (core/access.hpp): each line from `access_log_format` (null: uvicorn's
    // line) or as a JSON object, written on standard output, or handed to
    // `access_log_handler` (the runner's quarn._log handler) when one is set.
    bool access_log = false;
    std::shared_ptr<const log::access::Format> access_log_format;
    bool access_log_json = false;
    PyRef access_log_handler;
};

struct EngineState {
    metrics::MetricsBuffer metrics;
    // Present until run takes it.
    std::unique_ptr<router::Router> router = std::make_unique<router::Router>();
    // 0 means "no handler" in a route match, so identifiers start at 1.
    std::atomic<std::uint32_t> next_handler_id{1};
    // The path each handler id was added with: the metrics' route label.
    std::vector<std::string> route_templates{std::string()};
    std::atomic<bool> is_running{false};
    // Written by configure() only while idle; run() takes a copy.
    EngineConfig config;
    // 0 free, -1 while run() serves: other calls then fail as the object is in use.
    std::atomic<int> borrow{0};
};

PyTypeObject* quarn_engine_type() noexcept;

}  // namespace quarn::py
