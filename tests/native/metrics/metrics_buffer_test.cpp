/*
 * Tests the span ring buffer. Past capacity the oldest span is evicted. tail() reads the newest
 * spans without removing them, and drain() reads everything and empties the ring. Copies share one
 * ring, and no span is lost when several threads push while another drains. A final case checks
 * that the process counters wrap around on overflow.
 */
#include "metrics/metrics_buffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "metrics/counters.hpp"

namespace quarn::metrics {
namespace {

// latency_ns carries the index, so the tests can tell spans apart and check their order.
Span span(std::uint64_t i) {
    return Span{"GET", "/p/" + std::to_string(i), 200, i};
}

TEST(MetricsBuffer, EvictsTheOldestPastCapacity) {
    MetricsBuffer buf;
    // Pushes spans 0 to 10000, one more than capacity, so exactly span 0 is evicted.
    for (std::uint64_t i = 0; i <= kSpanCapacity; ++i)
        buf.push(span(i));  // 10001 pushes
    EXPECT_EQ(buf.size(), 10000u);
    EXPECT_EQ(MetricsBuffer::capacity(), 10000u);
    auto last = buf.tail(1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].latency_ns, 10000u);
    auto all = buf.drain();
    ASSERT_EQ(all.size(), 10000u);
    EXPECT_EQ(all.front(), span(1)) << "span 0 must be gone";
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i].latency_ns, i + 1);
    // The ring keeps working after wrap-around and drain.
    buf.push(span(7));
    EXPECT_EQ(buf.tail(5), std::vector<Span>{span(7)});
}

TEST(MetricsBuffer, TailAndDrainSemantics) {
    MetricsBuffer buf;
    for (std::uint64_t i = 0; i < 5; ++i)
        buf.push(span(i));
    EXPECT_TRUE(buf.tail(0).empty());
    EXPECT_EQ(buf.tail(100).size(), 5u);
    const auto two = buf.tail(2);
    // tail returns the newest n spans in push order, oldest first: out of spans 0..4, tail(2)
    // gives spans 3 and 4.
    EXPECT_EQ(two, (std::vector<Span>{span(3), span(4)}));
    EXPECT_EQ(buf.tail(2), two) << "tail must not change the ring";
    // A count larger than the size is clamped to the size, even at the largest size_t.
    EXPECT_EQ(buf.tail(std::numeric_limits<std::size_t>::max()).size(), 5u);
    EXPECT_EQ(buf.drain().size(), 5u);
    EXPECT_TRUE(buf.drain().empty());
    EXPECT_EQ(buf.size(), 0u);
}

TEST(MetricsBuffer, CopiesShareOneRing) {
    MetricsBuffer a;
    // A copy refers to the same ring, so a push through a shows up when b drains, while c, made
    // separately, stays empty.
    MetricsBuffer b = a;
    MetricsBuffer c;
    a.push(span(1));
    EXPECT_TRUE(b.shares_ring_with(a));
    EXPECT_FALSE(c.shares_ring_with(a));
    EXPECT_EQ(b.drain(), std::vector<Span>{span(1)});
    EXPECT_EQ(c.size(), 0u);
}

TEST(MetricsBuffer, ConcurrentPushersAndADrainerLoseNothing) {
    constexpr int kThreads = 4;
    constexpr std::uint64_t kPerThread = 2500;  // never more than capacity in the ring at once
    MetricsBuffer buf;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < kPerThread; ++i) {
                buf.push(Span{"POST", std::to_string(t), 201, i});
            }
            running.fetch_sub(1);
        });
    }
    std::vector<Span> drained;
    // Drains while the pushers run, and also calls tail so that reads interleave with pushes.
    // Since 4 x 2500 equals the capacity, no span is evicted and every one must come out.
    while (running.load() > 0) {
        auto part = buf.drain();
        drained.insert(drained.end(), part.begin(), part.end());
        (void)buf.tail(10);
    }
    for (auto& th : pushers)
        th.join();
    auto rest = buf.drain();
    drained.insert(drained.end(), rest.begin(), rest.end());

    ASSERT_EQ(drained.size(), kThreads * kPerThread);
    std::vector<std::uint64_t> next(kThreads, 0);
    // The thread number travels in path and the per-thread index in latency_ns, so each thread's
    // spans must appear as 0, 1, 2 and so on, even across separate drain batches.
    for (const Span& s : drained) {
        const int t = std::stoi(s.path);
        ASSERT_EQ(s.latency_ns, next[t]) << "spans of one thread arrive in push order";
        ++next[t];
    }
}

TEST(Counters, AddsWrapModulo2To64) {
    const std::uint64_t before = read(Total::DatabaseWait);
    // Adding max and then 2 adds 2^64 + 1, which is 1 modulo 2^64. The value is read first because
    // the counter is process-wide and may already hold counts from other tests.
    add(Total::DatabaseWait, std::numeric_limits<std::uint64_t>::max());
    add(Total::DatabaseWait, 2);
    EXPECT_EQ(read(Total::DatabaseWait), before + 1);
}

}  // namespace
}  // namespace quarn::metrics
