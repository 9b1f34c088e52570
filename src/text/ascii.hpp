#pragma once

// ASCII case folding: HTTP names, log levels and format names are ASCII, and folding
// them must not depend on the locale.

#include <string>
#include <string_view>

namespace quarn::text {

constexpr char to_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}

inline void lowercase(std::string& s) noexcept {
    for (char& c : s)
        c = to_lower(c);
}

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    }
    return true;
}

}  // namespace quarn::text
