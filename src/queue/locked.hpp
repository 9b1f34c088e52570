#pragma once

// A value behind a mutex that remembers a failed operation: std::mutex cannot be
// poisoned, but an exception that escapes mid-operation can leave the value half-changed,
// so every later operation is refused instead of running on it.

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quarn::queue {

// The broken lock's short description.
inline constexpr std::string_view kPoisonedLock =
    "an earlier operation failed while holding the lock";

template <class T>
class Locked {
public:
    template <class... Args>
    explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Runs fn(value) under the lock; an exception from fn breaks the lock and propagates.
    template <class F>
    auto with(F&& fn) -> std::expected<std::invoke_result_t<F&, T&>, std::string> {
        using R = std::invoke_result_t<F&, T&>;
        std::lock_guard guard(mutex_);
        if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
        try {
            if constexpr (std::is_void_v<R>) {
                fn(value_);
                return {};
            } else {
                return fn(value_);
            }
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    bool poisoned() {
        std::lock_guard guard(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace quarn::queue
