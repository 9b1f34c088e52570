/*
 * Reads each long wait from its environment variable once per process, keeping either the seconds
 * or the ValueError text that the caller raises.
 */
#include "python/asgi/timeouts.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "core/runtime/limits.hpp"

namespace quarn::py {
namespace {

constexpr double kMaxSeconds = 1e9;

std::expected<double, std::string> seconds_from(const char* name, double fallback) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return fallback;
    const std::string_view text(raw);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Empty text, trailing characters ("1.5s" stops at 's'), or values outside 0 to 1e9 are
    // rejected; NaN fails both comparisons, and "inf" exceeds the limit.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
        !(value >= 0 && value <= kMaxSeconds)) {
        return std::unexpected(std::string(name) +
                               " must be a number of seconds between 0 and 1000000000, got '" +
                               std::string(text) + "'");
    }
    return value;
}

}  // namespace

const std::expected<double, std::string>& environment_wait(Wait wait) noexcept {
    // Built on the first call only, so later changes to the environment are not seen; entries
    // follow the Wait order Drain, Start, Lifespan.
    static const std::array<std::expected<double, std::string>, 3> waits = {
        seconds_from("QUARN_DRAIN_TIMEOUT",
                     std::chrono::duration<double>(core::limits::kDrainTimeout).count()),
        seconds_from("QUARN_START_TIMEOUT", 30.0),
        seconds_from("QUARN_LIFESPAN_TIMEOUT", 30.0),
    };
    return waits[static_cast<std::size_t>(wait)];
}

}  // namespace quarn::py
