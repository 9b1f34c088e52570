#include "http/method.hpp"

namespace quarn::http {
namespace {

constexpr std::array<std::string_view, kMethodCount> kNames = {
    "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "TRACE", "CONNECT",
};

char ascii_upper(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

}  // namespace

std::string_view name(Method m) noexcept {
    return kNames[index(m)];
}

std::optional<Method> method_from_name(std::string_view upper) noexcept {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == upper) return static_cast<Method>(i);
    }
    return std::nullopt;
}

std::expected<Method, std::string> parse_method(std::string_view text) {
    // Full Unicode upper-casing maps exactly two non-ASCII letters into ASCII:
    // U+017F (long s) to 'S' and U+0131 (dotless i) to 'I'. Everything else
    // outside ASCII cannot turn into a method name.
    std::string upper;
    upper.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\xC5' && i + 1 < text.size() && text[i + 1] == '\xBF') {
            upper.push_back('S');
            ++i;
        } else if (c == '\xC4' && i + 1 < text.size() && text[i + 1] == '\xB1') {
            upper.push_back('I');
            ++i;
        } else {
            upper.push_back(ascii_upper(c));
        }
    }
    if (auto m = method_from_name(upper)) return *m;
    return std::unexpected("Unsupported HTTP method: " + std::string(text));
}

std::ostream& operator<<(std::ostream& os, Method m) {
    return os << name(m);
}

}  // namespace quarn::http
