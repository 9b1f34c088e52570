#pragma once

// Units of work for the worker pool and the statistics counters the pool keeps.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "queue/priority.hpp"

namespace quarn::scheduler {

using queue::Priority;

// An opaque one-shot callable; the pool knows nothing of what it runs.
struct Task {
    std::move_only_function<void()> func;
    Priority priority = Priority::Normal;

    static Task make(std::move_only_function<void()> func, Priority priority = Priority::Normal) {
        return Task{std::move(func), priority};
    }
};

// A task waiting in the pool, stamped with its submission number.
struct PriorityTask {
    std::move_only_function<void()> func;
    std::uint64_t seq = 0;
    Priority priority = Priority::Normal;
};

std::int64_t weight(Priority priority) noexcept;

// weight − seq: a waiting task slowly gains on later ones of a higher level.
inline std::int64_t score(const PriorityTask& task) noexcept {
    return weight(task.priority) - static_cast<std::int64_t>(task.seq);
}

// "Less" for a max-heap: the greater score leaves first, then the smaller seq.
struct HeapOrder {
    bool operator()(const PriorityTask& a, const PriorityTask& b) const noexcept {
        const std::int64_t sa = score(a);
        const std::int64_t sb = score(b);
        return sa != sb ? sa < sb : a.seq > b.seq;
    }
};

// Shared by the scheduler, the pool and every worker; each count is updated on its own.
struct Counters {
    std::atomic<std::uint64_t> tasks_submitted{0};
    std::atomic<std::uint64_t> tasks_completed{0};
    std::atomic<std::uint64_t> tasks_failed{0};
    std::atomic<std::uint64_t> active_workers{0};
    std::atomic<std::uint64_t> queue_depth_high{0};
    std::atomic<std::uint64_t> queue_depth_normal{0};
    std::atomic<std::uint64_t> queue_depth_low{0};

    // The depth counter of a level: critical shares the high one.
    std::atomic<std::uint64_t>& depth(Priority priority) noexcept;
};

struct Stats {
    std::uint64_t tasks_submitted = 0;
    std::uint64_t tasks_completed = 0;
    std::uint64_t tasks_failed = 0;
    std::uint64_t active_workers = 0;
    std::uint64_t queue_depth = 0;  // the sum of the three below
    std::uint64_t queue_depth_high = 0;
    std::uint64_t queue_depth_normal = 0;
    std::uint64_t queue_depth_low = 0;
};

// Hardware threads this process may run on (its CPU affinity), or 0 when unknown.
std::size_t available_parallelism() noexcept;

}  // namespace quarn::scheduler
