/*
 * Drives QueueEngine end to end through a Fixture whose clock is a plain double that the tests
 * move by hand. The cases cover enqueue statuses at the watermarks, dequeue order by priority then
 * age and across queue lists, and scheduled and retry jobs moving in once due. They also cover
 * exponential backoff and its cap, dead-letter retention, TTL purging and retry, and how
 * configure_queue affects live queues. Checks go through the stats, queue_size, backpressure_state
 * and find_* views rather than through internals.
 */
#include "queue/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quarn::queue {
namespace {

using enum EnqueueStatus;

// An engine on a hand-driven clock.
struct Fixture {
    // The clock lambda reads now through this. Because now is declared before engine, it already
    // holds 1000 when the engine is built. The default retention of 5000 matters only to the
    // dead-letter tests.
    explicit Fixture(QueueConfig config = QueueConfig::make(65536, 0.8, 0.2, 5000))
        : engine(config, [this] { return now; }) {}

    // A job's creation time comes from the same clock, and the 1 ms step after each job gives
    // later jobs strictly later times.
    QueueJob job(std::string id, std::string queue = "q", std::uint8_t priority = 1) {
        QueueJob j(std::move(id), std::move(queue), "C", [this] { return now; });
        j.priority = priority;
        now += 0.001;  // distinct creation times keep the order within a level defined
        return j;
    }
    // Only the status is returned; the rest of the enqueue result is dropped.
    EnqueueStatus put(std::string id, std::string queue = "q", std::uint8_t priority = 1) {
        return engine.enqueue(job(std::move(id), std::move(queue), priority)).status;
    }
    std::vector<std::string> take(std::vector<std::string_view> names, std::size_t count) {
        std::vector<std::string> out;
        for (const QueueJob& j : engine.dequeue(names, count))
            out.push_back(j.id);
        return out;
    }

