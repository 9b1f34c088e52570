#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/asio.hpp"
#include "core/server/connection.hpp"
#include "core/handler.hpp"
#include "core/runtime/limits.hpp"
#include "core/runtime/runtime.hpp"
#include "router/tree.hpp"

namespace quarn::core {

struct ServerError {
    error_code code;
    std::string message;
};

class Server;

class ServerBuilder {
public:
    ServerBuilder();
    ~ServerBuilder();
    ServerBuilder(ServerBuilder&& other) noexcept;
    ServerBuilder& operator=(ServerBuilder&&) = delete;

    // 0 means 1.
    ServerBuilder& worker_threads(std::size_t n) noexcept;
    // Adopts an already listening socket; a descriptor set before is closed.
    ServerBuilder& listener(int fd) noexcept;

    // `handler` (not null) answers every request that is not answered natively.
    Server build_with_router_and_handler(std::shared_ptr<const router::Router> router,
                                         std::shared_ptr<RequestHandler> handler);

    std::chrono::steady_clock::duration drain_timeout = limits::kDrainTimeout;
    // On shutdown, close idle connections at once, let busy ones finish their current
    // response (HTTP/2: GOAWAY, open streams finish) and return as soon as none is left,
    // after drain_timeout at the latest. Off: the drain time is waited in full.
    bool graceful_drain = false;
    tcp::endpoint addr{asio::ip::address_v4::any(), 8000};
    std::size_t workers = Runtime::default_workers();
    std::size_t max_connections = limits::kMaxConnections;
    // Beyond this many open connections, or with this many requests under way, requests
    // are answered 503; 0: no limit.
    std::size_t limit_concurrency = 0;
    int backlog = limits::kListenBacklog;  // for a socket bound here, not an adopted one
    int listener_fd = -1;
    bool tcp_nodelay = true;
    bool http2 = false;
    RoutingPolicy routing;
    // Longer request bodies are answered with 413; 0: no limit.
    std::uint64_t max_request_body = limits::kMaxRequestBodyBytes;
    // Connections are served on this context instead of the runtime's workers in turn
    // (the engine serves them on its application loop's thread); null: the workers.
    std::shared_ptr<asio::io_context> connection_context;
    // Called once by run() on its own thread when the listener is ready, before the first
    // accept: a supervisor or a start-up line learns the address (the real port for 0).
    std::function<void(const tcp::endpoint&)> on_listening;
    // Called once on the accept loop's thread when the server stops accepting (a signal or
    // shutdown()), before the drain.
    std::function<void()> on_stopping;
    Http1Settings http1;
    // TLS on every connection (see tls.hpp); null: plain TCP.
    std::shared_ptr<ssl::context> tls;
};

class Server {
public:
    static ServerBuilder builder() { return ServerBuilder(); }

    // Serves on `runtime` until SIGINT or SIGTERM (or shutdown()), waits the drain time in
    // full (with graceful_drain: until no connection is left, at most the drain time) and
    // returns. Blocks the calling thread, which must not be one of the runtime's
    // workers. Errors setting up the listener are returned; nothing is served then. The
    // process's SIGINT and SIGTERM handlers are as before once it returns.
    std::expected<void, ServerError> run(Runtime& runtime);

    // The same as a signal, for embedding code and tests. Safe from any thread.
    void shutdown();

    // The listening address, once run() has set up the listener (null on timeout).
    std::optional<tcp::endpoint> wait_until_listening(std::chrono::milliseconds timeout) const;
    std::size_t active_connections() const noexcept { return active_->load(); }

    Server(Server&&) noexcept;
    ~Server();

    struct Control;  // shutdown hand-off between threads and the accept loop

private:
    friend class ServerBuilder;
    Server() = default;

    std::chrono::steady_clock::duration drain_timeout_{};
    bool graceful_drain_ = false;
    tcp::endpoint addr_;
    std::size_t workers_ = 1;
    std::size_t max_connections_ = 0;
    std::size_t limit_concurrency_ = 0;
    int backlog_ = limits::kListenBacklog;
    int listener_fd_ = -1;
    bool tcp_nodelay_ = true;
    bool http2_ = false;
    RoutingPolicy routing_;
    std::uint64_t max_request_body_ = limits::kMaxRequestBodyBytes;
    std::shared_ptr<asio::io_context> connection_context_;
    std::function<void(const tcp::endpoint&)> on_listening_;
    std::function<void()> on_stopping_;
    Http1Settings http1_;
    std::shared_ptr<ssl::context> tls_;
    std::shared_ptr<const router::Router> router_;
    std::shared_ptr<RequestHandler> handler_;
    std::shared_ptr<std::atomic<std::size_t>> active_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<Control> control_;
};

}  // namespace quarn::core
