#include "queue/priority.hpp"

#include <array>
#include <utility>

namespace quarn::queue {
namespace {

bool equals_ignoring_case(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

constexpr std::array<std::pair<std::string_view, Priority>, 4> kNames{{
    {"low", Priority::Low},
    {"normal", Priority::Normal},
    {"high", Priority::High},
    {"critical", Priority::Critical},
}};

}  // namespace

std::expected<Priority, std::string> parse_priority(std::string_view text) {
    for (const auto& [name, level] : kNames) {
        if (equals_ignoring_case(text, name)) return level;
    }
    std::string message = "Invalid priority '";
    message += text;
    message += "'. Use: low, normal, high, critical";
    return std::unexpected(std::move(message));
}

}  // namespace quarn::queue
