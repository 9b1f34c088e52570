/*
 * Runs an HTTP server on a Runtime: it binds a listening socket or adopts an inherited TCP or Unix
 * one, then runs an accept loop coroutine on context 0 that hands each accepted socket to a
 * runtime worker (or to one dedicated connection context) through ConnectionHandler. An optional
 * side listener has its own, smaller loop. Server::Control is shared between run(), both loops and
 * any thread calling shutdown(): a stop request is posted to the loop's executor once it is known
 * and otherwise kept in `requested` until the loop starts. After stopping, the accept loop drains
 * connections for at most drain_timeout, and run() blocks until both loops have finished.
 */
#include "core/server/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <csignal>
#include <future>

#include "core/runtime/drain.hpp"
#include "core/server/connection.hpp"
#include "core/service.hpp"
#include "log/logging.hpp"

namespace quarn::core {

// State shared between run(), the accept loops and shutdown(): `mutex` guards local, executor and
// requested; the members after it are only touched on the loop thread.
struct Server::Control {
    std::mutex mutex;
    std::condition_variable listening_cv;
    std::optional<tcp::endpoint> local;
    std::optional<asio::any_io_executor> executor;  // set while the accept loop runs
    // Set by request_stop from any thread; read by the accept loop when it publishes its executor,
    // so a stop made before the loop started is not lost.
    bool requested = false;
    // Touched only on the accept loop's thread.
    tcp::acceptor* acceptor = nullptr;
    asio::local::stream_protocol::acceptor* local_acceptor = nullptr;
    tcp::acceptor* side_acceptor = nullptr;
    asio::signal_set* signals = nullptr;
    bool stopping = false;

    // Idempotent through `stopping`. Cancelling the acceptors makes their pending accepts finish
    // with operation_aborted, and the loops then see `stopping` and exit; cancelling the signal
    // set ends its wait. Null pointers, cleared as the loops end, are skipped.
    void stop_on_loop_thread() {
        if (stopping) return;
        stopping = true;
        error_code ec;
        if (acceptor) acceptor->cancel(ec);
        if (local_acceptor) local_acceptor->cancel(ec);
        if (side_acceptor) side_acceptor->cancel(ec);
        if (signals) signals->cancel(ec);
    }
};

namespace {

// Raises the soft descriptor limit to the hard one so that more connections can be open at once; a
// failure only leaves the old limit in place.
void raise_open_file_limit() noexcept {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Must be called right after the failing system call, before anything else can overwrite errno.
error_code last_errno() noexcept {
    return {errno, boost::system::system_category()};
}

// Takes ownership of `fd`, a listening stream socket inherited from a parent, TCP or Unix
// domain (whose connections have no TCP addresses), and opens the matching acceptor on it.
// Anything else would fail every accept, for ever: `fd` is closed and the error returned.
std::expected<void, ServerError> adopt_listener(
    int fd, tcp::acceptor& tcp_acceptor, asio::local::stream_protocol::acceptor& unix_acceptor,
    std::string& unix_path) {
    // Every failure before assign() succeeds still owns `fd`, so this closes it.
    auto fail = [fd](error_code ec, std::string what) -> std::expected<void, ServerError> {
        ::close(fd);
        return std::unexpected(ServerError{ec, what + ": " + ec.message()});
    };
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return fail(last_errno(), "inherited descriptor");
    }
    int type = 0;
    int listening = 0;
    socklen_t optlen = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &optlen) != 0) {
        return fail(last_errno(), "inherited descriptor");
    }
    optlen = sizeof listening;
    // SO_ACCEPTCONN is nonzero only once listen() has been called on the socket.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0) {
        return fail(last_errno(), "inherited descriptor");
    }
    const int family = addr.ss_family;
    if (type != SOCK_STREAM || (family != AF_INET && family != AF_INET6 && family != AF_UNIX)) {
        return fail(make_error_code(boost::system::errc::not_supported),
                    "inherited descriptor is not a TCP or Unix stream socket");
    }
    if (!listening) {
        return fail(make_error_code(boost::system::errc::invalid_argument),
                    "inherited descriptor is not listening");
    }
    // Once assign() succeeds the acceptor owns the descriptor, so a later failure closes the
    // acceptor instead of `fd`, which would otherwise be closed twice.
    auto open = [&](auto& acceptor, const auto& protocol) -> std::expected<void, ServerError> {
        error_code ec;
        acceptor.assign(protocol, fd, ec);
        if (ec) return fail(ec, "inherited descriptor");
        acceptor.non_blocking(true, ec);
        if (ec) {
            error_code ignored;
            acceptor.close(ignored);
            return std::unexpected(ServerError{ec, "inherited descriptor: " + ec.message()});
        }
        return {};
    };
    if (family == AF_UNIX) {
        const auto* un = reinterpret_cast<const sockaddr_un*>(&addr);
        // sun_path need not be NUL-terminated, hence strnlen bounded by the array size; the path
        // is empty when its first byte is NUL.
        unix_path = std::string(un->sun_path, ::strnlen(un->sun_path, sizeof un->sun_path));
        return open(unix_acceptor, asio::local::stream_protocol());
    }
    return open(tcp_acceptor, family == AF_INET ? tcp::v4() : tcp::v6());
}

