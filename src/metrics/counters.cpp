#include "metrics/counters.hpp"

namespace quarn::metrics {

std::atomic<std::uint64_t> QUARN_EVENT_LOOP_LAG_NS{0};
std::atomic<std::uint64_t> QUARN_DATABASE_WAIT_TIME_NS{0};
std::atomic<std::uint64_t> QUARN_SCHEDULING_LATENCY_NS{0};
std::atomic<std::uint64_t> QUARN_SERIALIZATION_TIME_NS{0};

}  // namespace quarn::metrics
