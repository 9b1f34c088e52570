#pragma once

// Coarse time-outs for many concurrent waits: one timer per io_context, swept once a
// second, instead of one timer (and its system calls) per wait.

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <optional>

#include "core/runtime/asio.hpp"

namespace quarn::core {

class Deadlines final : public asio::execution_context::service {
public:
    using key_type = Deadlines;
    static inline asio::execution_context::id id;
    using Clock = std::chrono::steady_clock;

    explicit Deadlines(asio::execution_context& ctx) : service(ctx) {}

    // The instance of the context running `executor`. Use it only from that context's
    // thread.
    static Deadlines& of(const asio::any_io_executor& executor) {
        return asio::use_service<Deadlines>(asio::query(executor, asio::execution::context));
    }

    class Entry;
    // Runs `fire` on this context's thread at (or up to a second after) `deadline`, unless
    // the returned registration is dropped first.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), it_(other.it_) {}
        Registration& operator=(Registration&&) = delete;
        ~Registration() {
            if (owner_) owner_->release(it_);
        }

    private:
        friend class Deadlines;
        Registration(Deadlines* owner,
                     std::list<std::pair<Clock::time_point, std::function<void()>>>::iterator it)
            : owner_(owner), it_(it) {}
        Deadlines* owner_ = nullptr;
        std::list<std::pair<Clock::time_point, std::function<void()>>>::iterator it_;
    };

    Registration add(asio::any_io_executor executor, Clock::time_point deadline,
                     std::function<void()> fire) {
        // A node left by an earlier registration is reused: one wait per request would
        // otherwise allocate one.
        if (spare_.empty()) {
            entries_.emplace_back(deadline, std::move(fire));
        } else {
            entries_.splice(entries_.end(), spare_, spare_.begin());
            entries_.back() = {deadline, std::move(fire)};
        }
        arm(std::move(executor));
        return Registration(this, std::prev(entries_.end()));
    }

private:
    using Entries = std::list<std::pair<Clock::time_point, std::function<void()>>>;

    void release(Entries::iterator it) {
        it->second = nullptr;
        // Bounded by the most waits ever registered at once.
        spare_.splice(spare_.begin(), entries_, it);
        // Nothing left to wait for: the context need not wake, and can run out of work.
        if (entries_.empty() && armed_ && timer_) timer_->cancel();
    }

    void shutdown() override {
        stopped_ = true;
        timer_.reset();
        // Registrations held by work the context destroys after this still release their
        // nodes: keep the nodes, drop what they would have run.
        for (auto& entry : entries_)
            entry.second = nullptr;
    }

    void arm(asio::any_io_executor executor) {
        if (armed_ || stopped_) return;
        if (!timer_) timer_.emplace(executor);
        armed_ = true;
        timer_->expires_after(std::chrono::seconds(1));
        timer_->async_wait([this](error_code ec) {
            armed_ = false;
            if (ec) {
                // Cancelled as the last wait went: one added since needs the timer again.
                if (!stopped_ && !entries_.empty()) arm(timer_->get_executor());
                return;
            }
            sweep();
        });
    }

    void sweep() {
        const auto now = Clock::now();
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto next = std::next(it);
            if (it->first <= now && it->second) {
                auto fire = std::move(it->second);
                it->second = nullptr;  // fired; the registration still owns the entry
                fire();
            }
            it = next;
        }
        if (!entries_.empty()) arm(timer_->get_executor());
    }

    Entries entries_;
    Entries spare_;
    std::optional<asio::steady_timer> timer_;
    bool armed_ = false;
    bool stopped_ = false;
};

}  // namespace quarn::core
