#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "core/runtime/asio.hpp"
#include "core/runtime/runtime.hpp"

namespace quarn::core {

// The server's graceful shutdown as its connections see it: once it begins, each open
// connection is told on its own thread (an idle one closes, a busy one finishes what it
// has started), and the server learns when the last connection is gone.
class Drain : public std::enable_shared_from_this<Drain> {
public:
    struct Hook {
        asio::any_io_executor executor;
        std::function<void()> on_drain;
        bool live = true;  // touched on `executor` only
    };

    // A connection's registration; on its executor's thread only.
    class Watch {
    public:
        Watch(Drain* drain, asio::any_io_executor executor, std::function<void()> on_drain)
            : drain_(drain) {
            if (!drain_) return;
            hook_ = std::make_shared<Hook>(Hook{std::move(executor), std::move(on_drain)});
            drain_->enlist(hook_);
        }
        ~Watch() {
            if (!hook_) return;
            hook_->live = false;
            drain_->delist(hook_.get());
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        bool draining() const noexcept { return drain_ && drain_->draining(); }

    private:
        Drain* drain_;
        std::shared_ptr<Hook> hook_;
    };

    bool draining() const noexcept { return draining_.load(); }

    // Tells every registered connection; later ones see draining() at once.
    void begin() {
        std::lock_guard lock(mutex_);
        draining_.store(true);
        for (auto& [ptr, weak] : hooks_) {
            if (auto hook = weak.lock()) {
                asio::post(hook->executor, [hook] {
                    if (hook->live) hook->on_drain();
                });
                wake_if_polled(hook->executor);
            }
        }
    }

    // The waiting side, on `executor`'s thread: the timer is cancelled when the last
    // connection goes (see connection_gone).
    void watch_idle(asio::any_io_executor executor, asio::steady_timer* timer) {
        std::lock_guard lock(mutex_);
        waiter_executor_ = std::move(executor);
        waiter_ = timer;
    }
    // Nothing is posted after this: the waiter's context may be gone soon.
    void unwatch_idle() {
        std::lock_guard lock(mutex_);
        waiter_ = nullptr;
        waiter_executor_.reset();
    }

    // Called from any thread once the open connection count has dropped to zero.
    void connections_gone() {
        if (!draining()) return;
        std::lock_guard lock(mutex_);
        if (!waiter_executor_) return;
        asio::post(*waiter_executor_, [self = shared_from_this()] {
            asio::steady_timer* timer = nullptr;
            {
                std::lock_guard inner(self->mutex_);
                timer = self->waiter_;
            }
            // On the waiter's own thread: it cannot be gone while we hold its pointer.
            if (timer) timer->cancel();
        });
    }

private:
    void enlist(const std::shared_ptr<Hook>& hook) {
        std::lock_guard lock(mutex_);
        hooks_.emplace(hook.get(), hook);
    }
    void delist(const Hook* hook) {
        std::lock_guard lock(mutex_);
        hooks_.erase(hook);
    }

    std::atomic<bool> draining_{false};
    std::mutex mutex_;
    std::unordered_map<const Hook*, std::weak_ptr<Hook>> hooks_;
    std::optional<asio::any_io_executor> waiter_executor_;
    asio::steady_timer* waiter_ = nullptr;
};

}  // namespace quarn::core
