#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace quarn::http {

// The index addresses the route tree's per-method table, so the values are fixed.
enum class Method : std::uint8_t {
    Get = 0,
    Post = 1,
    Put = 2,
    Delete = 3,
    Patch = 4,
    Head = 5,
    Options = 6,
    Trace = 7,
    Connect = 8,
};

inline constexpr std::size_t kMethodCount = 9;

constexpr std::size_t index(Method m) noexcept {
    return static_cast<std::size_t>(m);
}

// Upper-case display name ("GET" ... "CONNECT").
std::string_view name(Method m) noexcept;

// Exact match against the nine upper-case names.
std::optional<Method> method_from_name(std::string_view upper) noexcept;

// Accepts any letter case. The error is the message of the ValueError Python sees.
std::expected<Method, std::string> parse_method(std::string_view text);

std::ostream& operator<<(std::ostream& os, Method m);

}  // namespace quarn::http
