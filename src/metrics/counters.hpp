#pragma once

#include <atomic>
#include <cstdint>

namespace quarn::metrics {

// Process-wide nanosecond counters; unsigned, so adds wrap modulo 2^64.
extern std::atomic<std::uint64_t> QUARN_EVENT_LOOP_LAG_NS;
extern std::atomic<std::uint64_t> QUARN_DATABASE_WAIT_TIME_NS;
extern std::atomic<std::uint64_t> QUARN_SCHEDULING_LATENCY_NS;
extern std::atomic<std::uint64_t> QUARN_SERIALIZATION_TIME_NS;

inline void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) noexcept {
    counter.fetch_add(amount, std::memory_order_seq_cst);
}

inline std::uint64_t read(const std::atomic<std::uint64_t>& counter) noexcept {
    return counter.load(std::memory_order_seq_cst);
}

}  // namespace quarn::metrics
