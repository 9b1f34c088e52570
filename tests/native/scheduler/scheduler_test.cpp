/*
 * Exercises TaskScheduler through its submit, stats, pool and shutdown calls, with helpers that
 * make worker timing predictable. Gates parks a worker inside a blocker task until the test
 * releases it, by thread name or all at once, so later submissions pile up in the queues. A
 * Journal then records the order in which labelled tasks ran and on which worker thread. Waits
 * poll or block until their condition holds, and kPatience only bounds a hang. Because Gates and
 * Journal are declared after the scheduler, they are destroyed before it.
 */
#include "scheduler/scheduler.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::scheduler {
namespace {

using namespace std::chrono_literals;

// A hang guard only: every wait below ends as soon as its condition holds.
constexpr auto kPatience = 60s;

// Polls pred about every millisecond and returns false only once kPatience has passed, so callers
// wrap it in ASSERT_TRUE and a hang becomes a test failure.
template <class Pred>
bool wait_until(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string current_thread_name() {
    // Sixteen bytes is the size pthread_getname_np needs for a thread name plus its terminator;
    // "quarn-worker-1" needs 15.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Holds workers inside tasks until the test opens their gate by thread name.
class Gates {
public:
    // The returned task records its worker's name, wakes wait_started, then blocks on the same
    // condition variable until open_all_ is set or its own name is in open_. Opening a name before
    // the task starts still releases it.
    Task blocker() {
        return Task::make([this] {
            const std::string name = current_thread_name();
            std::unique_lock lock(mutex_);
            started_.push_back(name);
            changed_.notify_all();
            // The predicate form of wait re-checks after every notify_all, so one open() call
            // wakes every blocker but releases only the named worker.
            changed_.wait(lock, [&] { return open_all_ || open_.contains(name); });
        });
    }
    bool wait_started(std::size_t n) {
        std::unique_lock lock(mutex_);
        // Returns the predicate's final value, so false means fewer than n blockers started within
        // kPatience.
        return changed_.wait_for(lock, kPatience, [&] { return started_.size() >= n; });
    }
    void open(const std::string& name) {
        std::lock_guard lock(mutex_);
        open_.insert(name);
        changed_.notify_all();
    }
    void open_all() {
        std::lock_guard lock(mutex_);
        open_all_ = true;
        changed_.notify_all();
    }
    // Releases any worker still parked, so the scheduler declared before this object is not
    // destroyed while its workers are blocked here.
    ~Gates() { open_all(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
    std::set<std::string> open_;
    bool open_all_ = false;
};

// Records the order in which labelled tasks run, and on which thread.
class Journal {
public:
    // The label is appended under the lock, so order() gives the exact run order even across
    // workers.
    Task entry(char label, Priority priority) {
        return Task::make(
            [this, label] {
                std::lock_guard lock(mutex_);
                order_ += label;
                // The cast to unsigned char keeps labels above 127 from giving a negative index
                // into the 256-entry table.
                threads_[static_cast<unsigned char>(label)] = current_thread_name();
            },
            priority);
    }
    std::string order() {
        std::lock_guard lock(mutex_);
        return order_;
    }
    std::string thread_of(char label) {
        std::lock_guard lock(mutex_);
        return threads_[static_cast<unsigned char>(label)];
    }

private:
    std::mutex mutex_;
    std::string order_;
    std::string threads_[256];
};

// tasks_completed also counts blocker tasks, so callers add one per blocker to the number of
// journal entries.
bool completed(const TaskScheduler& s, std::uint64_t n) {
    return s.stats().tasks_completed >= n;
}

TEST(SchedulerOrder, OneWorkerRunsNormalNewestFirstThenLowOldestFirst) {
    TaskScheduler s(1);
    Gates gates;
    Journal journal;
    // With one worker parked in the blocker, every later submission waits in a queue until
    // open_all.
    s.submit(gates.blocker());
    ASSERT_TRUE(gates.wait_started(1));
    s.submit(journal.entry('A', Priority::Normal));
    s.submit(journal.entry('B', Priority::Normal));
    s.submit(journal.entry('C', Priority::Normal));
    s.submit(journal.entry('D', Priority::Low));
    s.submit(journal.entry('E', Priority::Low));
    const Stats waiting = s.stats();
    EXPECT_EQ(waiting.queue_depth_normal, 3u);
    EXPECT_EQ(waiting.queue_depth_low, 2u);
    EXPECT_EQ(waiting.queue_depth, 5u);
    // The blocker is still running, so the one worker counts as active while five tasks wait.
    EXPECT_EQ(waiting.active_workers, 1u);
    gates.open_all();
    // Six completions are the blocker plus the five journal tasks.
    ASSERT_TRUE(wait_until([&] { return completed(s, 6); }));
    // Normal tasks run newest first (C, B, A) and Low tasks oldest first (D, E), all Normal before
    // any Low.
    EXPECT_EQ(journal.order(), "CBADE");
    s.shutdown();
}

TEST(SchedulerOrder, CriticalAndHighOvertakeWaitingNormalTasks) {
    TaskScheduler s(1);
    Gates gates;
    Journal journal;
    s.submit(gates.blocker());
    ASSERT_TRUE(gates.wait_started(1));
    for (char c = 'a'; c < 'a' + 20; ++c)
        s.submit(journal.entry(c, Priority::Normal));
    s.submit(journal.entry('H', Priority::High));
    s.submit(journal.entry('C', Priority::Critical));
    // The depth for high counts both the High and the Critical task.
    EXPECT_EQ(s.stats().queue_depth_high, 2u);
    gates.open_all();
    // 23 is the blocker, 20 Normal tasks and the two urgent ones.
    ASSERT_TRUE(wait_until([&] { return completed(s, 23); }));
    // Critical runs before High, then the twenty Normal tasks from the last submitted, t, back to
    // a.
    EXPECT_EQ(journal.order(), "CHtsrqponmlkjihgfedcba");
    s.shutdown();
}

TEST(SchedulerOrder, HeapScoreFavoursLevelThenSubmissionOrder) {
    struct Row {
        Priority a_priority;
        std::uint64_t a_seq;
        Priority b_priority;
        std::uint64_t b_seq;
        bool a_first;
    };
    // The last three rows pin the gap between Critical and High at exactly 50,000,000 sequence
    // numbers: with the High task at seq 0, a Critical task at seq 49,999,999 still leaves first,
    // one at 50,000,001 does not, and 50,000,000 ties and falls back to seq.
    const Row rows[] = {
        {Priority::Critical, 5, Priority::High, 1, true},
        {Priority::High, 1, Priority::High, 2, true},
        {Priority::High, 2, Priority::High, 1, false},
        // A high task waiting long enough overtakes later critical ones.
        {Priority::High, 0, Priority::Critical, 50'000'001, true},
        {Priority::High, 0, Priority::Critical, 49'999'999, false},
        // Equal scores: the smaller seq first.
        {Priority::High, 0, Priority::Critical, 50'000'000, true},
    };
    for (const Row& row : rows) {
        PriorityTask a{nullptr, row.a_seq, row.a_priority};
        PriorityTask b{nullptr, row.b_seq, row.b_priority};
        // HeapOrder is "less": the first to leave is the greater one.
        EXPECT_EQ(HeapOrder{}(b, a), row.a_first) << row.a_seq << " vs " << row.b_seq;
        EXPECT_EQ(HeapOrder{}(a, b), !row.a_first) << row.a_seq << " vs " << row.b_seq;
    }
}

TEST(SchedulerStealing, IdleWorkerTakesABusyWorkersTasksOldestFirst) {
    TaskScheduler s(2);
    Gates gates;
    Journal journal;
    s.submit(gates.blocker());  // seq 0, queue 0
    s.submit(gates.blocker());  // seq 1, queue 1
    ASSERT_TRUE(gates.wait_started(2));
    // seq 2..5 alternate between queue 0 and queue 1.
    s.submit(journal.entry('a', Priority::Normal));  // queue 0
    s.submit(journal.entry('b', Priority::Normal));  // queue 1
    s.submit(journal.entry('c', Priority::Normal));  // queue 0
    s.submit(journal.entry('d', Priority::Normal));  // queue 1
    // Only the worker named quarn-worker-1 is released; worker 0 stays in its blocker.
    gates.open("quarn-worker-1");
    // Five completions are worker 1's blocker plus the four journal tasks.
    ASSERT_TRUE(wait_until([&] { return completed(s, 5); }));
    // Worker 0 is still held: worker 1 ran its own queue, then stole queue 0 from the back.
    EXPECT_EQ(journal.order(), "dbac");
    for (char c : std::string("abcd"))
        EXPECT_EQ(journal.thread_of(c), "quarn-worker-1") << c;
    // Worker 0 is still inside its blocker, which makes it the one active worker.
    EXPECT_EQ(s.stats().active_workers, 1u);
    gates.open_all();
    ASSERT_TRUE(wait_until([&] { return completed(s, 6); }));
    s.shutdown();
}

TEST(SchedulerFaults, AFaultIsCountedAndTheWorkerLivesOn) {
    TaskScheduler s(1);
    // A thrown exception ends this task only; the next submission proves the single worker
    // survives.
    s.submit(Task::make([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(wait_until([&] { return completed(s, 1); }));
    Stats after = s.stats();
    EXPECT_EQ(after.tasks_failed, 1u);
    // A failed task is counted as completed as well as failed.
    EXPECT_EQ(after.tasks_completed, 1u);
    EXPECT_EQ(after.active_workers, 0u);

    std::atomic<bool> ran{false};
    s.submit(Task::make([&] { ran = true; }));
    ASSERT_TRUE(wait_until([&] { return completed(s, 2); }));
    EXPECT_TRUE(ran);
    after = s.stats();
    EXPECT_EQ(after.tasks_failed, 1u);
    EXPECT_EQ(after.tasks_submitted, 2u);
    s.shutdown();
}

// A global, because the captureless task and its thread_local destructor have no other way to
// report back.
std::atomic<bool> cancelled_thread_ended{false};

TEST(SchedulerFaults, ThreadCancellationUnwindsThroughTheWorker) {
    // The interpreter ends threads that want its lock while it finalizes this way.
    TaskScheduler s(1);
    s.submit(Task::make([] {
        struct AtThreadExit {
            ~AtThreadExit() { cancelled_thread_ended = true; }
        };
        // The thread_local destructor runs only when the worker thread itself ends, so the flag
        // shows pthread_exit ended the thread rather than only the task.
        thread_local AtThreadExit at_exit;
        (void)at_exit;
        pthread_exit(nullptr);
    }));
    ASSERT_TRUE(wait_until([] { return cancelled_thread_ended.load(); }));
    // Thread exit is not reported as a task failure.
    EXPECT_EQ(s.stats().tasks_failed, 0u);
    s.shutdown();
}

TEST(SchedulerStats, IdlePoolReportsZeros) {
    TaskScheduler s(4);
    const Stats st = s.stats();
    EXPECT_EQ(st.tasks_submitted, 0u);
    EXPECT_EQ(st.tasks_completed, 0u);
    EXPECT_EQ(st.tasks_failed, 0u);
    EXPECT_EQ(st.active_workers, 0u);
    EXPECT_EQ(st.queue_depth, 0u);
    EXPECT_EQ(s.pool().workers(), 4u);
    s.shutdown();
}

TEST(SchedulerShutdown, QueuedTasksStillRunAndEveryWorkerEnds) {
    TaskScheduler s(3);
    Gates gates;
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i)
        s.submit(gates.blocker());
    ASSERT_TRUE(gates.wait_started(3));
    const Priority levels[] = {Priority::Low, Priority::Normal, Priority::High, Priority::Critical};
    for (int i = 0; i < 40; ++i)
        s.submit(Task::make([&] { ++ran; }, levels[i % 4]));
    s.shutdown();
    // shutdown returns while the three workers are still held, so it does not wait for them, and
    // live_workers stays at 3.
    s.shutdown();  // a second call changes nothing
    EXPECT_EQ(s.pool().live_workers(), 3u);
    gates.open_all();
    // Once released, the workers drain all 40 queued tasks at every level before ending.
    ASSERT_TRUE(wait_until([&] { return s.pool().live_workers() == 0; }));
    EXPECT_EQ(ran.load(), 40);
    const Stats st = s.stats();
    // 43 is the 40 queued tasks plus the three blockers.
    EXPECT_EQ(st.tasks_completed, 43u);
    EXPECT_EQ(st.queue_depth, 0u);
}

TEST(SchedulerShutdown, IdleWorkersEndAtOnce) {
    TaskScheduler s(4);
    s.shutdown();
    ASSERT_TRUE(wait_until([&] { return s.pool().live_workers() == 0; }));
}

TEST(SchedulerWorkers, ZeroIsRaisedToOneAndNamesCarryTheIndex) {
    // A count of zero is raised to one worker, and worker names end in their index, starting at 0.
    TaskScheduler s(0);
    EXPECT_EQ(s.pool().workers(), 1u);
    Journal journal;
    s.submit(journal.entry('x', Priority::Low));
    ASSERT_TRUE(wait_until([&] { return completed(s, 1); }));
    EXPECT_EQ(journal.thread_of('x'), "quarn-worker-0");
    s.shutdown();
}

TEST(SchedulerWorkers, DefaultCountIsTwicePerHardwareThread) {
    const std::size_t n = available_parallelism();
    // Twice the hardware parallelism, or 8 when available_parallelism reports 0.
    EXPECT_EQ(SchedulerConfig::default_workers(), n == 0 ? 8 : 2 * n);
}

TEST(SchedulerWakeup, EachLoneSubmissionRunsWhileWorkersSleep) {
    TaskScheduler s(4);
    std::atomic<std::uint64_t> ran{0};
    // Between rounds every worker goes back to sleep; a missed wake-up hangs a round.
    for (std::uint64_t round = 1; round <= 2000; ++round) {
        // Each round submits one task and waits for it, so the workers fall idle before the next
        // submission.
        s.submit(Task::make([&] { ran.fetch_add(1); },
                            round % 3 == 0 ? Priority::High : Priority::Normal));
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (ran.load() < round) {
            // ASSERT_LT inside the loop returns from the test at the first round that misses the
            // deadline.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "round " << round;
            std::this_thread::yield();
        }
    }
    s.shutdown();
}

TEST(SchedulerWakeup, ConcurrentSubmittersLoseNoTask) {
    TaskScheduler s(4);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2500;
    std::atomic<int> ran{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The cast assumes the four Priority levels are the values 0 to 3, so each
                // submitter cycles through all of them.
                const auto level = static_cast<Priority>((i + t) % 4);
                s.submit(Task::make([&] { ran.fetch_add(1); }, level));
                // Pauses let the workers drain and fall asleep between bursts.
                if (i % 64 == 0) std::this_thread::sleep_for(50us);
            }
        });
    }
    for (auto& t : submitters)
        t.join();
    // Every submitter is joined before this wait, so the total is final: 4 × 2500 = 10,000.
    ASSERT_TRUE(wait_until([&] { return completed(s, kThreads * kPerThread); }));
    EXPECT_EQ(ran.load(), kThreads * kPerThread);
    const Stats st = s.stats();
    EXPECT_EQ(st.tasks_submitted, static_cast<std::uint64_t>(kThreads * kPerThread));
    EXPECT_EQ(st.queue_depth, 0u);
    EXPECT_EQ(st.tasks_failed, 0u);
    s.shutdown();
    ASSERT_TRUE(wait_until([&] { return s.pool().live_workers() == 0; }));
}

}  // namespace
}  // namespace quarn::scheduler
