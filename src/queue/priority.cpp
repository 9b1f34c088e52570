/*
 * Parses a priority name by a case-insensitive search of a fixed four-entry table of names and
 * levels. Any text that matches no entry comes back as an error message that quotes it as given.
 */
#include "queue/priority.hpp"

#include <array>
#include <utility>

#include "text/ascii.hpp"

namespace quarn::queue {
namespace {

constexpr std::array<std::pair<std::string_view, Priority>, 4> kNames{{
    {"low", Priority::Low},
    {"normal", Priority::Normal},
    {"high", Priority::High},
    {"critical", Priority::Critical},
}};

}  // namespace

std::expected<Priority, std::string> parse_priority(std::string_view text) {
    for (const auto& [name, level] : kNames) {
        if (text::iequals(text, name)) return level;
    }
    std::string message = "Invalid priority '";
    message += text;
    message += "'. Use: low, normal, high, critical";
    return std::unexpected(std::move(message));
}

}  // namespace quarn::queue