    double now = 1000.0;
    QueueEngine engine;
};

using Ids = std::vector<std::string>;

// The status reflects the depth after the insert. Enqueue #52428 reaches the high watermark (65536
// × 0.8, truncated) and gets Backpressure. Enqueue #65536 fills the queue exactly yet is still Ok,
// and only #65537, which finds no room, is Full.
TEST(QueueEngine, DefaultCapacityWatermarkBoundaries) {
    Fixture f;
    std::vector<EnqueueStatus> got{Ok};  // index 0 unused: got[i] is the i-th enqueue
    for (std::size_t i = 1; i <= 65537; ++i)
        got.push_back(f.put(std::to_string(i)));
    struct Range {
        std::size_t first, last;
        EnqueueStatus want;
    };
    const Range ranges[] = {
        {1, 52427, Ok}, {52428, 65535, Backpressure}, {65536, 65536, Ok}, {65537, 65537, Full}};
    for (const Range& r : ranges) {
        for (std::size_t i = r.first; i <= r.last; ++i)
            ASSERT_EQ(got[i], r.want) << "enqueue #" << i;
    }
    EXPECT_EQ(f.engine.queue_size("q"), 65536u);
    EXPECT_EQ(f.engine.backpressure_state("q"), WatermarkState::Full);
}

// Capacity 2 gives a high watermark of 1, so the very first job already signals backpressure. A
// zero-capacity queue refuses every job and stores nothing.
TEST(QueueEngine, CapacityTwoAndZero) {
    Fixture two(QueueConfig::make(2, 0.8, 0.2, 10));
    EXPECT_EQ(two.put("a"), Backpressure);  // high watermark 1
    EXPECT_EQ(two.put("b"), Ok);            // depth equals capacity
    EXPECT_EQ(two.put("c"), Full);
    EXPECT_EQ(two.engine.queue_size("q"), 2u);

    Fixture zero;
    zero.engine.configure_queue("z", QueueConfig::make(0, 0.8, 0.2, 10));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(zero.put("z" + std::to_string(i), "z"), Full);
    EXPECT_EQ(zero.engine.queue_size("z"), 0u);
}

// A strictly higher priority wins whatever the list order. Only on a tie does the queue named
// later win, and an unknown name in the list ("x") is skipped without changing that.
TEST(QueueEngine, EqualPrioritiesAcrossQueuesGoToTheNameListedLast) {
    struct Case {
        std::vector<std::string_view> names;
        std::uint8_t pa, pb;
        std::string want;
    };
    const Case cases[] = {
        {{"a", "b"}, 3, 3, "job-b"}, {{"b", "a"}, 3, 3, "job-a"},      {{"a", "b"}, 3, 2, "job-a"},
        {{"b", "a"}, 1, 2, "job-b"}, {{"a", "x", "b"}, 0, 0, "job-b"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.put("job-a", "a", c.pa);
        f.put("job-b", "b", c.pb);
        EXPECT_EQ(f.take(c.names, 1), Ids{c.want});
    }
}

// Within one queue the order runs from priority 3 down to 0, and equal priorities leave oldest
// first, so crit1 precedes crit2.
TEST(QueueEngine, PriorityOrderThenAge) {
    Fixture f;
    f.put("low", "q", 0);
    f.put("crit1", "q", 3);
    f.put("normal", "q", 1);
    f.put("crit2", "q", 3);
    f.put("high", "q", 2);
    EXPECT_EQ(f.take({"q"}, 10), (Ids{"crit1", "crit2", "high", "normal", "low"}));
    EXPECT_TRUE(f.take({"q"}, 10).empty());
}

// Eight jobs in a queue of capacity 10 reach the high watermark of 8. After one dequeue the
// channel is empty, but depth still counts the seven jobs in the heap, and 7 is below 8, hence
// Normal. A queue that was never seen reports Normal rather than failing.
TEST(QueueEngine, DequeueMarksRunningAndHeapStillCountsForWatermarks) {
    Fixture f;
    f.engine.configure_queue("a", QueueConfig::make(10, 0.8, 0.2, 10));
    for (int i = 0; i < 8; ++i)
        f.put(std::to_string(i), "a");
    EXPECT_EQ(f.engine.backpressure_state("a"), WatermarkState::High);
    f.now = 2000.0;
    std::vector<std::string_view> names{"a", "unknown"};
    auto jobs = f.engine.dequeue(names, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, JobStatus::Running);
    // started_at is stamped from the engine clock at the moment of dequeue.
    EXPECT_EQ(jobs[0].started_at, 2000.0);
    EXPECT_EQ(f.engine.queue_size("a"), 0u);  // the rest moved into the heap
    EXPECT_EQ(f.engine.find_queue("a")->depth(), 7u);
    EXPECT_EQ(f.engine.backpressure_state("a"), WatermarkState::Normal);
    EXPECT_EQ(f.engine.stats().processing, 1u);
    EXPECT_EQ(f.engine.backpressure_state("never"), WatermarkState::Normal);
}

// A run_at in the future parks the job as scheduled, while one already past goes straight into the
// queue.
TEST(QueueEngine, ScheduledJobsAppearOnlyAfterTheirTime) {
    Fixture f;
    QueueJob later = f.job("later");
    later.run_at = f.now + 60.0;
    EXPECT_EQ(f.engine.enqueue(later).status, Ok);
    QueueJob past = f.job("past");
    past.run_at = f.now - 1.0;
    EXPECT_EQ(f.engine.enqueue(past).status, Ok);
    EXPECT_EQ(f.engine.queue_size("q"), 1u);  // only "past" is immediate
    EXPECT_EQ(f.engine.stats().scheduled, 1u);
    EXPECT_EQ(f.take({"q"}, 5), Ids{"past"});

    f.now += 59.0;
    // Even a count of zero runs the due-job promotion before taking anything, which is how the
    // later check sees scheduled drop to 0.
    EXPECT_TRUE(f.take({"q"}, 0).empty());
    EXPECT_TRUE(f.take({"q"}, 5).empty());
    EXPECT_EQ(f.engine.stats().scheduled, 1u);

    f.now += 1.0;                           // exactly due
    EXPECT_TRUE(f.take({"q"}, 0).empty());  // count 0 still promotes
    EXPECT_EQ(f.engine.stats().scheduled, 0u);
    EXPECT_EQ(f.engine.queue_size("q"), 1u);
    auto jobs = f.engine.dequeue(std::vector<std::string_view>{"q"}, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].id, "later");
    // "later" was created at 1000 and the clock then stepped to 1000.001, so its run_at is
    // 1060.001.
    EXPECT_EQ(jobs[0].run_at, 1060.0 + 0.001);  // kept after promotion
}

// Until promotion the job lives only in the scheduled set, so neither the watermark map nor the
// per-queue counts know the queue "new". promote_scheduled returns how many jobs it moved.
TEST(QueueEngine, AScheduledJobCreatesNoQueue) {
    Fixture f;
    QueueJob j = f.job("s", "new");
    j.run_at = f.now + 5.0;
    f.engine.enqueue(j);
    EXPECT_TRUE(f.engine.watermark_states().empty());
    EXPECT_TRUE(f.engine.stats().queues.empty());
    f.now += 10.0;
    EXPECT_EQ(f.engine.promote_scheduled(), 1u);
    EXPECT_EQ(f.engine.stats().queues.at("new"), 1u);
}

// With retry_delay 10 and the default budget of 3 attempts, the first failure is due 10 s later
// and the second 20 s later, the delay doubling each time. The third failure exhausts the budget
// and sends the job to the dead letter with status Failed.
TEST(QueueEngine, RetriesAfter10Then20SecondsThenDeadLetter) {
    Fixture f;
    QueueJob j = f.job("r");
    j.retry_delay = 10.0;
    f.engine.enqueue(j);
    const std::vector<std::string_view> q{"q"};
    const double first_due[] = {10.0, 20.0};
    for (double delay : first_due) {
        ASSERT_EQ(f.engine.dequeue(q, 1).size(), 1u);
        const double failed_at = f.now;
        auto failed = f.engine.fail("r", "boom");
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->status, JobStatus::Retry);
        // failed_at is read just before fail, so the due time is measured from the engine clock at
        // the moment of failure.
        EXPECT_EQ(failed->run_at, failed_at + delay);
        EXPECT_EQ(failed->error, "boom");
        f.now = failed_at + delay - 0.5;
        // Half a second before each due time the job must not be handed out.
        EXPECT_TRUE(f.engine.dequeue(q, 1).empty()) << "due after " << delay;
        f.now = failed_at + delay;
    }
    ASSERT_EQ(f.engine.dequeue(q, 1).size(), 1u);
    auto last = f.engine.fail("r", "final");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, JobStatus::Failed);
    // Each dequeue-and-fail cycle adds one attempt, so three failures leave the count at 3.
    EXPECT_EQ(last->attempts, 3u);
    EXPECT_EQ(last->failed_at, f.now);
    auto dead = f.engine.get_dead_letter("q", 50);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].error, "final");
    EXPECT_EQ(f.engine.stats().scheduled, 0u);
    EXPECT_EQ(f.engine.stats().processing, 0u);
}

