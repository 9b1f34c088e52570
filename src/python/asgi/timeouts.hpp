#pragma once

// The engine's long waits. Each may be set through the environment, read once per process,
// so that tests can see them run out without waiting the defaults:
//   QUARN_DRAIN_TIMEOUT     the drain after a stop signal, unless set_graceful_shutdown gave one
//   QUARN_START_TIMEOUT     a request's wait for the response start (a WebSocket's for its accept)
//   QUARN_LIFESPAN_TIMEOUT  the application's time to answer each lifespan event
// Values are seconds (fractions allowed), 0 to 1e9.

#include <chrono>
#include <string>

namespace quarn::py {

struct Timeouts {
    std::chrono::nanoseconds drain;
    std::chrono::nanoseconds start;
    double lifespan_seconds;
};

// The defaults, with a variable's value in place of its default where it is valid.
const Timeouts& timeouts() noexcept;
// Empty, or what is wrong with a variable (as a ValueError text).
const std::string& timeouts_error() noexcept;

}  // namespace quarn::py
