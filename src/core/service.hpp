#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/handler.hpp"
#include "metrics/recorder.hpp"
#include "router/tree.hpp"

namespace quarn::core {

// The path of a request target without the query; "/" when the target has no path.
std::string_view target_path(std::string_view target) noexcept;

// `path` with every "%XX" escape decoded to its byte; a "%" not followed by two hex digits
// stays as it is. Routes match, and applications see, the decoded path.
std::string percent_decode(std::string_view path);

// "127.0.0.1:8000", "[::1]:8000".
std::string endpoint_text(const tcp::endpoint& endpoint);
// The same, or "a Unix socket peer" for a connection without TCP addresses.
std::string peer_text(const std::optional<tcp::endpoint>& peer);

// The runner's --limit-concurrency, shared by the connections of one server: beyond
// `limit` open connections, or with `limit` requests under way, a request is answered 503
// instead of reaching the handler.
class ConcurrencyLimit {
public:
    // Counts one request under way while it lives; empty when the request was refused.
    class Slot {
    public:
        Slot() = default;
        explicit Slot(std::atomic<std::size_t>* tasks) noexcept : tasks_(tasks) {}
        Slot(Slot&& other) noexcept : tasks_(std::exchange(other.tasks_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (tasks_) tasks_->fetch_sub(1, std::memory_order_relaxed);
        }
        explicit operator bool() const noexcept { return tasks_ != nullptr; }

    private:
        std::atomic<std::size_t>* tasks_ = nullptr;
    };

    // Refusals count in `recorder` (null: nowhere).
    ConcurrencyLimit(std::size_t limit, std::shared_ptr<const std::atomic<std::size_t>> connections,
                     metrics::Recorder* recorder = nullptr) noexcept
        : limit_(limit), connections_(std::move(connections)), recorder_(recorder) {}

    Slot enter() noexcept;
    std::size_t under_way() const noexcept { return tasks_.load(std::memory_order_relaxed); }
    metrics::Recorder* recorder() const noexcept { return recorder_; }

private:
    std::size_t limit_;
    std::shared_ptr<const std::atomic<std::size_t>> connections_;  // the server's open ones
    metrics::Recorder* recorder_;
    std::atomic<std::size_t> tasks_{0};
};

// The runner's --limit-max-requests, shared by the connections of one server: the request
// that makes `limit` runs `reached`, once, on its own thread. Later ones are served as
// usual (the server is on its way out).
class RequestBudget {
public:
    RequestBudget(std::uint64_t limit, std::function<void()> reached)
        : limit_(limit), reached_(std::move(reached)) {}

    void spend() {
        if (served_.fetch_add(1, std::memory_order_relaxed) + 1 == limit_) reached_();
    }

private:
    const std::uint64_t limit_;
    const std::function<void()> reached_;
    std::atomic<std::uint64_t> served_{0};
};

// Turns each request of one connection into exactly one response: the native one where
// the router and `policy` allow, `handler`'s otherwise.
class QuarnService {
public:
    QuarnService(std::optional<tcp::endpoint> remote, std::optional<tcp::endpoint> local,
                 std::shared_ptr<const router::Router> router,
                 std::shared_ptr<RequestHandler> handler, RoutingPolicy policy = {},
                 ConcurrencyLimit* limit = nullptr, RequestBudget* budget = nullptr)
        : remote_(std::move(remote)),
          local_(std::move(local)),
          router_(std::move(router)),
          handler_(std::move(handler)),
          policy_(policy),
          limit_(limit),
          budget_(budget) {}

    Task<Response> call(Request& request);

    // None on a Unix socket.
    const std::optional<tcp::endpoint>& remote() const noexcept { return remote_; }

private:
    Task<Response> dispatch(Request& request);
    Task<Response> limited(Request& request);

    std::optional<tcp::endpoint> remote_;
    std::optional<tcp::endpoint> local_;
    std::shared_ptr<const router::Router> router_;
    std::shared_ptr<RequestHandler> handler_;  // never null
    RoutingPolicy policy_;
    ConcurrencyLimit* limit_;  // null: none; outlives the connection
    RequestBudget* budget_;    // the same
};

}  // namespace quarn::core