// Budgets of 0 and 1 both send the job to the dead letter on its first failure.
TEST(QueueEngine, SmallBudgetsDeadLetterOnTheFirstFailure) {
    for (std::uint32_t budget : {0u, 1u}) {
        Fixture f;
        QueueJob j = f.job("x");
        j.max_attempts = budget;
        f.engine.enqueue(j);
        f.take({"q"}, 1);
        EXPECT_EQ(f.engine.fail("x", "e")->status, JobStatus::Failed) << budget;
        EXPECT_EQ(f.engine.stats().dead_letter, 1u);
    }
}

// The multiplier is 2 raised to the previous attempt count, held at 2^31 = 2147483648 from 31
// upward, so even the uint32 maximum yields a finite delay. The job with 40 earlier attempts
// therefore waits retry_delay × 2^31 seconds.
TEST(QueueEngine, BackoffMultiplierIsCappedInsteadOfOverflowing) {
    const std::pair<std::uint32_t, double> cases[] = {
        {0, 1.0},           {1, 2.0},           {2, 4.0},
        {31, 2147483648.0}, {32, 2147483648.0}, {4294967295u, 2147483648.0},
    };
    for (auto [previous, want] : cases)
        EXPECT_EQ(QueueEngine::backoff_multiplier(previous), want) << previous;

    Fixture f;
    QueueJob j = f.job("old");
    j.attempts = 40;
    j.max_attempts = 100;
    j.retry_delay = 1.0;
    f.engine.enqueue(j);
    f.take({"q"}, 1);
    auto retried = f.engine.fail("old", "again");
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->attempts, 41u);
    EXPECT_EQ(retried->run_at, f.now + 2147483648.0);
}

