#pragma once

// Moves a request body from its connection to a consumer on another thread as it arrives,
// a bounded number of chunks ahead of the consumer: while the channel is full the connection
// reads nothing, so what one request holds does not grow with the size of its body.

#include <functional>
#include <memory>

#include "core/handler.hpp"
#include "core/runtime/signal.hpp"

namespace quarn::core {

class BodyFeed : public std::enable_shared_from_this<BodyFeed> {
public:
    // On `executor`, the connection's. `body` must stay valid until settled() completes.
    BodyFeed(RequestBody& body, const asio::any_io_executor& executor, Sender<BodyChunk> tx,
             std::function<void()> on_failure);

    // Spawns the reading task; it waits for the first start.
    void spawn();
    // Any thread: what BodySource::start calls.
    std::function<void()> starter();

    bool active() const noexcept { return spawned_ && !done_ && !halted_; }
    bool started() const noexcept { return started_; }
    error_code error() const noexcept { return error_; }
    void halt() noexcept;
    // Completes once the task reads no more: it finished, or was halted and has no read in
    // flight.
    Task<void> settled();

private:
    Task<void> run();
    // Any thread: resumes the reading task on the connection's executor.
    std::move_only_function<void()> waker();
    void wake();

    RequestBody& body_;
    asio::any_io_executor executor_;
    // The runtime context the executor belongs to, when there is one: wake-ups from other
    // threads are posted only while it exists.
    std::weak_ptr<asio::io_context> context_;
    bool has_context_ = false;
    Sender<BodyChunk> tx_;
    std::function<void()> on_failure_;
    Signal wake_;
    Signal settle_;
    error_code error_;
    bool spawned_ = false;
    bool started_ = false;
    bool reading_ = false;
    bool halted_ = false;
    bool done_ = false;
};

}  // namespace quarn::core
