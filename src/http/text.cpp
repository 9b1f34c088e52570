/*
 * Text helpers for header handling: trimming optional whitespace, walking comma lists, finding
 * tokens, parsing content-length, a per-thread cached HTTP date, and checking header names and
 * values.
 */
#include "http/text.hpp"

#include <array>
#include <charconv>
#include <ctime>

namespace quarn::http {
namespace {

// RFC 9110 token characters.
constexpr std::array<bool, 256> make_tchar_table() {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
        t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr auto kTchar = make_tchar_table();

}  // namespace

std::string_view trim_ows(std::string_view text) noexcept {
    // Only space and tab count as optional whitespace.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Takes the first item and consumes it along with its comma. For "a, b" it returns "a" and leaves
// " b". The last item empties `list`, and empty items such as those in ",," come back as "".
std::string_view next_item(std::string_view& list) noexcept {
    const auto comma = list.find(',');
    const std::string_view item = trim_ows(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    return item;
}

bool has_token(std::string_view list, std::string_view token) noexcept {
    while (!list.empty()) {
        if (iequals(next_item(list), token)) return true;
    }
    return false;
}

// Accepts plain decimal digits only. A sign, surrounding whitespace, trailing bytes such as "12x",
// an empty string and values above the uint64 range all give nullopt.
std::optional<std::uint64_t> parse_length(std::string_view text) noexcept {
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// Formats at most once a second per thread. The returned view points into that thread's buffer,
// which is rewritten on the first call in a later second. The formatted text is 29 characters,
// which fits the 40-byte buffer.
std::string_view http_date() {
    thread_local std::time_t cached_second = 0;
    thread_local char text[40];
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached_second = now;
    }
    return {text, length};
}

bool is_valid_header_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!kTchar[c]) return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view value) noexcept {
    // Visible ASCII, obs-text, space and tab; any other control byte could split the message.
    for (unsigned char c : value) {
        // Rejects control bytes except tab, and rejects DEL. Bytes of 0x80 and above are allowed.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

}  // namespace quarn::http