// At the uint32 maximum the attempt count stays where it is rather than wrapping to 0. Because it
// has reached max_attempts, the failure is final.
TEST(QueueEngine, AttemptsSaturateAtTheTopOfTheirRange) {
    Fixture f;
    QueueJob j = f.job("top");
    j.attempts = 4294967295u;
    j.max_attempts = 4294967295u;
    f.engine.enqueue(j);
    f.take({"q"}, 1);
    auto failed = f.engine.fail("top", "e");
    EXPECT_EQ(failed->attempts, 4294967295u);
    EXPECT_EQ(failed->status, JobStatus::Failed);
}

// complete and fail accept only a running job, and retry_dead_letter only one in the dead letter.
// On a pending job all three return empty and the job stays queued. A second complete of the same
// id also fails.
TEST(QueueEngine, UnknownIdsChangeNothing) {
    Fixture f;
    f.put("a");
    EXPECT_FALSE(f.engine.complete("a"));  // never dequeued
    EXPECT_FALSE(f.engine.fail("a", "e"));
    EXPECT_FALSE(f.engine.retry_dead_letter("a"));
    EXPECT_EQ(f.engine.queue_size("q"), 1u);
    f.take({"q"}, 1);
    EXPECT_TRUE(f.engine.complete("a"));
    EXPECT_FALSE(f.engine.complete("a"));
    const QueueStats s = f.engine.stats();
    EXPECT_EQ(s.completed, 1u);
    EXPECT_EQ(s.processing, 0u);
    EXPECT_EQ(s.dead_letter, 0u);
}

// The completed count is the sum of per-queue histories, each capped at 1000. So the 1001 jobs in
// "q" add only 1000, and the one in "r" adds 1. The take count of 2000 simply exceeds the 1002
// jobs available.
TEST(QueueEngine, CompletedHistoryKeepsTheLast1000PerQueue) {
    Fixture f;
    for (int i = 0; i < 1001; ++i)
        f.put(std::to_string(i));
    f.put("other", "r");
    f.take({"q", "r"}, 2000);
    for (int i = 0; i < 1001; ++i)
        ASSERT_TRUE(f.engine.complete(std::to_string(i)));
    ASSERT_TRUE(f.engine.complete("other"));
    EXPECT_EQ(f.engine.stats().completed, 1001u);  // 1000 of "q" and 1 of "r"
    auto done = f.engine.complete("nothing");
    EXPECT_FALSE(done);
}

// get_dead_letter lists newest first and stops at the limit, so retention 3 with five failures
// keeps 4, 3 and 2. A retention of 0 still keeps the newest one, as DeadLetterQueue does.
TEST(QueueEngine, DeadLetterRetentionAndOrder) {
    struct Case {
        std::size_t retention;
        std::size_t limit;
        Ids want;
    };
    const Case cases[] = {
        {3, 50, {"4", "3", "2"}},
        {3, 2, {"4", "3"}},
        {3, 0, {}},
        {0, 50, {"4"}},
    };
    for (const Case& c : cases) {
        Fixture f(QueueConfig::make(100, 0.8, 0.2, c.retention));
        for (int i = 0; i < 5; ++i) {
            QueueJob j = f.job(std::to_string(i));
            j.max_attempts = 1;
            f.engine.enqueue(j);
            f.take({"q"}, 1);
            f.engine.fail(std::to_string(i), "e");
            if (c.retention == 0) {
                EXPECT_EQ(f.engine.stats().dead_letter, 1u);
            }
        }
        Ids got;
        for (const QueueJob& j : f.engine.get_dead_letter("q", c.limit))
            got.push_back(j.id);
        EXPECT_EQ(got, c.want) << "retention " << c.retention << " limit " << c.limit;
        EXPECT_TRUE(f.engine.get_dead_letter("nope", 50).empty());
    }
}

// The dead letter for "q" is created at its first final failure with the retention in force at
// that moment, 2. The later configure to 10 does not reach it, so of four dead jobs only two
// remain.
TEST(QueueEngine, DeadLetterSettingsAreFixedAtTheFirstFinalFailure) {
    Fixture f;
    f.engine.configure_queue("q", QueueConfig::make(100, 0.8, 0.2, 2));
    auto kill = [&f](const std::string& id) {
        QueueJob j = f.job(id);
        j.max_attempts = 1;
        f.engine.enqueue(j);
        f.take({"q"}, 1);
        f.engine.fail(id, "e");
    };
    kill("a");
    f.engine.configure_queue("q", QueueConfig::make(100, 0.8, 0.2, 10));
    for (const char* id : {"b", "c", "d"})
        kill(id);
    EXPECT_EQ(f.engine.find_dead_letter("q")->retention(), 2u);
    EXPECT_EQ(f.engine.stats().dead_letter, 2u);
}

