/*
 * Implements the process-wide logger. install() claims a one-time flag, builds two spdlog loggers
 * on one stream (one for QUARN_LOG events, one as spdlog's default), and publishes the parsed
 * Filter last with a release store. Readers go through installed_filter()'s acquire load, so a
 * non-null filter means g_style, g_forward and g_logger are already set. emit() offers each event
 * to the forward hook first and otherwise formats it in the installed style; Callsite::resolve()
 * caches a filter threshold per call site once a filter exists.
 */
#include "log/logging.hpp"
#include "text/ascii.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace quarn::log {
namespace {

std::atomic<const Filter*> g_filter{nullptr};
// Claimed before anything is built, so a second install() returns false even while the first is
// still running.
std::atomic<bool> g_claimed{false};
// Set once by install() before g_filter is published, never reset. Deliberately never
// destroyed: detached threads may still log while the process exits.
std::shared_ptr<spdlog::logger>* g_logger = nullptr;
Style g_style = Style::Native;  // set by install() before g_filter is published
Forward g_forward = nullptr;    // likewise

// Strips only spaces and tabs, the whitespace that directives use.
std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

spdlog::level::level_enum to_spdlog(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
        case Level::Off:
            break;
    }
    return spdlog::level::off;
}

// spdlog's %f is microseconds, and the time is taken in UTC, hence the Z.
constexpr const char* kLinePattern = "%Y-%m-%dT%H:%M:%S.%fZ %v";

template <class Sink>
std::shared_ptr<spdlog::logger> make_logger(std::string name) {
    return std::make_shared<spdlog::logger>(std::move(name), std::make_shared<Sink>());
}

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::Off:
            break;
    }
    return "OFF";
}

// Case-insensitive; 'warning' is taken as Python's spelling of warn. Unknown text gives nullopt,
// which Filter::parse skips.
std::optional<Level> parse_level(std::string_view text) noexcept {
    auto eq = [&](std::string_view want) { return text::iequals(text, want); };
    if (eq("trace")) return Level::Trace;
    if (eq("debug")) return Level::Debug;
    if (eq("info")) return Level::Info;
    if (eq("warn") || eq("warning")) return Level::Warn;
    if (eq("error")) return Level::Error;
    if (eq("off")) return Level::Off;
    return std::nullopt;
}

// ' quarn_core=debug, info,x=loud' yields the rule (quarn_core, Debug) and default Info; x=loud is
// dropped silently. A later bare level replaces an earlier one, and repeated targets are all kept
// in order.
Filter Filter::parse(std::string_view directives) {
    Filter f;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        std::string_view item = trim(directives.substr(0, comma));
        directives =
            comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) f.default_ = *level;
            continue;
        }
        auto level = parse_level(trim(item.substr(eq + 1)));
        std::string_view target = trim(item.substr(0, eq));
        if (!level || target.empty()) continue;
        f.rules_.emplace_back(std::string(target), *level);
    }
    return f;
}

// The match is a plain text prefix, so rule 'quarn' also covers 'quarn_core'. With
// 'quarn=warn,quarn_core=debug', target 'quarn_core::io' matches both and the longer gives Debug;
// of equal-length matches the first listed wins.
Level Filter::threshold(std::string_view target) const noexcept {
    const std::pair<std::string, Level>* best = nullptr;
    for (const auto& rule : rules_) {
        if (target.starts_with(rule.first) &&
            (best == nullptr || rule.first.size() > best->first.size())) {
            best = &rule;
        }
    }
    return best ? best->second : default_;
}

