#pragma once

// A multi-producer, single-consumer channel between arbitrary threads and an Asio task.
// Producers send from any thread (without blocking, or blocking while the channel is
// full); the consumer waits either by blocking or, from an Asio coroutine, by suspending
// until a value or the end is there. The channel ends for the consumer when every Sender
// is gone (or close() is called) and the buffered values are taken; it ends for the
// producers as soon as the Receiver is gone. A producer may instead abort it: the consumer
// still takes what was buffered, then sees the end marked as aborted.
//
// A channel may be bounded by a count of values, and also by bytes for value types that
// have a `channel_bytes(const T&)` found by argument-dependent lookup. A value always fits
// an empty channel, so that one larger than the byte bound still goes through.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/asio.hpp"
#include "core/runtime/fifo.hpp"
#include "core/runtime/runtime.hpp"

namespace quarn::core {

enum class SendStatus { Ok, Full, Closed };
enum class ReceiveState { Value, Empty, Ended };

namespace detail {

template <class T>
std::size_t weigh(const T& value) {
    if constexpr (requires { channel_bytes(value); }) {
        return channel_bytes(value);
    } else {
        return 0;
    }
}

template <class T>
class ChannelState {
public:
    explicit ChannelState(std::size_t capacity, std::size_t max_bytes = 0)
        : capacity_(capacity), max_bytes_(max_bytes) {}

    // With `on_space`, a Full result also arms it: it runs once room appears (or the
    // receiver goes), on the thread that makes the room.
    SendStatus try_send(T& value, std::move_only_function<void()>* on_space = nullptr) {
        std::unique_lock lock(mutex_);
        if (receiver_gone_) return SendStatus::Closed;
        if (!fits(weigh(value))) {
            if (on_space) space_hook_ = std::move(*on_space);
            return SendStatus::Full;
        }
        push(value, lock);
        return SendStatus::Ok;
    }

    // Queues past the bounds: for a producer that has stopped its source already but must
    // not drop what was under way.
    SendStatus force_send(T& value) {
        std::unique_lock lock(mutex_);
        if (receiver_gone_) return SendStatus::Closed;
        push(value, lock);
        return SendStatus::Ok;
    }

    // Waits for room; false when the receiver is gone (the value is dropped).
    bool send_blocking(T value) {
        std::unique_lock lock(mutex_);
        ++blocked_senders_;
        const std::size_t bytes = weigh(value);
        space_.wait(lock, [&] { return receiver_gone_ || fits(bytes); });
        --blocked_senders_;
        if (receiver_gone_) return false;
        push(value, lock);
        return true;
    }

    // Below both bounds, or nobody left to take values (they would be dropped).
    bool has_room() const {
        std::lock_guard lock(mutex_);
        return receiver_gone_ || below_bounds();
    }

    // Completes (posted to the handler's executor) once has_room(), or when woken.
    template <class Token>
    auto async_room(Token&& token) {
        return async_when(std::forward<Token>(token), &ChannelState::space_hook_,
                          [this] { return receiver_gone_ || below_bounds(); });
    }

    // Completes a pending async_room early.
    void wake_sender() {
        std::move_only_function<void()> space;
        {
            std::lock_guard lock(mutex_);
            space = std::move(space_hook_);
            space_hook_ = nullptr;
        }
        if (space) space();
    }

    void close(bool aborted = false) {
        std::unique_lock lock(mutex_);
        if (closed_) return;
        closed_ = true;
        aborted_ = aborted;
        wake_receiver(lock);
    }

    bool aborted() const {
        std::lock_guard lock(mutex_);
        return aborted_;
    }

    void close_receiver() {
        Fifo<T> dropped;
        std::move_only_function<void()> waiter;
        std::move_only_function<void()> hook;
        std::move_only_function<void()> space;
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            dropped.swap(queue_);
            bytes_ = 0;
            waiter = std::move(waiter_);
            hook = std::move(close_hook_);
            space = std::move(space_hook_);
        }
        space_.notify_all();
        if (hook) hook();
        if (space) space();
        // Destroyed outside the lock: they may own objects whose destructors send.
    }

    void set_close_hook(std::move_only_function<void()> hook) {
        std::lock_guard lock(mutex_);
        close_hook_ = std::move(hook);
    }