// Opens, binds and listens in that order; `fail` closes the acceptor so no half-set-up socket
// remains, and reads `ec` by reference, so it reports the step that just failed.
std::expected<void, ServerError> bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& addr,
                                               int backlog) {
    error_code ec;
    auto fail = [&](std::string_view step) -> std::expected<void, ServerError> {
        error_code ignored;
        acceptor.close(ignored);
        return std::unexpected(
            ServerError{ec, fmt::format("{} {}: {}", step, endpoint_text(addr), ec.message())});
    };
    acceptor.open(addr.protocol(), ec);
    if (ec) return fail("cannot open a socket for");
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // Lets the port be bound again while earlier connections on it are still in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return fail("cannot set SO_REUSEADDR on");
    acceptor.bind(addr, ec);
    if (ec) return fail("cannot bind");
    acceptor.listen(backlog, ec);
    if (ec) return fail("cannot listen on");
    acceptor.non_blocking(true, ec);
    if (ec) return fail("cannot listen on");
    return {};
}

// Errors that an immediate retry would only hit again, so accept_failed pauses on them.
bool is_resource_exhaustion(const error_code& ec) noexcept {
    namespace errc = boost::system::errc;
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

// `Release` is passed as the connection's slot, so the active count drops only when the last
// holder (the connection or an upgraded session) lets it go.
Task<void> serve_one(std::shared_ptr<const ConnectionHandler> handler, tcp::socket socket,
                     std::optional<tcp::endpoint> peer,
                     std::shared_ptr<std::atomic<std::size_t>> active,
                     std::shared_ptr<Drain> drain) {
    // Also runs when the runtime is shut down under a suspended connection. An upgraded
    // session holds it on until it ends.
    struct Release {
        Release(std::shared_ptr<std::atomic<std::size_t>> a, std::shared_ptr<Drain> d)
            : active(std::move(a)), drain(std::move(d)) {}
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        ~Release() {
            // fetch_sub returns the old value: with one connection left it returns 1, the count
            // becomes 0, and the drain learns that every connection is gone.
            if (active->fetch_sub(1) == 1 && drain) drain->connections_gone();
        }
        std::shared_ptr<std::atomic<std::size_t>> active;
        std::shared_ptr<Drain> drain;
    };
    co_await handler->handle(std::move(socket), std::move(peer),
                             std::make_shared<Release>(std::move(active), std::move(drain)));
}

// Once a second on the executor serving connections: a byte for a supervisor
// (ServerConfig::heartbeat_fd), so that a thread blocked there (by an application) stops the
// beats, and how late the second came, the loop's lag, for the metrics. Until stop().
class Heartbeat : public std::enable_shared_from_this<Heartbeat> {
public:
    // With fd -1 the fcntl calls are skipped and only the loop lag is recorded.
    Heartbeat(const asio::any_io_executor& executor, int fd, metrics::Recorder* recorder)
        : timer_(executor), fd_(fd), recorder_(recorder) {
        // A supervisor that does not read must not block the thread that writes.
        const int flags = fd_ >= 0 ? ::fcntl(fd_, F_GETFL) : -1;
        if (flags != -1) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
    void start() {
        // The first beat runs on the timer's executor, like every later one, so the timer is only
        // touched on that thread.
        asio::post(timer_.get_executor(), [self = shared_from_this()] { self->beat(); });
        wake_if_polled(timer_.get_executor());
    }
    // Any thread.
    void stop() {
        // Set before posting, so a beat already queued returns without re-arming; the cancel
        // itself is posted because the timer belongs to its executor's thread.
        stopped_ = true;
        asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
        wake_if_polled(timer_.get_executor());
    }

private:
    // Writes one byte, then re-arms the timer for a second; the chain ends when stopped_ is set or
    // the wait fails, cancellation included.
    void beat() {
        if (stopped_) return;
        if (fd_ >= 0) {
            const char byte = '.';
            // A full pipe drops the beat: the supervisor is behind, not this thread.
            [[maybe_unused]] const ssize_t n = ::write(fd_, &byte, 1);
        }
        // Measured from now, so each beat's lag covers only that second's wait.
        timer_.expires_after(std::chrono::seconds(1));
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec) return;
            if (self->recorder_ != nullptr) {
                // expiry() is when the wait should have ended: firing 1.003 s after arming records
                // 3 ms of lag; an early wake-up gives a negative value, clamped to 0.
                const auto late = std::chrono::steady_clock::now() - self->timer_.expiry();
                self->recorder_->set_loop_lag(static_cast<std::uint64_t>(
                    std::max<std::int64_t>(0, std::chrono::nanoseconds(late).count())));
            }
            self->beat();
        });
    }

    asio::steady_timer timer_;
    const int fd_;  // -1: no supervisor
    metrics::Recorder* const recorder_;  // null: no metrics
    std::atomic<bool> stopped_{false};
};

