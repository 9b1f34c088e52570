/*
 * Gives each priority the weight that the pool's heap scores by, picks the depth counter for a
 * level, and counts the CPUs in the calling thread's affinity mask.
 */
#include "scheduler/task.hpp"

#include <sched.h>

namespace quarn::scheduler {

// A High task at seq 0 scores 50,000,000, so it still leaves the heap before a Critical task
// submitted at seq 50,000,000 or later.
std::int64_t weight(Priority priority) noexcept {
    switch (priority) {
        case Priority::Low:
            return 0;
        case Priority::Normal:
            return 10'000'000;
        case Priority::High:
            return 50'000'000;
        case Priority::Critical:
            return 100'000'000;
    }
    return 0;
}

std::atomic<std::uint64_t>& Counters::depth(Priority priority) noexcept {
    switch (priority) {
        case Priority::Low:
            return queue_depth_low;
        case Priority::Normal:
            return queue_depth_normal;
        case Priority::High:
        case Priority::Critical:
            break;
    }
    return queue_depth_high;
}

std::size_t available_parallelism() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace quarn::scheduler
