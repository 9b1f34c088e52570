/*
 * Exercises the channel from both ends: copies of a Sender feed one Receiver, and each test pins
 * down when the channel ends (the last sender gone, an abort, or the receiver closed), when a
 * count or byte bound makes try_send report Full, and how blocked threads or suspended coroutines
 * are woken. Threads and an asio io_context drive the blocking and awaiting paths. ChannelBody is
 * then checked as a reader over a channel of BodyPart, turning each part into a Pending, Chunk,
 * File, End or Aborted poll. BodyFile::open is checked last against a table of paths and errno
 * values.
 */
#include "core/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "core/body_file.hpp"
#include "core/channel_body.hpp"

namespace quarn::core {
namespace {

TEST(Channel, EndsWhenTheLastSenderGoesAndDeliversWhatWasBuffered) {
    auto [tx, rx] = make_channel<int>(0);
    Sender<int> copy = tx;
    EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
    // Dropping one of two senders does not end the channel: the copy below can still send.
    tx.reset();
    EXPECT_EQ(copy.try_send(2), SendStatus::Ok);
    std::optional<int> v;
    EXPECT_EQ(rx.try_receive(v), ReceiveState::Value);
    EXPECT_EQ(*v, 1);
    // With the last copy gone the receiver still drains what was buffered, here 2, and only then
    // reports Ended, and nullopt from the blocking receive.
    copy.reset();
    EXPECT_EQ(rx.receive_blocking(), 2);
    EXPECT_EQ(rx.try_receive(v), ReceiveState::Ended);
    EXPECT_EQ(rx.receive_blocking(), std::nullopt);
}

// A bound of 2 values: the first two sends fit and the third reports Full, which leaves the
// thread's send below with no room.
TEST(Channel, BoundedSendersWaitAndFailOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(2), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(3), SendStatus::Full);
    // The lambda holds its own copy of the sender, so the channel keeps a live sender while the
    // thread blocks; send_blocking can only return, false, once the receiver is replaced.
    std::thread blocked([tx = tx]() mutable { EXPECT_FALSE(tx.send_blocking(4)); });
    // Gives the thread time to block on the full queue before the receiver goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rx = Receiver<int>();  // the receiver goes: the blocked sender must wake up and fail
    blocked.join();
    EXPECT_EQ(tx.try_send(5), SendStatus::Closed);
}

TEST(Channel, ClosingTheReceiverFailsSendersAndLeavesItUsable) {
    auto [tx, rx] = make_channel<int>(0);
    EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
    rx.close();
    EXPECT_EQ(tx.try_send(2), SendStatus::Closed);  // the buffered value is dropped too
    std::optional<int> v;
    // Closing dropped the value buffered before it, so the receiver sees Empty rather than Value;
    // only the reset below turns that into Ended.
    EXPECT_EQ(rx.try_receive(v), ReceiveState::Empty);
    tx.reset();
    EXPECT_EQ(rx.try_receive(v), ReceiveState::Ended);
    rx.close();  // again, and then the destructor: harmless
}

struct Sized {
    std::string data;
};
// Gives each Sized value its weight for the byte bound in the next test: the length of its string.
std::size_t channel_bytes(const Sized& v) {
    return v.data.size();
}

TEST(Channel, BytesBoundTheQueueButAnEmptyOneTakesAnyValue) {
    // Bounds of 4 values and 10 bytes. Trace: 25 bytes pass alone because the queue was empty.
    // Once they are received, the forced 6-byte value is left, so 4 more bytes make exactly 10 and
    // fit, while 1 more would make 11.
    auto [tx, rx] = make_channel<Sized>(4, 10);
    EXPECT_EQ(tx.try_send(Sized{std::string(25, 'a')}), SendStatus::Ok);  // alone: it passes
    EXPECT_FALSE(tx.has_room());
    EXPECT_EQ(tx.try_send(Sized{"b"}), SendStatus::Full);
    EXPECT_EQ(tx.force_send(Sized{"forced"}), SendStatus::Ok);  // past the bound on purpose
    std::optional<Sized> v;
    ASSERT_EQ(rx.try_receive(v), ReceiveState::Value);
    EXPECT_EQ(v->data.size(), 25u);
    EXPECT_TRUE(tx.has_room());  // 6 of 10 bytes
    EXPECT_EQ(tx.try_send(Sized{"1234"}), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(Sized{"x"}), SendStatus::Full);  // 11 would be past 10
    EXPECT_FALSE(tx.has_room());
    rx.close();
    EXPECT_TRUE(tx.has_room());  // nothing waits for a receiver that is gone
}

TEST(Channel, AnAsioSenderWaitsForRoomOrAWakeUp) {
    // A bound of 1 with one value already queued, so each room() below has to suspend.
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::Ok);
    asio::io_context ctx;
    int rooms = 0;
    asio::co_spawn(
        ctx,
        [&tx = tx, &rooms]() -> Task<void> {
            co_await tx.room();  // full: completed by the receive below
            ++rooms;
            EXPECT_EQ(tx.try_send(2), SendStatus::Ok);
            co_await tx.room();  // full again: completed by the waker
            ++rooms;
        },
        asio::detached);
    // The coroutine is still suspended at the first room() when this run stops, so rooms stays 0.
    ctx.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rooms, 0);
    std::optional<int> v;
    ASSERT_EQ(rx.try_receive(v), ReceiveState::Value);
    // restart lets the context run again if the earlier run left it stopped.
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rooms, 1);
    // Invoking the waker completes the second room() although the queue is still full, and the
    // last run returns once the coroutine ends.
    tx.room_waker()();
    ctx.restart();
    ctx.run();
    EXPECT_EQ(rooms, 2);
}