// After an accept that failed (not cancelled): logged, and out of descriptors or memory, a
// short pause instead of spinning on the error.
Task<void> accept_failed(error_code ec, const asio::any_io_executor& executor) {
    // Cancellation means the acceptor is being stopped; nothing to log or pause for.
    if (ec == asio::error::operation_aborted) co_return;
    QUARN_LOG(log::Level::Error, "quarn_core::server",
              fmt::format("Accept error: {}", ec.message()));
    if (is_resource_exhaustion(ec)) {
        // A 10 ms pause; a timer error is captured in `ec` and ignored, and the loop simply
        // accepts again.
        asio::steady_timer pause(executor, std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// What the accept loop works with, for the time run() blocks.
struct AcceptLoop {
    // References into run()'s frame and the Server; they stay valid because run() blocks until the
    // loop ends.
    Runtime& runtime;
    const ServerConfig& config;
    tcp::acceptor& acceptor;
    asio::local::stream_protocol::acceptor* local_acceptor;  // serving a Unix socket instead
    Server::Control& control;
    asio::signal_set& signals;
    std::shared_ptr<const ConnectionHandler> handler;
    std::shared_ptr<std::atomic<std::size_t>> active;
    std::shared_ptr<Drain> graceful;       // null: the drain time is waited in full
    asio::io_context* connection_context;  // null: the runtime's workers in turn
    const std::function<void()>& on_stopping;
};

}  // namespace

// Closes the descriptor held so far unless it is the new one; passing -1 leaves none held.
void OwnedFd::reset(int fd) noexcept {
    if (fd_ != -1 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

ServerBuilder& ServerBuilder::worker_threads(std::size_t n) noexcept {
    // Zero becomes one worker here, whereas Runtime itself treats zero as one per core.
    config.workers = n == 0 ? 1 : n;
    return *this;
}

ServerBuilder& ServerBuilder::listener(int fd) noexcept {
    // Takes ownership of `fd`; any descriptor set earlier is closed.
    listener_.reset(fd);
    return *this;
}

ServerBuilder& ServerBuilder::side_listener(int fd,
                                            std::shared_ptr<RequestHandler> handler) noexcept {
    // Like listener(); the handler serves every request that arrives on this descriptor.
    side_listener_.reset(fd);
    side_handler_ = std::move(handler);
    return *this;
}

// Moves the builder's settings and descriptors out, so a builder yields one working server; each
// server gets a fresh Control.
Server ServerBuilder::build_with_router_and_handler(std::shared_ptr<const router::Router> router,
                                                    std::shared_ptr<RequestHandler> handler) {
    Server server;
    server.config_ = std::make_shared<const ServerConfig>(std::move(config));
    server.listener_ = std::move(listener_);
    server.connection_context_ = std::move(connection_context);
    server.on_listening_ = std::move(on_listening);
    server.on_stopping_ = std::move(on_stopping);
    server.on_request_limit_ = std::move(on_request_limit);
    server.router_ = std::move(router);
    server.handler_ = std::move(handler);
    server.side_listener_ = std::move(side_listener_);
    server.side_handler_ = std::move(side_handler_);
    server.control_ = std::make_shared<Server::Control>();
    return server;
}

// Returns the endpoint once run() has published it, or none on timeout; serving a Unix socket
// publishes a default-constructed endpoint.
std::optional<tcp::endpoint> Server::wait_until_listening(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(control_->mutex);
    control_->listening_cv.wait_for(lock, timeout, [&] { return control_->local.has_value(); });
    return control_->local;
}

namespace {

// What a signal does, from any thread.
void request_stop(const std::shared_ptr<Server::Control>& control) {
    // Under the mutex so it cannot interleave with the loop publishing or clearing its executor;
    // without one, `requested` alone carries the stop until the loop starts.
    std::lock_guard lock(control->mutex);
    control->requested = true;
    if (control->executor) {
        asio::post(*control->executor, [control] { control->stop_on_loop_thread(); });
    }
}

}  // namespace

// Returns at once on any thread; run() returns after the drain.
void Server::shutdown() {
    request_stop(control_);
}

namespace {

// Runs on context 0 until stopped, then closes the listeners and drains connections.
Task<void> accept_loop(AcceptLoop cfg) {
    auto& control = cfg.control;
    auto& acceptor = cfg.acceptor;
    auto executor = co_await asio::this_coro::executor;

    auto& signals = cfg.signals;
    // Published so that stop_on_loop_thread can cancel these while an accept is pending.
    control.acceptor = &acceptor;
    control.local_acceptor = cfg.local_acceptor;
    control.signals = &signals;
    // A cancelled wait reports an error and must not stop anything by itself.
    signals.async_wait([&control](error_code ec, int) {
        if (!ec) control.stop_on_loop_thread();
    });
    {
        // The executor is published and `requested` checked under one lock, so a request either
        // sees the executor and posts, or is caught here.
        std::lock_guard lock(control.mutex);
        control.executor = executor;
        if (control.requested) control.stop_on_loop_thread();
    }

    while (!control.stopping) {
        error_code ec;
        std::optional<tcp::endpoint> peer;
        // Chosen before the accept so the socket is created on the context that will serve it, one
        // worker after another.
        asio::any_io_executor target = cfg.connection_context
                                           ? cfg.connection_context->get_executor()
                                           : cfg.runtime.next_context().get_executor();
        tcp::socket socket(target);
        if (cfg.local_acceptor != nullptr) {
            // The connection code reads and writes a tcp::socket; on a Unix socket's
            // descriptor those calls are the same.
            asio::local::stream_protocol::socket local = co_await cfg.local_acceptor->async_accept(
                target, asio::redirect_error(asio::use_awaitable, ec));
            // The descriptor moves from the Unix socket to the TCP one; `peer` stays none, which
            // tells the connection code that there are no TCP addresses.
            if (!ec) socket.assign(tcp::v4(), local.release(ec), ec);
        } else {
            tcp::endpoint from;
            socket = co_await acceptor.async_accept(target, from,
                                                    asio::redirect_error(asio::use_awaitable, ec));
            peer = from;
        }
        if (ec) {
            // Once stopping, the error is the cancellation itself and the loop condition ends the
            // loop.
            if (!control.stopping) co_await accept_failed(ec, executor);
            continue;
        }
        // fetch_add returns the count before this connection: with max_connections 100 and 100
        // open it returns 100, so this one is rejected and the count restored.
        if (cfg.active->fetch_add(1) >= cfg.config.max_connections) {
            cfg.active->fetch_sub(1);
            QUARN_LOG(log::Level::Warn, "quarn_core::server",
                      fmt::format("Max connections reached, rejecting {}", peer_text(peer)));
            socket.close(ec);
            continue;
        }
        // Only TCP connections have Nagle's algorithm to turn off; a failure is ignored.
        if (cfg.config.tcp_nodelay && peer) socket.set_option(tcp::no_delay(true), ec);
        auto socket_executor = socket.get_executor();
        // Spawned on the socket's own executor, so the whole connection runs on that one thread.
        asio::co_spawn(socket_executor,
                       serve_one(cfg.handler, std::move(socket), peer, cfg.active, cfg.graceful),
                       asio::detached);
        // A polled connection context would not notice the new task until its loop next woke.
        wake_if_polled(socket_executor);
    }

    // Called once accepting has stopped and before the drain begins.
    if (cfg.on_stopping) cfg.on_stopping();
    QUARN_LOG(log::Level::Info, "quarn_core::server",
              "Shutdown signal received, draining connections...");
    {
        std::lock_guard lock(control.mutex);
        // From here request_stop no longer posts to a loop that is winding down.
        control.executor.reset();
    }
    control.acceptor = nullptr;
    control.local_acceptor = nullptr;
    control.signals = nullptr;
    error_code ec;
    // Closing the listeners turns new clients away during the drain; the side listener is closed
    // by its own loop.
    acceptor.close(ec);
    if (cfg.local_acceptor) cfg.local_acceptor->close(ec);
    // Its expiry is fixed now, so the whole drain takes at most drain_timeout.
    asio::steady_timer drain(executor, cfg.config.drain_timeout);
    if (cfg.graceful) {
        cfg.graceful->watch_idle(executor, &drain);
        cfg.graceful->begin();
        // Woken early by the last connection to go; the expiry stays as set.
        while (cfg.active->load() != 0) {
            co_await drain.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec != asio::error::operation_aborted) break;
        }
        cfg.graceful->unwatch_idle();
        if (const std::size_t left = cfg.active->load(); left != 0) {
            QUARN_LOG(log::Level::Warn, "quarn_core::server",
                      fmt::format("Graceful shutdown timed out with {} connection(s) open", left));
        }
    } else {
        // Without a Drain the connection count is not watched, so the whole drain_timeout passes.
        co_await drain.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    QUARN_LOG(log::Level::Info, "quarn_core::server", "Server shutdown complete");
}

// What the side listener's connections share: no routes (every request goes to its
// handler), the default waits, no access log, nothing counted.
struct Side {
    // An empty, frozen router; everything_to_handler sends each request to `handler`.
    std::shared_ptr<const router::Router> router;
    std::shared_ptr<RequestHandler> handler;
    ConnectionSettings settings;
};

// Side connections open at once beyond which new ones are closed: a scraper needs one.
constexpr std::size_t kMaxSideConnections = 64;
// A scrape has no body to speak of.
constexpr std::uint64_t kMaxSideRequestBody = 64 * 1024;

Task<void> serve_side(std::shared_ptr<const Side> side, tcp::socket socket, tcp::endpoint peer,
                      std::shared_ptr<std::atomic<std::size_t>> open) {
    // Frees this connection's place under kMaxSideConnections however the coroutine ends.
    struct Release {
        std::atomic<std::size_t>& open;
        ~Release() { open.fetch_sub(1); }
    } release{*open};
    error_code ec;
    std::optional<tcp::endpoint> local;
    // A failure leaves the local address unknown instead of dropping the connection.
    if (auto ep = socket.local_endpoint(ec); !ec) local = ep;
    Transport stream(std::move(socket));
    QuarnService service(peer, local, side->router, side->handler,
                         RoutingPolicy{.everything_to_handler = true});
    try {
        co_await serve_http1(stream, service, kMaxSideRequestBody, nullptr, nullptr,
                             side->settings);
    } catch (const std::exception& e) {
        QUARN_LOG(log::Level::Debug, "quarn_core::server",
                  fmt::format("Side connection from {} failed: {}", endpoint_text(peer), e.what()));
    }
}

// Accepts the side listener's connections until the server stops accepting; each is served
// on a runtime worker.
Task<void> side_accept_loop(Runtime& runtime, tcp::acceptor& acceptor, Server::Control& control,
                            std::shared_ptr<const Side> side) {
    // The loop's own executor, used only for the pause after a failed accept.
    auto executor = co_await asio::this_coro::executor;
    auto open = std::make_shared<std::atomic<std::size_t>>(0);
    while (!control.stopping) {
        error_code ec;
        tcp::endpoint from;
        tcp::socket socket =
            co_await acceptor.async_accept(runtime.next_context().get_executor(), from,
                                           asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!control.stopping) co_await accept_failed(ec, executor);
            continue;
        }
        // Same pattern as the main limit: 64 side connections open, the 65th is closed at once.
        if (open->fetch_add(1) >= kMaxSideConnections) {
            open->fetch_sub(1);
            socket.close(ec);
            continue;
        }
        // The error is ignored; the connection is served either way.
        socket.set_option(tcp::no_delay(true), ec);
        auto socket_executor = socket.get_executor();
        asio::co_spawn(socket_executor, serve_side(side, std::move(socket), from, open),
                       asio::detached);
    }
    // Cleared before closing so stop_on_loop_thread never cancels a closed acceptor.
    control.side_acceptor = nullptr;
    error_code ec;
    acceptor.close(ec);
}

}  // namespace

// Blocks the calling thread until both accept loops have finished; listener errors are returned
// before anything serves.
std::expected<void, ServerError> Server::run(Runtime& runtime) {
    raise_open_file_limit();
    // Asio's handlers replace the embedding interpreter's and leave the default action
    // behind; put those back after, so Ctrl-C works in the interpreter again.
    struct sigaction saved_int {};
    struct sigaction saved_term {};
    ::sigaction(SIGINT, nullptr, &saved_int);
    ::sigaction(SIGTERM, nullptr, &saved_term);
    // Restores both handlers on every return, the early error returns included.
    struct RestoreHandlers {
        const struct sigaction& int_action;
        const struct sigaction& term_action;
        ~RestoreHandlers() {
            ::sigaction(SIGINT, &int_action, nullptr);
            ::sigaction(SIGTERM, &term_action, nullptr);
        }
    } restore{saved_int, saved_term};
    // Caught from before the socket listens: a signal sent as soon as a client could
    // connect is kept for the accept loop instead of going to the interpreter's handler,
    // which nothing would run while the engine serves.
    asio::signal_set signals(runtime.context(0), SIGINT, SIGTERM);
    // Both listeners live on context 0, which also runs the accept loops and signal waits.
    tcp::acceptor acceptor(runtime.context(0));
    asio::local::stream_protocol::acceptor local_acceptor(runtime.context(0));
    const ServerConfig& config = *config_;
    std::string unix_path;
    // An inherited descriptor takes the place of binding config.addr.
    if (listener_.get() != -1) {
        if (auto adopted = adopt_listener(listener_.release(), acceptor, local_acceptor, unix_path);
            !adopted)
            return adopted;
    } else if (auto bound = bind_listener(acceptor, config.addr, config.backlog); !bound) {
        return bound;
    }
    // The side listener: TCP only (a scraper's address), taken over before anything serves.
    tcp::acceptor side_acceptor(runtime.context(0));
    if (side_listener_.get() != -1) {
        // If the side descriptor is a Unix socket, adopt_listener puts it here; it is rejected
        // below and closed when this acceptor is destroyed.
        asio::local::stream_protocol::acceptor unused(runtime.context(0));
        std::string unused_path;
        if (auto adopted =
                adopt_listener(side_listener_.release(), side_acceptor, unused, unused_path);
            !adopted)
            return adopted;
        if (unused.is_open()) {
            return std::unexpected(ServerError{make_error_code(boost::system::errc::not_supported),
                                               "the metrics descriptor is not a TCP socket"});
        }
    }
    // adopt_listener opened exactly one acceptor; bind_listener only opens the TCP one.
    const bool on_unix = local_acceptor.is_open();
    error_code ec;
    // A Unix socket has no TCP address, so a default endpoint is published and passed to
    // on_listening.
    const tcp::endpoint local = on_unix ? tcp::endpoint() : acceptor.local_endpoint(ec);
    if (ec)
        return std::unexpected(
            ServerError{ec, "cannot read the listening address: " + ec.message()});
    // A detail: the runner says where it serves in uvicorn's words.
    QUARN_LOG(log::Level::Debug, "quarn_core::server",
              fmt::format("QUARN engine listening on {} (workers: {}, http2: {})",
                          on_unix ? "unix:" + unix_path : endpoint_text(local), config.workers,
                          config.http2));
    {
        // Published under the lock, then waiters in wait_until_listening are woken.
        std::lock_guard lock(control_->mutex);
        control_->local = local;
    }
    control_->listening_cv.notify_all();
    if (on_listening_) on_listening_(local);

    // Fulfilled when the accept loop ends, however it ends.
    std::promise<void> done;
    auto finished = done.get_future();
    auto graceful = config.graceful_drain ? std::make_shared<Drain>() : nullptr;
    std::shared_ptr<RequestBudget> budget;
    // Zero means no request limit; without a callback of its own, reaching the limit logs and
    // stops the server.
    if (config.limit_max_requests != 0) {
        std::function<void()> reached = on_request_limit_;
        if (!reached) {
            reached = [control = control_, limit = config.limit_max_requests] {
                QUARN_LOG(
                    log::Level::Warn, "quarn_core::server",
                    fmt::format("Maximum request limit of {} exceeded. Terminating process.", limit));
                request_stop(control);
            };
        }
        budget = std::make_shared<RequestBudget>(config.limit_max_requests, std::move(reached));
    }
    std::shared_ptr<Heartbeat> heartbeat;
    // Needed for a supervisor's descriptor or for loop-lag metrics; it beats on the connection
    // context if there is one, else on context 0.
    if (config.heartbeat_fd >= 0 || config.connection.recorder != nullptr) {
        heartbeat = std::make_shared<Heartbeat>(connection_context_
                                                    ? connection_context_->get_executor()
                                                    : runtime.context(0).get_executor(),
                                                config.heartbeat_fd, config.connection.recorder);
        heartbeat->start();
    }
    AcceptLoop cfg{runtime,
                   config,
                   acceptor,
                   on_unix ? &local_acceptor : nullptr,
                   *control_,
                   signals,
                   std::make_shared<const ConnectionHandler>(
                       config_, router_, handler_, graceful,
                       config.limit_concurrency
                           ? std::make_shared<ConcurrencyLimit>(config.limit_concurrency, active_,
                                                                config.connection.recorder)
                           : nullptr,
                       budget),
                   active_,
                   graceful,
                   connection_context_.get(),
                   on_stopping_};
    std::promise<void> side_done;
    auto side_finished = side_done.get_future();
    if (side_acceptor.is_open()) {
        auto side = std::make_shared<Side>();
        // Frozen while still empty, so no route ever matches.
        auto no_routes = std::make_shared<router::Router>();
        no_routes->freeze();
        side->router = std::move(no_routes);
        side->handler = side_handler_;
        control_->side_acceptor = &side_acceptor;
        // The completion runs when the loop ends, with or without an exception, and only releases
        // run().
        asio::co_spawn(runtime.context(0),
                       side_accept_loop(runtime, side_acceptor, *control_, std::move(side)),
                       [&side_done](std::exception_ptr) { side_done.set_value(); });
    } else {
        // Nothing to wait for, so the later wait returns at once.
        side_done.set_value();
    }
    // `done` lives on run()'s stack, which stays until finished.wait() returns.
    asio::co_spawn(runtime.context(0), accept_loop(std::move(cfg)),
                   [&done](std::exception_ptr) { done.set_value(); });
    finished.wait();
    side_finished.wait();
    // Stopped only after both loops have ended, so the beats last through the drain.
    if (heartbeat) heartbeat->stop();
    return {};
}

}  // namespace quarn::core
