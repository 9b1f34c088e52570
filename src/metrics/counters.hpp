#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "metrics/recorder.hpp"

namespace quarn::metrics {

// The engine's process-wide nanosecond totals; unsigned, so adds wrap modulo 2^64.
enum class Total : std::size_t { EventLoopLag, DatabaseWait, SchedulingLatency, Serialization };
inline constexpr std::size_t kTotals = 4;

extern std::array<std::atomic<std::uint64_t>, kTotals> g_totals;

// Adds to the process's total and, with a metrics segment, to this process's cell of it,
// so that a scrape sums every process's.
inline void add(Total which, std::uint64_t amount) noexcept {
    const auto i = static_cast<std::size_t>(which);
    g_totals[i].fetch_add(amount, std::memory_order_seq_cst);
    if (Recorder* recorder = Recorder::active()) recorder->add_total(i, amount);
}

inline std::uint64_t read(Total which) noexcept {
    return g_totals[static_cast<std::size_t>(which)].load(std::memory_order_seq_cst);
}

}  // namespace quarn::metrics