bool install(std::string_view directives, Style style, Forward forward) {
    bool expected = false;
    if (!g_claimed.compare_exchange_strong(expected, true)) return false;

    const bool uvicorn = style == Style::Uvicorn;
    auto logger = uvicorn ? make_logger<spdlog::sinks::stderr_sink_mt>("quarn")
                          : make_logger<spdlog::sinks::stdout_sink_mt>("quarn");
    if (uvicorn) {
        logger->set_pattern("%v");
    } else {
        logger->set_pattern(kLinePattern, spdlog::pattern_time_type::utc);
    }
    // Every line reaching this logger has passed the Filter already, and flushing on each level
    // writes each line out at once.
    logger->set_level(spdlog::level::trace);  // our own filter has already decided
    logger->flush_on(spdlog::level::trace);
    const auto* filter = new Filter(Filter::parse(directives));  // published below, never freed

    // Plain spdlog calls (spdlog::warn(...)) go to the same stream, at the default level.
    // A sink of their own: a sink has one line format, and the sinks of one stream share
    // one lock, so lines of the two never interleave.
    auto plain = uvicorn ? make_logger<spdlog::sinks::stderr_sink_mt>("")
                         : make_logger<spdlog::sinks::stdout_sink_mt>("");
    if (uvicorn) {
        plain->set_pattern("%^%l%$: %v");
    } else {
        plain->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
    }
    // Plain spdlog calls carry no target, so they get the directives' default level.
    plain->set_level(to_spdlog(filter->default_level()));
    spdlog::set_default_logger(plain);

    g_style = style;
    g_forward = forward;
    g_logger = new std::shared_ptr<spdlog::logger>(std::move(logger));
    // Published last, so any thread that sees the filter also sees the style, hook and logger set
    // above.
    g_filter.store(filter, std::memory_order_release);
    return true;
}

Style installed_style() noexcept {
    return installed_filter() != nullptr ? g_style : Style::Native;
}

const Filter* installed_filter() noexcept {
    return g_filter.load(std::memory_order_acquire);
}

bool enabled(Level level, std::string_view target) noexcept {
    const Filter* f = installed_filter();
    return f != nullptr && f->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    if (installed_filter() == nullptr) return;
    try {
        fmt::memory_buffer line;
        // The hook receives the message and its key=value fields without a level prefix; when it
        // returns true nothing is printed, otherwise the buffer is rebuilt in the installed style.
        if (g_forward != nullptr) {
            fmt::format_to(std::back_inserter(line), "{}", message);
            for (const Field& field : fields) {
                fmt::format_to(std::back_inserter(line), " {}={}", field.key, field.value);
            }
            if (g_forward(level, target, std::string_view(line.data(), line.size()))) return;
            line.clear();
        }
        if (g_style == Style::Uvicorn) {
            // uvicorn's prefix: the name as Python's logging spells it and a colon, padded to 10.
            const std::string_view name = level == Level::Warn ? "WARNING" : level_name(level);
            // Pads to ten columns: INFO is followed by ':' and five spaces, WARNING by ':' and
            // two.
            fmt::format_to(std::back_inserter(line), "{}:{:{}}{}", name, "", 9 - name.size(),
                           message);
        } else {
            // Native right-aligns the level in five columns, as in ' INFO quarn_core::net:
            // message'.
            fmt::format_to(std::back_inserter(line), "{:>5} {}: {}", level_name(level), target,
                           message);
        }
        for (const Field& field : fields) {
            fmt::format_to(std::back_inserter(line), " {}={}", field.key, field.value);
        }
        (*g_logger)->log(to_spdlog(level), std::string_view(line.data(), line.size()));
    } catch (...) {
        // Logging must never take down the caller.
    }
}

std::uint8_t Callsite::resolve() noexcept {
    const Filter* f = installed_filter();
    // Before install() this returns 6, one above Off, without storing it, so every level is
    // refused and the next call tries again; afterwards the threshold is stored once and later
    // calls skip the filter.
    if (f == nullptr) return static_cast<std::uint8_t>(Level::Off) + 1;  // not cached
    const auto threshold = static_cast<std::uint8_t>(f->threshold(target_));
    threshold_.store(threshold, std::memory_order_relaxed);
    return threshold;
}

}  // namespace quarn::log
