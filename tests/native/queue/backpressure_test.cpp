/*
 * Checks the pure backpressure pieces of the queue: how QueueConfig::make turns a capacity and two
 * ratios into watermarks, how watermark_state classifies a depth against them, how DeadLetterQueue
 * trims, removes and purges its entries, and how Locked poisons itself after an exception. Each
 * test builds its own objects, so no state is shared between cases.
 */
#include "queue/backpressure.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "queue/locked.hpp"

namespace quarn::queue {
namespace {

// Each watermark is the capacity times its ratio clamped to [0, 1], truncated toward zero, with
// NaN counting as 0. So 65536 × 0.8 = 52428.8 gives 52428, 2 × 0.2 = 0.4 gives 0, and a ratio of
// 1.5 gives the whole capacity. The last case checks that the top of size_t survives a ratio of
// exactly 1.
TEST(QueueConfig, WatermarksAreTruncatedProductsOfClampedRatios) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::size_t capacity;
        double hwm, lwm;
        std::size_t want_high, want_low;
    };
    const Case cases[] = {
        {65536, 0.80, 0.20, 52428, 13107},
        {2, 0.80, 0.20, 1, 0},
        {10, 0.8, 0.2, 8, 2},
        {10, 1.5, 2.0, 10, 10},
        {10, 0.0, -1.0, 0, 0},
        {10, -0.5, 0.5, 0, 5},
        {10, kNaN, kNaN, 0, 0},
        {0, 0.8, 0.2, 0, 0},
        {std::numeric_limits<std::size_t>::max(), 1.0, 0.0, std::numeric_limits<std::size_t>::max(),
         0},
    };
    for (const Case& c : cases) {
        QueueConfig cfg = QueueConfig::make(c.capacity, c.hwm, c.lwm, 7);
        EXPECT_EQ(cfg.capacity, c.capacity);
        EXPECT_EQ(cfg.high_watermark, c.want_high) << c.capacity << " x " << c.hwm;
        EXPECT_EQ(cfg.low_watermark, c.want_low) << c.capacity << " x " << c.lwm;
        EXPECT_EQ(cfg.dlq_retention, 7u);
        // dlq_ttl_secs is not a parameter of make, so it starts at zero.
        EXPECT_EQ(cfg.dlq_ttl_secs, 0u);
    }
}

// Full is tested before High: a depth at or above capacity is Full, else a depth at or above the
// high watermark is High. With capacity 10 and 0.8 the mark is 8, so 7 is Normal and 8 is High.
// Capacity 0 at depth 0 is Full, while a ratio of 0.0 makes depth 0 High.
TEST(QueueConfig, WatermarkStateBoundaries) {
    struct Case {
        std::size_t capacity;
        double hwm;
        std::size_t depth;
        WatermarkState want;
    };
    using enum WatermarkState;
    const Case cases[] = {
        {10, 0.8, 0, Normal},      {10, 0.8, 7, Normal},        {10, 0.8, 8, High},
        {10, 0.8, 9, High},        {10, 0.8, 10, Full},         {10, 0.8, 11, Full},
        {10, 1.5, 9, Normal},      {10, 1.5, 10, Full},         {10, 0.0, 0, High},
        {0, 0.8, 0, Full},         {65536, 0.8, 52427, Normal}, {65536, 0.8, 52428, High},
        {65536, 0.8, 65535, High}, {65536, 0.8, 65536, Full},   {2, 0.8, 0, Normal},
        {2, 0.8, 1, High},         {2, 0.8, 2, Full},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(watermark_state(c.depth, QueueConfig::make(c.capacity, c.hwm, 0.2, 1)), c.want)
            << "capacity " << c.capacity << " hwm " << c.hwm << " depth " << c.depth;
    }
    EXPECT_EQ(watermark_text(Normal), "normal");
    EXPECT_EQ(watermark_text(High), "high");
    EXPECT_EQ(watermark_text(Full), "full");
}

// Builds a minimal job whose clock always reads 0.
QueueJob job(const std::string& id) {
    return QueueJob(id, "q", "C", [] { return 0.0; });
}

// Joins the ids from index 0 upward, each followed by a comma, so an empty queue gives an empty
// string.
std::string ids(const DeadLetterQueue& dlq) {
    std::string out;
    for (std::size_t i = 0; i < dlq.size(); ++i)
        out += dlq.job(i).id + ",";
    return out;
}

