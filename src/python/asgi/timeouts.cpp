#include "python/asgi/timeouts.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "core/runtime/limits.hpp"

namespace quarn::py {
namespace {

using namespace std::chrono_literals;

constexpr double kMaxSeconds = 1e9;

struct Settings {
    Timeouts values{core::limits::kDrainTimeout, 30s, 30.0};
    std::string error;
};

// The variable's seconds, or `fallback` when it is unset; a bad value is reported in `error`.
double seconds_from(const char* name, double fallback, std::string& error) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return fallback;
    const std::string_view text(raw);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
        !(value >= 0 && value <= kMaxSeconds)) {
        if (error.empty()) {
            error = std::string(name) +
                    " must be a number of seconds between 0 and 1000000000, got '" +
                    std::string(text) + "'";
        }
        return fallback;
    }
    return value;
}

std::chrono::nanoseconds nanoseconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
}

Settings read_environment() {
    Settings s;
    const auto seconds = [](std::chrono::nanoseconds d) {
        return std::chrono::duration<double>(d).count();
    };
    s.values.drain =
        nanoseconds(seconds_from("QUARN_DRAIN_TIMEOUT", seconds(s.values.drain), s.error));
    s.values.start =
        nanoseconds(seconds_from("QUARN_START_TIMEOUT", seconds(s.values.start), s.error));
    s.values.lifespan_seconds =
        seconds_from("QUARN_LIFESPAN_TIMEOUT", s.values.lifespan_seconds, s.error);
    return s;
}

const Settings& settings() noexcept {
    static const Settings s = read_environment();
    return s;
}

}  // namespace

const Timeouts& timeouts() noexcept {
    return settings().values;
}

const std::string& timeouts_error() noexcept {
    return settings().error;
}

}  // namespace quarn::py