    // Arms `hook` to run once a value or the end arrives; false (hook unused) when one is
    // there already.
    bool set_data_hook(std::move_only_function<void()>& hook) {
        std::lock_guard lock(mutex_);
        if (!queue_.empty() || closed_) return false;
        data_hook_ = std::move(hook);
        return true;
    }

    ReceiveState try_receive(std::optional<T>& out) {
        std::unique_lock lock(mutex_);
        if (queue_.empty()) return closed_ ? ReceiveState::Ended : ReceiveState::Empty;
        bytes_ -= weigh(queue_.front());
        out.emplace(std::move(queue_.front()));
        queue_.pop_front();
        made_room(lock);
        return ReceiveState::Value;
    }

    std::optional<T> receive_blocking() {
        std::unique_lock lock(mutex_);
        ++blocked_receivers_;
        data_.wait(lock, [&] { return !queue_.empty() || closed_; });
        --blocked_receivers_;
        if (queue_.empty()) return std::nullopt;
        bytes_ -= weigh(queue_.front());
        std::optional<T> out(std::move(queue_.front()));
        queue_.pop_front();
        made_room(lock);
        return out;
    }

    // Completes (posted to the handler's executor) once a value or the end is there.
    template <class Token>
    auto async_ready(Token&& token) {
        return async_when(std::forward<Token>(token), &ChannelState::waiter_,
                          [this] { return !queue_.empty() || closed_; });
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    // Completes a pending async_ready without a value (for time-outs).
    void wake() {
        std::unique_lock lock(mutex_);
        wake_receiver(lock);
    }

private:
    // Completes at once when `ready()` (checked under the lock), else once the hook left in
    // `slot` runs.
    template <class Token, class Ready>
    auto async_when(Token&& token, std::move_only_function<void()> ChannelState::*slot,
                    Ready ready) {
        return asio::async_initiate<Token, void()>(
            [this, slot, ready](auto handler) {
                auto ex = asio::get_associated_executor(handler);
                auto post = [keep = Runtime::current_context(), ex,
                             h = std::move(handler)]() mutable { asio::post(ex, std::move(h)); };
                std::unique_lock lock(mutex_);
                if (ready()) {
                    lock.unlock();
                    post();
                    return;
                }
                this->*slot = std::move(post);
            },
            token);
    }

    bool fits(std::size_t bytes) const {
        if (queue_.empty()) return true;
        if (capacity_ != 0 && queue_.size() >= capacity_) return false;
        return max_bytes_ == 0 || bytes_ + bytes <= max_bytes_;
    }

    bool below_bounds() const {
        return queue_.empty() || ((capacity_ == 0 || queue_.size() < capacity_) &&
                                  (max_bytes_ == 0 || bytes_ < max_bytes_));
    }

    void push(T& value, std::unique_lock<std::mutex>& lock) {
        bytes_ += weigh(value);
        queue_.push_back(std::move(value));
        wake_receiver(lock);
    }

    void made_room(std::unique_lock<std::mutex>& lock) {
        const bool notify = blocked_senders_ > 0;
        std::move_only_function<void()> space = std::move(space_hook_);
        space_hook_ = nullptr;
        lock.unlock();
        if (notify) space_.notify_one();
        if (space) space();
    }

    void wake_receiver(std::unique_lock<std::mutex>& lock) {
        std::move_only_function<void()> waiter = std::move(waiter_);
        waiter_ = nullptr;
        std::move_only_function<void()> hook = std::move(data_hook_);
        data_hook_ = nullptr;
        const bool notify = blocked_receivers_ > 0;
        lock.unlock();
        if (notify) data_.notify_one();
        if (waiter) waiter();
        if (hook) hook();
    }

    mutable std::mutex mutex_;
    std::condition_variable space_;
    std::condition_variable data_;
    Fifo<T> queue_;
    std::move_only_function<void()> waiter_;
    std::move_only_function<void()> close_hook_;  // runs once the receiver is gone
    std::move_only_function<void()> space_hook_;  // runs once a full channel has room
    std::move_only_function<void()> data_hook_;   // runs once a value or the end arrives
    const std::size_t capacity_;                  // 0: unbounded
    const std::size_t max_bytes_;                 // 0: unbounded
    std::size_t bytes_ = 0;                       // queued, as channel_bytes counts them
    std::size_t blocked_senders_ = 0;
    std::size_t blocked_receivers_ = 0;
    bool closed_ = false;
    bool aborted_ = false;  // ended by a producer's abort(), not by the senders going
    bool receiver_gone_ = false;
};

// Counts the live Sender copies; the last one closes the channel. Kept in the state's own
// allocation, so a channel costs one.
template <class T>
struct CountedState : ChannelState<T> {
    using ChannelState<T>::ChannelState;
    std::atomic<std::size_t> senders{1};
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) noexcept : state_(other.state_) {
        if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) noexcept {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { reset(); }

    SendStatus try_send(T& value) { return state_->try_send(value); }
    // Full also arms `on_space`, which then runs once when room appears or the receiver goes.
    SendStatus try_send(T& value, std::move_only_function<void()> on_space) {
        return state_->try_send(value, &on_space);
    }
    SendStatus try_send(T&& value) { return state_->try_send(value); }
    // Queued whatever the bounds (see ChannelState::force_send).
    SendStatus force_send(T&& value) { return state_->force_send(value); }
    bool send_blocking(T value) { return state_->send_blocking(std::move(value)); }
    // Below the bounds, or the receiver is gone.
    bool has_room() const { return state_->has_room(); }
    // From an Asio coroutine: completes once has_room(), or early through room_waker().
    // Not a coroutine itself: the wait costs no frame of its own.
    Task<void> room() { return state_->async_room(asio::use_awaitable); }
    std::function<void()> room_waker() const {
        return [weak = std::weak_ptr<detail::CountedState<T>>(state_)] {
            if (auto s = weak.lock()) s->wake_sender();
        };
    }
    explicit operator bool() const noexcept { return state_ != nullptr; }
    // Releases this end; the channel ends when no other copy is left.
    void reset() noexcept {
        if (!state_) return;
        if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->close();
        state_.reset();
    }
    // Ends the channel at once, marked as aborted, whatever other copies are left, and
    // releases this end.
    void abort() noexcept {
        if (!state_) return;
        state_->close(true);
        reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t, std::size_t);
    explicit Sender(std::shared_ptr<detail::CountedState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::CountedState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    ReceiveState try_receive(std::optional<T>& out) { return state_->try_receive(out); }
    std::optional<T> receive_blocking() { return state_->receive_blocking(); }

    // From an Asio coroutine: the next value, or nullopt at the end.
    Task<std::optional<T>> receive() {
        for (;;) {
            std::optional<T> out;
            switch (state_->try_receive(out)) {
                case ReceiveState::Value:
                    co_return out;
                case ReceiveState::Ended:
                    co_return std::nullopt;
                case ReceiveState::Empty:
                    break;
            }
            co_await state_->async_ready(asio::use_awaitable);
        }
    }

    // Completes once try_receive would not return Empty.
    // Not a coroutine itself: the wait costs no frame of its own.
    Task<void> ready() { return state_->async_ready(asio::use_awaitable); }

    std::size_t size() const { return state_->size(); }
    explicit operator bool() const noexcept { return state_ != nullptr; }
    // Once ended: whether a producer aborted it rather than finishing.
    bool aborted() const { return state_->aborted(); }

    // Runs `hook` (on the sending thread) once a value or the end arrives. False, with the
    // hook unused, when one is there already.
    bool notify_when_ready(std::move_only_function<void()> hook) {
        return state_->set_data_hook(hook);
    }

    // Ends the channel for the senders now, as if this end were gone, while it stays
    // usable (it only sees the end) for whoever still holds it.
    void close() noexcept {
        if (state_) state_->close_receiver();
    }

    // Runs (on the releasing thread) once this receiving end is gone.
    void set_close_hook(std::move_only_function<void()> hook) {
        state_->set_close_hook(std::move(hook));
    }

    // A callable that completes a pending ready() early, e.g. from a timer; harmless once
    // the channel is gone.
    std::function<void()> waker() const {
        return [weak = std::weak_ptr<detail::ChannelState<T>>(state_)] {
            if (auto s = weak.lock()) s->wake();
        };
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t, std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    void release() noexcept {
        if (state_) state_->close_receiver();
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0 makes a channel unbounded in count; max_bytes 0 unbounded in bytes.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, std::size_t max_bytes = 0) {
    auto state = std::make_shared<detail::CountedState<T>>(capacity, max_bytes);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quarn::core
