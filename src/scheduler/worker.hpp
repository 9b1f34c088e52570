#pragma once

// The state a pool shares with its workers, and the worker loop.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "scheduler/task.hpp"

namespace quarn::scheduler {

// A growable ring: pushes and pops at both ends without reallocating below its capacity.
class TaskDeque {
public:
    explicit TaskDeque(std::size_t capacity) : slots_(capacity) {}

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    void push_front(PriorityTask task);
    void push_back(PriorityTask task);
    std::optional<PriorityTask> pop_front();
    std::optional<PriorityTask> pop_back();

private:
    void grow_if_full();
    std::size_t index(std::size_t offset) const noexcept {
        return (head_ + offset) % slots_.size();
    }

    std::vector<PriorityTask> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

struct LocalQueue {
    std::mutex lock;
    TaskDeque tasks{128};
};

struct SharedQueue {
    explicit SharedQueue(std::size_t workers);

    std::vector<LocalQueue> local_queues;
    std::mutex global_lock;
    std::vector<PriorityTask> global;  // a heap ordered by HeapOrder
    std::condition_variable wakeup;    // used with global_lock
    std::atomic<std::uint64_t> next_seq{0};
    std::atomic<bool> shutdown{false};

    // Tasks queued and not yet taken (transiently −1 while a push and its count race).
    // A worker sleeps only after seeing 0 here under global_lock, with `sleepers` raised,
    // so a submitter that counts its task first either is seen or sees the sleeper.
    std::atomic<std::int64_t> pending{0};
    std::atomic<std::size_t> sleepers{0};
    // Workers whose thread has not ended yet.
    std::atomic<std::size_t> live_workers{0};
};

// Runs until shutdown is set and every queue it can reach is empty.
void worker_loop(std::size_t index, std::shared_ptr<SharedQueue> shared,
                 std::shared_ptr<Counters> counters);

// Wakes the sleeping workers; call after the change they must see is made.
void wake_workers(SharedQueue& shared);

}  // namespace quarn::scheduler