// Each entry time equals its job number, which lets the loop below pair them. A retention of 0
// behaves like 1 and never holds more than the newest job.
TEST(DeadLetterQueue, RetentionKeepsTheNewest) {
    struct Case {
        std::size_t retention;
        std::string want;
    };
    const Case cases[] = {
        {0, "5,"}, {1, "5,"}, {3, "3,4,5,"}, {5, "1,2,3,4,5,"}, {9, "1,2,3,4,5,"}};
    for (const Case& c : cases) {
        DeadLetterQueue dlq(c.retention, 0);
        for (int i = 1; i <= 5; ++i) {
            dlq.push(job(std::to_string(i)), i);
            if (c.retention == 0) {
                EXPECT_EQ(dlq.size(), 1u);
            }
        }
        EXPECT_EQ(ids(dlq), c.want) << "retention " << c.retention;
        // Entry times stay parallel to the jobs.
        for (std::size_t i = 0; i < dlq.size(); ++i)
            EXPECT_EQ(std::to_string(static_cast<int>(dlq.entry_time(i))), dlq.job(i).id);
    }
}

// room reports the storage reserved at construction, which is the retention capped at 4096. The
// cap limits only the reservation, not how many entries are kept.
TEST(DeadLetterQueue, UpFrontStorageIsCappedAt4096) {
    EXPECT_EQ(DeadLetterQueue(5000, 0).room(), 4096u);
    EXPECT_EQ(DeadLetterQueue(100, 0).room(), 100u);
    EXPECT_EQ(DeadLetterQueue(0, 0).room(), 0u);
    DeadLetterQueue big(5000, 0);
    for (int i = 0; i < 4097; ++i)
        big.push(job(std::to_string(i)), 0.0);
    EXPECT_EQ(big.size(), 4097u);  // grows past the reservation as entries arrive
}

// With the id "a" present twice, the older one at index 0 goes and its entry time goes with it. An
// unknown id yields an empty result and leaves the size unchanged.
TEST(DeadLetterQueue, RemoveByIdTakesTheOlderOfTwo) {
    DeadLetterQueue dlq(10, 0);
    dlq.push(job("a"), 1.0);
    dlq.push(job("b"), 2.0);
    dlq.push(job("a"), 3.0);
    auto removed = dlq.remove_by_id("a");
    ASSERT_TRUE(removed);
    EXPECT_EQ(ids(dlq), "b,a,");
    EXPECT_EQ(dlq.entry_time(0), 2.0);
    EXPECT_EQ(dlq.entry_time(1), 3.0);
    EXPECT_FALSE(dlq.remove_by_id("zzz"));
    EXPECT_EQ(dlq.size(), 2u);
}

// The cutoff is exclusive, so the entry at exactly 40 stays. The ttl of 60 given to the
// constructor plays no part in purge_before.
TEST(DeadLetterQueue, PurgeDropsOnlyEntriesStrictlyBeforeTheCutoff) {
    DeadLetterQueue dlq(10, 60);
    dlq.push(job("old"), 39.0);
    dlq.push(job("edge"), 40.0);
    dlq.push(job("new"), 41.0);
    EXPECT_EQ(dlq.purge_before(40.0), 1u);
    EXPECT_EQ(ids(dlq), "edge,new,");
}

// The exception passes out of with to the caller. From then on every call on that Locked returns
// kPoisonedLock without running the callable, whatever it returns, while a separate Locked is
// unaffected.
TEST(QueueLock, AnEscapingExceptionBreaksTheLockForGood) {
    Locked<int> value(1);
    auto read = [](int& v) { return v; };
    EXPECT_EQ(value.with(read).value(), 1);
    EXPECT_THROW(value.with([](int& v) -> int {
        v = 2;
        throw std::bad_alloc();
    }),
                 std::bad_alloc);
    auto after = value.with(read);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), kPoisonedLock);
    EXPECT_FALSE(value.with([](int&) {}).has_value());
    EXPECT_TRUE(value.poisoned());
    Locked<int> other(1);
    EXPECT_TRUE(other.with([](int&) {}).has_value());
}

}  // namespace
}  // namespace quarn::queue