// "old" fails at 1000 and "young" at 1002, so at 1061 a 60 s TTL expires only "old". A TTL of 0
// disables expiry, so nothing is purged and both remain, newest first.
TEST(QueueEngine, PurgeRemovesEntriesOlderThanTheirTtl) {
    for (std::uint64_t ttl : {60u, 0u}) {
        QueueConfig cfg = QueueConfig::make(100, 0.8, 0.2, 10);
        cfg.dlq_ttl_secs = ttl;
        Fixture f(cfg);
        for (const char* id : {"old", "young"}) {
            QueueJob j = f.job(id);
            j.max_attempts = 1;
            f.engine.enqueue(j);
            f.take({"q"}, 1);
            f.now = std::string(id) == "old" ? 1000.0 : 1002.0;
            f.engine.fail(id, "e");
        }
        f.now = 1061.0;  // "old" entered 61 s ago, "young" 59 s ago
        EXPECT_EQ(f.engine.purge_expired_dlq(), ttl == 0 ? 0u : 1u);
        Ids left;
        for (const QueueJob& j : f.engine.get_dead_letter("q", 50))
            left.push_back(j.id);
        EXPECT_EQ(left, ttl == 0 ? (Ids{"young", "old"}) : (Ids{"young"})) << "ttl " << ttl;
    }
}

// The retried job comes back with attempts, error and run_at cleared but priority and failed_at
// kept, and it leaves the dead letter.
TEST(QueueEngine, RetryDeadLetterRequeuesAFreshJob) {
    Fixture f;
    QueueJob j = f.job("d", "q", 2);
    j.max_attempts = 1;
    f.engine.enqueue(j);
    f.take({"q"}, 1);
    f.engine.fail("d", "e");
    EXPECT_FALSE(f.engine.retry_dead_letter("missing"));
    auto retried = f.engine.retry_dead_letter("d");
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->status, JobStatus::Pending);
    EXPECT_EQ(f.engine.stats().dead_letter, 0u);
    auto again = f.engine.dequeue(std::vector<std::string_view>{"q"}, 1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].status, JobStatus::Running);
    EXPECT_EQ(again[0].attempts, 0u);
    EXPECT_FALSE(again[0].error);
    EXPECT_FALSE(again[0].run_at);
    EXPECT_TRUE(again[0].failed_at);  // kept from the earlier life
    EXPECT_EQ(again[0].priority, 2);
}

// configure_queue on an existing queue swaps the settings but keeps the channel. The channel
// therefore still holds 3, while backpressure_state measures depth against the new capacity of
// 100.
TEST(QueueEngine, ConfigureQueueKeepsTheOldChannel) {
    Fixture f(QueueConfig::make(3, 1.0, 0.2, 10));
    f.put("a");
    f.engine.configure_queue("q", QueueConfig::make(100, 0.5, 0.2, 10));
    EXPECT_EQ(f.engine.find_queue("q")->channel.capacity(), 3u);
    EXPECT_EQ(f.put("b"), Ok);
    EXPECT_EQ(f.put("c"), Ok);
    EXPECT_EQ(f.put("d"), Full);  // the channel still holds only 3
    // The watermark rules read the new settings: 3 of 100 is normal, not full.
    EXPECT_EQ(f.engine.backpressure_state("q"), WatermarkState::Normal);
    f.engine.configure_queue("q", QueueConfig::make(3, 0.5, 0.2, 10));
    EXPECT_EQ(f.engine.backpressure_state("q"), WatermarkState::Full);
    // A queue configured before first use gets the given capacity.
    f.engine.configure_queue("fresh", QueueConfig::make(1, 0.8, 0.2, 10));
    EXPECT_EQ(f.put("x", "fresh"), Ok);
    EXPECT_EQ(f.put("y", "fresh"), Full);
}

