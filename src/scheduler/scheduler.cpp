/*
 * Starts the pool's detached workers and routes submitted tasks. High and critical tasks go into
 * the shared heap under global_lock, and normal and low tasks go into a local deque chosen by
 * submission number. After each push, submit counts the task in pending and wakes workers only if
 * some are asleep. stats() gathers the shared counters.
 */
#include "scheduler/scheduler.hpp"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace quarn::scheduler {
namespace {

// pthread names hold 15 bytes: past worker 99 a shorter prefix keeps the number whole.
std::string thread_name(std::size_t index) {
    std::string name = fmt::format("quarn-worker-{}", index);
    // Index 7 gives "quarn-worker-7". Index 100 would need 16 bytes, so it becomes "qworker-100".
    if (name.size() > 15) name = fmt::format("qworker-{}", index).substr(0, 15);
    return name;
}

}  // namespace

std::size_t SchedulerConfig::default_workers() noexcept {
    const std::size_t n = available_parallelism();
    return n == 0 ? 8 : 2 * n;
}

WorkerPool::WorkerPool(std::size_t workers, std::shared_ptr<Counters> counters)
    : counters_(std::move(counters)), workers_(workers == 0 ? 1 : workers) {
    shared_ = std::make_shared<SharedQueue>(workers_);
    for (std::size_t i = 0; i < workers_; ++i) {
        // The count is raised before the thread starts, so the worker's own decrement when it
        // exits always comes after it. The catch below gives the count back if the thread cannot
        // be started.
        shared_->live_workers.fetch_add(1, std::memory_order_relaxed);
        try {
            // The thread holds its own copies of the shared queue and counter pointers, so it can
            // outlive this pool object.
            std::thread thread([i, shared = shared_, counters = counters_]() mutable {
                pthread_setname_np(pthread_self(), thread_name(i).c_str());
                worker_loop(i, std::move(shared), std::move(counters));
            });
            thread.detach();
        } catch (const std::system_error& e) {
            shared_->live_workers.fetch_sub(1, std::memory_order_relaxed);
            throw std::runtime_error(
                fmt::format("Failed to spawn scheduler worker thread: {}", e.what()));
        }
    }
}

void WorkerPool::submit(Task task) {
    SharedQueue& shared = *shared_;
    // Every priority draws from one sequence. With 4 workers, normal or low tasks numbered 5 and 9
    // both go to queue 1.
    const std::uint64_t seq = shared.next_seq.fetch_add(1, std::memory_order_relaxed);
    const Priority priority = task.priority;
    // The depth is raised before the task becomes visible, so run_task's decrement cannot come
    // first.
    counters_->depth(priority).fetch_add(1, std::memory_order_relaxed);
    PriorityTask entry{std::move(task.func), seq, priority};
    if (priority == Priority::High || priority == Priority::Critical) {
        std::lock_guard guard(shared.global_lock);
        shared.global.push_back(std::move(entry));
        std::push_heap(shared.global.begin(), shared.global.end(), HeapOrder{});
    } else {
        LocalQueue& queue = shared.local_queues[seq % workers_];
        std::lock_guard guard(queue.lock);
        if (priority == Priority::Low) {
            queue.tasks.push_back(std::move(entry));
        } else {
            // The owner pops from the front, so it takes its newest normal task first and its low
            // tasks only after those. Other workers steal from the back, where the low tasks sit.
            queue.tasks.push_front(std::move(entry));
        }
    }
    // Counted after the push, then the sleeper check: see SharedQueue::pending.
    shared.pending.fetch_add(1, std::memory_order_seq_cst);
    if (shared.sleepers.load(std::memory_order_seq_cst) > 0) wake_workers(shared);
    counters_->tasks_submitted.fetch_add(1, std::memory_order_relaxed);
}

void WorkerPool::shutdown() {
    // Workers check this flag under global_lock before each wait, so a worker that is not yet
    // asleep will not start waiting.
    shared_->shutdown.store(true, std::memory_order_seq_cst);
    wake_workers(*shared_);
}

std::size_t WorkerPool::live_workers() const noexcept {
    return shared_->live_workers.load(std::memory_order_acquire);
}

TaskScheduler::TaskScheduler(std::size_t workers)
    : counters_(std::make_shared<Counters>()), pool_(workers, counters_) {}

Stats TaskScheduler::stats() const noexcept {
    Stats s;
    s.tasks_submitted = counters_->tasks_submitted.load(std::memory_order_relaxed);
    s.tasks_completed = counters_->tasks_completed.load(std::memory_order_acquire);
    s.tasks_failed = counters_->tasks_failed.load(std::memory_order_relaxed);
    s.active_workers = counters_->active_workers.load(std::memory_order_relaxed);
    s.queue_depth_high = counters_->queue_depth_high.load(std::memory_order_relaxed);
    s.queue_depth_normal = counters_->queue_depth_normal.load(std::memory_order_relaxed);
    s.queue_depth_low = counters_->queue_depth_low.load(std::memory_order_relaxed);
    // The total is built from the three separate reads, so it agrees with them but not necessarily
    // with the counters as they now stand.
    s.queue_depth = s.queue_depth_high + s.queue_depth_normal + s.queue_depth_low;
    return s;
}

}  // namespace quarn::scheduler
