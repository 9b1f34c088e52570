/*
 * Runs the worker side of the pool. Each worker takes a task from the shared heap first, then from
 * the front of its own deque, then from the back of the other workers' deques. It runs the task
 * and updates the counters. When it finds nothing, it sleeps on the condition variable under
 * global_lock until pending is positive or shutdown is set. pending is decremented once for each
 * task taken from any queue.
 */
#include "scheduler/worker.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "log/logging.hpp"

namespace quarn::scheduler {
namespace {

// submit counts a task in pending only after pushing it, so a worker may take that task and count
// it here first.
void count_taken(SharedQueue& shared) noexcept {
    shared.pending.fetch_sub(1, std::memory_order_seq_cst);
}

std::optional<PriorityTask> pop_global(SharedQueue& shared) {
    std::lock_guard guard(shared.global_lock);
    if (shared.global.empty()) return std::nullopt;
    std::pop_heap(shared.global.begin(), shared.global.end(), HeapOrder{});
    PriorityTask task = std::move(shared.global.back());
    shared.global.pop_back();
    count_taken(shared);
    return task;
}

std::optional<PriorityTask> pop_local(LocalQueue& queue, bool front) {
    std::lock_guard guard(queue.lock);
    return front ? queue.tasks.pop_front() : queue.tasks.pop_back();
}

// For example, worker 2 of 4 whose heap and own deque are empty tries queues 3, 0 and 1 in that
// order.
std::optional<PriorityTask> find_task(SharedQueue& shared, std::size_t index) {
    if (auto task = pop_global(shared)) return task;
    const std::size_t n = shared.local_queues.size();
    if (auto task = pop_local(shared.local_queues[index], true)) {
        count_taken(shared);
        return task;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (auto task = pop_local(shared.local_queues[(index + k) % n], false)) {
            count_taken(shared);
            return task;
        }
    }
    return std::nullopt;
}

void run_task(PriorityTask task, std::size_t index, Counters& counters) {
    // The depth counter drops when the task starts running, not when it is taken from its queue.
    counters.depth(task.priority).fetch_sub(1, std::memory_order_relaxed);
    counters.active_workers.fetch_add(1, std::memory_order_relaxed);
    std::string fault;
    bool failed = false;
    try {
        task.func();
    } catch (const std::exception& e) {
        failed = true;
        fault = e.what();
    } catch (...) {
        // Only a foreign exception has no exception_ptr; thread cancellation (pthread_exit, which
        // the interpreter uses on threads that want its lock while it finalizes) is one, and must
        // finish unwinding. Catching it as abi::__forced_unwind& would bind a null reference.
        if (!std::current_exception()) throw;
        failed = true;
        fault = "unknown exception";
    }
    // Released before the completion count, so a caller who sees the count can rely on it.
    task.func = nullptr;
    if (failed) {
        QUARN_LOG(log::Level::Error, "quarn_scheduler::worker",
                  fmt::format("Task panic on worker-{}", index), {{"error", fault}});
        counters.tasks_failed.fetch_add(1, std::memory_order_relaxed);
    }
    counters.tasks_completed.fetch_add(1, std::memory_order_release);
    counters.active_workers.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

void TaskDeque::grow_if_full() {
    if (size_ < slots_.size()) return;
    // Elements are moved in queue order into slots 0 onward, which is why head_ is reset. An empty
    // deque first gets 8 slots, then 16, 32 and so on.
    std::vector<PriorityTask> bigger(std::max<std::size_t>(slots_.size() * 2, 8));
    for (std::size_t i = 0; i < size_; ++i)
        bigger[i] = std::move(slots_[index(i)]);
    slots_ = std::move(bigger);
    head_ = 0;
}

void TaskDeque::push_front(PriorityTask task) {
    grow_if_full();
    // Adding the slot count before subtracting 1 keeps the unsigned value from wrapping: head 0 in
    // 8 slots becomes 7. grow_if_full has already made sure there is at least one slot.
    head_ = (head_ + slots_.size() - 1) % slots_.size();
    slots_[head_] = std::move(task);
    ++size_;
}

void TaskDeque::push_back(PriorityTask task) {
    grow_if_full();
    slots_[index(size_)] = std::move(task);
    ++size_;
}

std::optional<PriorityTask> TaskDeque::pop_front() {
    if (size_ == 0) return std::nullopt;
    PriorityTask task = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return task;
}

std::optional<PriorityTask> TaskDeque::pop_back() {
    if (size_ == 0) return std::nullopt;
    PriorityTask task = std::move(slots_[index(size_ - 1)]);
    --size_;
    return task;
}

SharedQueue::SharedQueue(std::size_t workers) : local_queues(workers) {
    // Room for 1024 heap entries is reserved up front, so early pushes under global_lock do not
    // reallocate.
    global.reserve(1024);
}

void wake_workers(SharedQueue& shared) {
    // Taking the lock orders this wake-up after any sleeper's check of `pending`.
    { std::lock_guard guard(shared.global_lock); }
    shared.wakeup.notify_all();
}

void worker_loop(std::size_t index, std::shared_ptr<SharedQueue> shared,
                 std::shared_ptr<Counters> counters) {
    for (;;) {
        if (auto task = find_task(*shared, index)) {
            run_task(std::move(*task), index, *counters);
            continue;
        }
        std::unique_lock guard(shared->global_lock);
        // Sleepers is raised under global_lock before pending is read. Both sides use seq_cst:
        // submit raises pending and then reads sleepers, so either this worker sees the new task
        // or submit sees a sleeper. In the second case wake_workers must take this lock, which is
        // released only inside wait, so the notify cannot come before the wait.
        shared->sleepers.fetch_add(1, std::memory_order_seq_cst);
        bool stop = false;
        // Queued work is checked before shutdown, so workers keep draining tasks after shutdown()
        // and stop only once pending is no longer positive.
        while (shared->pending.load(std::memory_order_seq_cst) <= 0) {
            if (shared->shutdown.load(std::memory_order_seq_cst)) {
                stop = true;
                break;
            }
            shared->wakeup.wait(guard);
        }
        shared->sleepers.fetch_sub(1, std::memory_order_seq_cst);
        if (stop) break;
    }
    QUARN_LOG(log::Level::Debug, "quarn_scheduler::worker",
              fmt::format("Worker {} shutting down", index));
    // Release order lets a live_workers() reader that uses acquire see everything this worker did
    // before it ended.
    shared->live_workers.fetch_sub(1, std::memory_order_release);
}

}  // namespace quarn::scheduler
