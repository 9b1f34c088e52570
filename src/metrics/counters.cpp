/*
 * Defines the zero-initialized process-wide atomic totals, one per Total.
 */
#include "metrics/counters.hpp"

namespace quarn::metrics {

std::array<std::atomic<std::uint64_t>, kTotals> g_totals{};

}  // namespace quarn::metrics
