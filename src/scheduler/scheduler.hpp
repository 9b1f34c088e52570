#pragma once

// A fixed set of named worker threads running Tasks by priority: high and critical through
// one shared heap checked first, normal and low through per-worker queues with stealing.

#include <cstddef>
#include <memory>

#include "scheduler/task.hpp"
#include "scheduler/worker.hpp"

namespace quarn::scheduler {

struct SchedulerConfig {
    // Twice the hardware threads available to the process, or 8 when unknown.
    static std::size_t default_workers() noexcept;
};

class WorkerPool {
public:
    // Starts the detached threads "quarn-worker-{i}". A count of 0 is raised to 1: normal
    // and low tasks need a local queue, and a pool that runs nothing is never wanted.
    // Throws std::runtime_error "Failed to spawn scheduler worker thread: ..." when a
    // thread cannot be started; the ones already started keep running.
    WorkerPool(std::size_t workers, std::shared_ptr<Counters> counters);

    // Never blocks on a running task; the queues are unbounded.
    void submit(Task task);
    // Sets the flag and wakes every worker; does not wait for them.
    void shutdown();

    std::size_t workers() const noexcept { return workers_; }
    // Worker threads that have not ended yet.
    std::size_t live_workers() const noexcept;

private:
    std::shared_ptr<SharedQueue> shared_;
    std::shared_ptr<Counters> counters_;
    std::size_t workers_;
};

class TaskScheduler {
public:
    explicit TaskScheduler(std::size_t workers);

    void submit(Task task) { pool_.submit(std::move(task)); }
    void shutdown() { pool_.shutdown(); }
    // Each count is read on its own: not a consistent snapshot.
    Stats stats() const noexcept;

    const WorkerPool& pool() const noexcept { return pool_; }

private:
    std::shared_ptr<Counters> counters_;
    WorkerPool pool_;
};

}  // namespace quarn::scheduler
