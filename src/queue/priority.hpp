#pragma once

// Priority levels shared by the job queue and the task scheduler: one byte, higher first.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarn::queue {

enum class Priority : std::uint8_t { Low = 0, Normal = 1, High = 2, Critical = 3 };

// "low", "normal", "high" or "critical", compared case-insensitively; any other text gives
// "Invalid priority '<text as given>'. Use: low, normal, high, critical".
std::expected<Priority, std::string> parse_priority(std::string_view text);

}  // namespace quarn::queue
