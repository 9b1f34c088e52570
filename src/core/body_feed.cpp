/*
 * Pumps a request body into a channel on a coroutine of its own, so a consumer receives chunks
 * without reading the body itself. RequestBody::feed makes the channel and a BodyFeed, spawns its
 * loop and returns the receiver with a starter; the loop reads nothing until the starter's first
 * call wakes it. Halting drops the sender so the consumer sees the channel end, and settled lets
 * the connection wait until no body read is in flight.
 */
#include "core/body_feed.hpp"

#include "core/runtime/runtime.hpp"

namespace quarn::core {

BodyFeed::BodyFeed(RequestBody& body, const asio::any_io_executor& executor, Sender<BodyChunk> tx,
                   std::function<void()> on_failure)
    : body_(body),
      executor_(executor),
      tx_(std::move(tx)),
      on_failure_(std::move(on_failure)),
      wake_(executor),
      settle_(executor) {
    // With a runtime context remembered, wakers called after that runtime is gone do nothing
    // instead of posting to its executor.
    if (auto context = Runtime::current_context()) {
        context_ = context;
        has_context_ = true;
    }
}

void BodyFeed::spawn() {
    spawned_ = true;
    // The task holds a strong reference, so the feed outlives feed_ being reset until run returns.
    asio::co_spawn(
        executor_, [self = shared_from_this()]() -> Task<void> { co_await self->run(); },
        asio::detached);
}

std::move_only_function<void()> BodyFeed::waker() {
    return [weak = weak_from_this(), executor = executor_, context = context_,
            has_context = has_context_]() {
        // The locked context travels with the posted call, keeping it alive until that call runs.
        std::shared_ptr<asio::io_context> keep = context.lock();
        if (has_context && !keep) return;  // the runtime is gone, and the connection with it
        asio::post(executor, [weak, keep] {
            if (auto self = weak.lock()) self->wake();
        });
    };
}

std::function<void()> BodyFeed::starter() {
    auto wake = std::make_shared<std::move_only_function<void()>>(waker());
    auto started = std::make_shared<std::atomic<bool>>(false);
    return [wake, started] {
        // Only the first call wakes the loop; the atomic exchange keeps that so across threads.
        if (started->exchange(true)) return;
        (*wake)();
    };
}

void BodyFeed::wake() {
    started_ = true;
    wake_.notify();
}

void BodyFeed::halt() noexcept {
    if (halted_) return;
    halted_ = true;
    tx_.reset();  // the consumer sees the channel end
    try {
        wake_.notify();
        settle_.notify();
    } catch (...) {
    }
}

Task<void> BodyFeed::settled() {
    // Returns at once if never spawned or already done; otherwise waits while a read is in flight
    // or until halted.
    while (spawned_ && !done_ && (reading_ || !halted_))
        co_await settle_.wait();
}

Task<void> BodyFeed::run() {
    while (!started_ && !halted_)
        co_await wake_.wait();
    while (!halted_) {
        reading_ = true;
        BodyPiece piece = co_await body_.read();
        reading_ = false;
        settle_.notify();
        if (halted_) break;  // the body may be gone already: touch nothing of it
        BodyChunk chunk;
        chunk.data.assign(piece.data);
        // An error ends the stream, so such a chunk carries both end and failed.
        chunk.end = piece.end || piece.error;
        chunk.failed = static_cast<bool>(piece.error);
        if (piece.error) {
            error_ = piece.error;
            if (on_failure_) on_failure_();
        }
        // Empty pieces that are not the last are skipped, so the consumer never receives an empty
        // middle chunk.
        if (chunk.data.empty() && !chunk.end) continue;
        const bool last = chunk.end;
        while (!halted_) {
            // On a full channel, the waker passed with the send resumes this loop once room frees.
            const SendStatus status = tx_.try_send(chunk, waker());
            if (status == SendStatus::Ok) break;
            if (status == SendStatus::Closed) {
                halted_ = true;  // the consumer is gone: the rest is the connection's business
                settle_.notify();
                break;
            }
            co_await wake_.wait();
        }
        if (last) break;
    }
    tx_.reset();
    done_ = true;
    settle_.notify();
}

RequestBody::~RequestBody() = default;

BodySource RequestBody::feed(const asio::any_io_executor& executor, std::size_t capacity,
                             std::function<void()> on_failure) {
    auto [tx, rx] = make_channel<BodyChunk>(capacity);
    feed_ = std::make_shared<BodyFeed>(*this, executor, std::move(tx), std::move(on_failure));
    feed_->spawn();
    return BodySource{std::move(rx), feed_->starter()};
}

bool RequestBody::feeding() const noexcept {
    return feed_ && feed_->active();
}

bool RequestBody::feed_started() const noexcept {
    return feed_ && feed_->started();
}

error_code RequestBody::feed_error() const noexcept {
    return feed_ ? feed_->error() : error_code{};
}

void RequestBody::halt_feed() noexcept {
    if (feed_) feed_->halt();
}

Task<void> RequestBody::feed_settled() {
    if (feed_) co_await feed_->settled();
}

Task<void> RequestBody::stop_feed() {
    // Halting first stops the loop at its next check; the wait then covers a read already started.
    halt_feed();
    co_await feed_settled();
}

}  // namespace quarn::core
