#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>

#include "core/runtime/deadlines.hpp"

namespace quarn::core {
namespace {

using namespace std::chrono_literals;

TEST(Deadlines, FiresWhenDueAndNotOnceReleased) {
    asio::io_context context;
    auto executor = context.get_executor();
    int fired = 0;
    int released_fired = 0;
    auto kept = Deadlines::of(executor).add(executor, Deadlines::Clock::now(), [&] { ++fired; });
    {
        auto dropped = Deadlines::of(executor).add(executor, Deadlines::Clock::now(),
                                                   [&] { ++released_fired; });
    }
    context.run_for(3s);  // the sweep runs once a second; nothing is left after it
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(released_fired, 0);
}

// Once the last wait is released the context has no work left (an idle thread does not
// wake each second, and a context run to completion returns), and a wait added right
// after still fires.
TEST(Deadlines, NoWaitLeftLeavesNoWork) {
    asio::io_context context;
    auto executor = context.get_executor();
    {
        auto registration =
            Deadlines::of(executor).add(executor, Deadlines::Clock::now() + 1h, [] {});
    }
    context.poll();
    EXPECT_TRUE(context.stopped());

    context.restart();
    int fired = 0;
    {
        auto first = Deadlines::of(executor).add(executor, Deadlines::Clock::now() + 1h, [] {});
    }
    // Added before the cancelled wait's handler has run.
    auto second = Deadlines::of(executor).add(executor, Deadlines::Clock::now(), [&] { ++fired; });
    for (int i = 0; i < 300 && fired == 0; ++i)  // the sweep comes within a second
        context.run_one_for(10ms);
    EXPECT_EQ(fired, 1);
}

// Work the context destroys when it shuts down may hold a registration: releasing it then
// must not touch what the shutdown freed (this crashed a server at exit).
TEST(Deadlines, RegistrationHeldByWorkOutlivesTheShutdown) {
    bool fired = false;
    {
        asio::io_context context;
        auto executor = context.get_executor();
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                auto registration = Deadlines::of(executor).add(
                    executor, Deadlines::Clock::now() + 1h, [&] { fired = true; });
                asio::steady_timer never(executor, 24h);
                co_await never.async_wait(asio::use_awaitable);
            },
            asio::detached);
        context.run_for(50ms);
    }  // the frame, and its registration, go with the context
    EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace quarn::core
