#pragma once

// The engine's long waits where configure() does not set them. Each may be set through
// the environment, read once per process, so that tests can see them run out without
// waiting the defaults:
//   QUARN_DRAIN_TIMEOUT     the drain after a stop signal (timeout_drain), unless
//                           timeout_graceful_shutdown gives a graceful one
//   QUARN_START_TIMEOUT     a request's wait for the response start, a WebSocket's for its
//                           accept (timeout_start)
//   QUARN_LIFESPAN_TIMEOUT  the application's time to answer each lifespan event
//                           (timeout_lifespan)
// Values are seconds (fractions allowed), 0 to 1e9.

#include <cstdint>
#include <expected>
#include <string>

namespace quarn::py {

enum class Wait : std::uint8_t { Drain, Start, Lifespan };

// The variable's seconds, or the default when it is unset; what is wrong with its value
// (as a ValueError text) when it is not a number of seconds in range.
const std::expected<double, std::string>& environment_wait(Wait wait) noexcept;

}  // namespace quarn::py