TEST(Channel, AnAsioConsumerGetsEveryValueFromAnotherThreadInOrder) {
    constexpr int kCount = 20000;
    // The only sender moves into the producer thread, so once it has sent kCount values and its
    // lambda goes, receive yields an empty optional, the loop ends and ctx.run returns.
    auto [tx, rx] = make_channel<int>(8);  // small bound: the producer waits often
    asio::io_context ctx;
    std::vector<int> got;
    asio::co_spawn(
        ctx,
        [&rx = rx, &got]() -> Task<void> {
            while (auto v = co_await rx.receive())
                got.push_back(*v);
        },
        asio::detached);
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kCount; ++i)
            ASSERT_TRUE(tx.send_blocking(i));
    });
    ctx.run();
    producer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(got[i], i);
}

// A channel body reports Pending while the channel is open and empty, and End once the sender is
// gone. It has no exact size.
TEST(ChannelBody, PollsPendingThenChunksThenEnd) {
    auto [tx, rx] = make_channel<BodyPart>(4);
    ChannelBody body(std::move(rx));
    EXPECT_EQ(body.poll().state, BodyStream::Poll::Pending);
    tx.try_send(BodyPart{http::Bytes::copy_of("a")});
    auto p = body.poll();
    EXPECT_EQ(p.state, BodyStream::Poll::Chunk);
    EXPECT_EQ(p.chunk.view(), "a");
    tx.reset();
    EXPECT_EQ(body.poll().state, BodyStream::Poll::End);
    EXPECT_FALSE(body.exact_size());
}

TEST(Channel, AbortEndsItAtOnceAfterWhatWasBufferedAndSaysSo) {
    auto [tx, rx] = make_channel<int>(0);
    Sender<int> copy = tx;
    EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
    copy.abort();  // another copy still lives: the end comes anyway
    std::optional<int> v;
    EXPECT_EQ(rx.try_receive(v), ReceiveState::Value);
    EXPECT_EQ(rx.try_receive(v), ReceiveState::Ended);
    EXPECT_TRUE(rx.aborted());
    tx.reset();  // the last copy going later does not turn it into a normal end
    EXPECT_TRUE(rx.aborted());

    // A plain reset of the only sender ends the channel without the aborted flag.
    auto [tx2, rx2] = make_channel<int>(0);
    tx2.reset();
    EXPECT_EQ(rx2.try_receive(v), ReceiveState::Ended);
    EXPECT_FALSE(rx2.aborted());
}

TEST(ChannelBody, AnAbortedChannelEndsTheBodyAsAbortedAfterItsChunks) {
    auto [tx, rx] = make_channel<BodyPart>(4);
    ChannelBody body(std::move(rx));
    tx.try_send(BodyPart{http::Bytes::copy_of("a")});
    tx.abort();
    EXPECT_EQ(body.poll().state, BodyStream::Poll::Chunk);
    // Aborted repeats on later polls instead of becoming End.
    EXPECT_EQ(body.poll().state, BodyStream::Poll::Aborted);
    EXPECT_EQ(body.poll().state, BodyStream::Poll::Aborted);
}

// /proc/self/exe serves as a regular file the running test can open. The file part is reported as
// a File poll in its place in the stream.
TEST(ChannelBody, AFilePartIsPolledAsAFileInItsPlace) {
    auto [tx, rx] = make_channel<BodyPart>(4);
    ChannelBody body(std::move(rx));
    auto file = BodyFile::open("/proc/self/exe");
    ASSERT_TRUE(file);
    tx.try_send(BodyPart{http::Bytes::copy_of("a")});
    // A designated initializer sets only file, leaving the other BodyPart members at their
    // defaults.
    tx.try_send(BodyPart{.file = *file});
    tx.reset();
    EXPECT_FALSE(body.failed_at_start());
    EXPECT_EQ(body.poll().chunk.view(), "a");  // looked at, not taken
    auto p = body.poll();
    EXPECT_EQ(p.state, BodyStream::Poll::File);
    EXPECT_EQ(p.file, *file);
    EXPECT_EQ(body.poll().state, BodyStream::Poll::End);
}

// failed_at_start inspects the first part without taking it, so it can be asked twice, and a
// failed first part makes every later poll Aborted.
TEST(ChannelBody, AFailedFirstPartIsSeenBeforeThePollAndEndsTheBodyAsAborted) {
    auto [tx, rx] = make_channel<BodyPart>(4);
    ChannelBody body(std::move(rx));
    EXPECT_FALSE(body.failed_at_start());  // nothing yet
    tx.try_send(BodyPart{.failed = true});
    tx.abort();
    EXPECT_TRUE(body.failed_at_start());
    EXPECT_TRUE(body.failed_at_start());
    EXPECT_EQ(body.poll().state, BodyStream::Poll::Aborted);
    EXPECT_EQ(body.poll().state, BodyStream::Poll::Aborted);
}

// Each path is paired with the errno its open should fail with, or 0 when it opens. /dev/null
// exists but is not a regular file and is refused with EINVAL, and a directory with EISDIR.
TEST(BodyFile, OpensRegularFilesOnly) {
    struct Case {
        const char* path;
        int error;  // 0: opens
    };
    const Case cases[] = {
        {"/proc/self/exe", 0},
        {"/nonexistent/file", ENOENT},
        {"/", EISDIR},
        {"/dev/null", EINVAL},
    };
    for (const auto& c : cases) {
        auto file = BodyFile::open(c.path);
        EXPECT_EQ(file ? 0 : file.error(), c.error) << c.path;
    }
}

}  // namespace
}  // namespace quarn::core
