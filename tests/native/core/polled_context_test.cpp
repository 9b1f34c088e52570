#include <poll.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/runtime/runtime.hpp"

namespace quarn::core {
namespace {

using namespace std::chrono_literals;

// The driving loop only looks at the descriptor: it must turn readable whenever there is
// something for poll() to do, or the work waits for an unrelated wake-up.
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(PolledContext, DescriptorTurnsReadableForDueWork) {
    PolledContext context;
    auto guard = asio::make_work_guard(context);
    context.poll();  // a new reactor reports its own wake-up descriptor once
    EXPECT_FALSE(readable(context.poll_fd(), 0));

    // A timer: readable once due, and poll() runs its handler.
    bool fired = false;
    asio::steady_timer timer(context, 20ms);
    timer.async_wait([&](error_code ec) { fired = !ec; });
    context.poll();
    EXPECT_FALSE(fired);
    ASSERT_TRUE(readable(context.poll_fd(), 2000));
    context.poll();
    EXPECT_TRUE(fired);
    EXPECT_FALSE(readable(context.poll_fd(), 0));

    // Work posted from another thread: readable after wake_if_polled().
    std::atomic<bool> ran = false;
    std::thread other([&] {
        asio::any_io_executor ex = context.get_executor();
        asio::post(ex, [&] { ran = true; });
        wake_if_polled(ex);
    });
    other.join();
    ASSERT_TRUE(readable(context.poll_fd(), 2000));
    context.poll();
    EXPECT_TRUE(ran);
}

// Socket readiness wakes the driving loop the same way.
TEST(PolledContext, DescriptorTurnsReadableForSocketData) {
    PolledContext context;
    auto guard = asio::make_work_guard(context);
    tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();

    char byte = 0;
    bool got = false;
    server.async_read_some(asio::buffer(&byte, 1),
                           [&](error_code ec, std::size_t n) { got = !ec && n == 1; });
    context.poll();
    EXPECT_FALSE(got);
    ASSERT_EQ(client.write_some(asio::buffer("x", 1)), 1u);
    ASSERT_TRUE(readable(context.poll_fd(), 2000));
    context.poll();
    EXPECT_TRUE(got);
    EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace quarn::core
