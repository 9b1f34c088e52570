#pragma once

#include <boost/asio/steady_timer.hpp>

#include "core/runtime/asio.hpp"

namespace quarn::core {

// Wakes the one coroutine waiting on it. Waiters check their condition first and
// everything touching a Signal runs on its executor's single thread, so no wake-up is lost.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& executor) : timer_(executor) {}

    Task<void> wait() {
        timer_.expires_at(asio::steady_timer::time_point::max());
        error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

}  // namespace quarn::core
