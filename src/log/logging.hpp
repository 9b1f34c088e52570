#pragma once

// Structured logging shared by every component. Events carry a target (the module path of
// the emitting code), a level, a message and key=value fields. Nothing is printed until
// install() succeeds; filtered-out events cost one relaxed load at a QUARN_LOG call site.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quarn::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// The binding logs under "_quarn_engine::...", the components under their library names.
inline constexpr std::string_view kDefaultDirectives =
    "quarn_core=warn,quarn_router=warn,_quarn_engine=warn,error";
inline constexpr std::string_view kDebugDirectives =
    "quarn_core=debug,quarn_router=debug,_quarn_engine=debug,info";

std::string_view level_name(Level level) noexcept;
std::optional<Level> parse_level(std::string_view text) noexcept;

// Comma-separated "target=level" rules plus a bare default level. The longest rule whose
// target is a prefix of the event's target decides; otherwise the default does.
class Filter {
public:
    static Filter parse(std::string_view directives);

    // The least severe level let through for `target` (Off: nothing).
    Level threshold(std::string_view target) const noexcept;
    bool enabled(Level level, std::string_view target) const noexcept {
        return level != Level::Off && level >= threshold(target);
    }
    Level default_level() const noexcept { return default_; }

private:
    std::vector<std::pair<std::string, Level>> rules_;
    Level default_ = Level::Error;
};

// How lines look. Native: a UTC time, the level, the target and the message, on standard
// output. Uvicorn: "LEVEL:    message" on standard error, as uvicorn's are, so that an
// operator reads one format from one stream.
enum class Style : std::uint8_t { Native, Uvicorn };

// Takes an event elsewhere (the runner's Python logging): the message with its fields;
// false leaves it to be printed in the installed style.
using Forward = bool (*)(Level level, std::string_view target, std::string_view message) noexcept;

// Installs the process-wide subscriber with the given directives; with `forward`, events
// go to it first. Only the first call in the process succeeds; later calls change nothing
// and return false.
bool install(std::string_view directives, Style style = Style::Native, Forward forward = nullptr);

// The installed style (Native before install()).
Style installed_style() noexcept;

// The installed filter, or null before install().
const Filter* installed_filter() noexcept;

bool enabled(Level level, std::string_view target) noexcept;

struct Field {
    std::string_view key;
    std::string_view value;
};

// Writes one line unconditionally (callers check the filter first; QUARN_LOG does).
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Per-call-site cache of the filter decision: the filter never changes once installed.
class Callsite {
public:
    constexpr explicit Callsite(std::string_view target) noexcept : target_(target) {}

    bool enabled(Level level) noexcept {
        auto threshold = threshold_.load(std::memory_order_relaxed);
        if (threshold == kUnresolved) [[unlikely]]
            threshold = resolve();
        return static_cast<std::uint8_t>(level) >= threshold;
    }
    std::string_view target() const noexcept { return target_; }

private:
    static constexpr std::uint8_t kUnresolved = 0xff;
    std::uint8_t resolve() noexcept;

    std::string_view target_;
    std::atomic<std::uint8_t> threshold_{kUnresolved};
};

}  // namespace quarn::log

// QUARN_LOG(level, "target", message [, {{"key", value}, ...}])
// Arguments after the target are evaluated only when the event passes the filter.
#define QUARN_LOG(level, target_text, ...)                                    \
    do {                                                                      \
        static ::quarn::log::Callsite quarn_log_site_{target_text};           \
        if (quarn_log_site_.enabled(level))                                   \
            ::quarn::log::emit(level, quarn_log_site_.target(), __VA_ARGS__); \
    } while (0)
