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
#include <utility>

#include "core/config.hpp"
#include "core/handler.hpp"
#include "core/runtime/asio.hpp"
#include "core/runtime/runtime.hpp"
#include "router/tree.hpp"

namespace quarn::core {

struct ServerError {
    error_code code;
    std::string message;
};

// A descriptor closed with its owner; a move hands it on.
class OwnedFd {
public:
    OwnedFd() noexcept = default;
    explicit OwnedFd(int fd) noexcept : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~OwnedFd() { reset(); }

    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held, unless it is `fd` itself.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

class Server;

class ServerBuilder {
public:
    // 0 means 1.
    ServerBuilder& worker_threads(std::size_t n) noexcept;
    // Adopts an already listening socket; a descriptor set before is closed.
    ServerBuilder& listener(int fd) noexcept;
    // Adopts a second listening TCP socket whose HTTP/1.1 connections `handler` answers,
    // every request whatever its path, on the runtime's own threads (the connection
    // context never sees them): the metrics endpoint. Its connections are neither logged
    // nor counted, and a shutdown does not wait for them.
    ServerBuilder& side_listener(int fd, std::shared_ptr<RequestHandler> handler) noexcept;

    // `handler` (not null) answers every request that is not answered natively.
    Server build_with_router_and_handler(std::shared_ptr<const router::Router> router,
                                         std::shared_ptr<RequestHandler> handler);

    ServerConfig config;
    // Connections are served on this context instead of the runtime's workers in turn
    // (the engine serves them on its application loop's thread); null: the workers.
    std::shared_ptr<asio::io_context> connection_context;
    // Called once by run() on its own thread when the listener is ready, before the first
    // accept: a supervisor or a start-up line learns the address (the real port for 0).
    std::function<void(const tcp::endpoint&)> on_listening;
    // Called once on the accept loop's thread when the server stops accepting (a signal or
    // shutdown()), before the drain.
    std::function<void()> on_stopping;
    // Called once, on the thread of the request that reached config.limit_max_requests;
    // null: the server logs it and stops as on a signal.
    std::function<void()> on_request_limit;

private:
    OwnedFd listener_;
    OwnedFd side_listener_;
    std::shared_ptr<RequestHandler> side_handler_;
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

    struct Control;  // shutdown hand-off between threads and the accept loop

private:
    friend class ServerBuilder;
    Server() = default;

    std::shared_ptr<const ServerConfig> config_;
    OwnedFd listener_;
    std::shared_ptr<asio::io_context> connection_context_;
    std::function<void(const tcp::endpoint&)> on_listening_;
    std::function<void()> on_stopping_;
    std::function<void()> on_request_limit_;
    std::shared_ptr<const router::Router> router_;
    std::shared_ptr<RequestHandler> handler_;
    OwnedFd side_listener_;
    std::shared_ptr<RequestHandler> side_handler_;
    std::shared_ptr<std::atomic<std::size_t>> active_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<Control> control_;
};

}  // namespace quarn::core