// Jobs due into a full queue wait for room instead of being lost.
TEST(QueueEngine, DueJobsIntoAFullQueueAreKeptBackUntilThereIsRoom) {
    // Capacity 2 with ratio 1.0 keeps backpressure out of the way. r is running while i1 and i2
    // fill the queue, so its retry and the three scheduled jobs all come due with no room.
    // promote_scheduled moves none of them, and all four stay counted as scheduled.
    Fixture f(QueueConfig::make(2, 1.0, 0.2, 10));
    QueueJob r = f.job("r");
    r.retry_delay = 5.0;
    f.engine.enqueue(r);
    EXPECT_EQ(f.take({"q"}, 1), Ids{"r"});
    EXPECT_EQ(f.put("i1"), Ok);
    EXPECT_EQ(f.put("i2"), Ok);
    EXPECT_TRUE(f.engine.fail("r", "e"));  // its retry comes due into the full queue
    for (int i = 0; i < 3; ++i) {          // scheduled into the already full queue
        QueueJob j = f.job("s" + std::to_string(i));
        j.run_at = f.now + 10.0;
        f.engine.enqueue(j);
    }
    f.now += 20.0;
    EXPECT_EQ(f.engine.promote_scheduled(), 0u);  // nothing fits
    EXPECT_EQ(f.engine.stats().scheduled, 4u);

    // A dead letter retried into the full queue is kept back too.
    Fixture g(QueueConfig::make(1, 1.0, 0.2, 10));
    // Capacity 1 is already taken by blocker, so the dead letter retried afterwards waits as
    // scheduled instead of being dropped.
    QueueJob d = g.job("d");
    d.max_attempts = 1;
    g.engine.enqueue(d);
    g.take({"q"}, 1);
    g.engine.fail("d", "e");
    EXPECT_EQ(g.put("blocker"), Ok);
    EXPECT_TRUE(g.engine.retry_dead_letter("d"));
    EXPECT_EQ(g.engine.stats().scheduled, 1u);

    // Each round takes one job and completes it, freeing a slot that the next dequeue's promotion
    // fills. Ten rounds are more than enough to drain both engines.
    for (Fixture* fx : {&f, &g}) {
        std::multiset<std::string> seen;
        for (int round = 0; round < 10; ++round) {
            for (const std::string& id : fx->take({"q"}, 1)) {
                seen.insert(id);
                fx->engine.complete(id);
            }
        }
        const std::multiset<std::string> want =
            fx == &f ? std::multiset<std::string>{"i1", "i2", "r", "s0", "s1", "s2"}
                     : std::multiset<std::string>{"blocker", "d"};
        EXPECT_EQ(seen, want);  // each exactly once
        EXPECT_EQ(fx->engine.stats().scheduled, 0u);
    }
}

// Each freed slot goes to the earliest-due job that was kept back, so s0, s1 and s2 follow blocker
// in run_at order.
TEST(QueueEngine, KeptBackJobsKeepTheirDueOrder) {
    Fixture f(QueueConfig::make(1, 1.0, 0.2, 10));
    f.put("blocker");
    for (int i = 0; i < 3; ++i) {
        QueueJob j = f.job("s" + std::to_string(i));
        j.run_at = f.now + 10.0 + i;
        f.engine.enqueue(j);
    }
    f.now += 100.0;
    Ids order;
    for (int round = 0; round < 6; ++round) {
        for (const std::string& id : f.take({"q"}, 1))
            order.push_back(id);
    }
    EXPECT_EQ(order, (Ids{"blocker", "s0", "s1", "s2"}));
}

// An engine that has seen no jobs reports no queues or watermarks, zero counters and size 0 for
// any name, and it has nothing to promote or purge.
TEST(QueueEngine, StatsOfAFreshEngineAreEmpty) {
    Fixture f;
    const QueueStats s = f.engine.stats();
    EXPECT_TRUE(s.queues.empty());
    EXPECT_TRUE(s.watermarks.empty());
    EXPECT_EQ(s.processing + s.dead_letter + s.completed + s.scheduled, 0u);
    EXPECT_EQ(f.engine.queue_size("default"), 0u);
    EXPECT_EQ(f.engine.promote_scheduled(), 0u);
    EXPECT_EQ(f.engine.purge_expired_dlq(), 0u);
}

}  // namespace
}  // namespace quarn::queue
