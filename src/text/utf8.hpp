#pragma once

// UTF-8 checks shared by the decoders and the WebSocket session.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quarn::text {

// The length of the well-formed UTF-8 sequence at p (lead byte >= 0x80, at most `left`
// bytes readable), 0 if there is none: no overlong forms, no surrogates, nothing above
// U+10FFFF.
inline std::size_t utf8_sequence(const unsigned char* p, std::size_t left) noexcept {
    const unsigned char c = *p;
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (left < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if ((p[k] & 0xc0) != 0x80) return 0;
    }
    return len;
}

enum class Utf8 { Invalid, Ascii, Other };

// Whether p[0..n) is well-formed UTF-8, and whether it is all ASCII.
inline Utf8 classify_utf8(const unsigned char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    // ASCII eight bytes at a time, the last word overlapping the one before.
    std::uint64_t high = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        high |= w;
    }
    if (i < n && n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p + n - 8, 8);
        high |= w;
    } else {
        for (std::size_t k = i; k < n; ++k)
            high |= p[k];
    }
    if ((high & 0x8080808080808080ULL) == 0) return Utf8::Ascii;
    i = 0;
    while (i < n) {
        // ASCII eight bytes at a time.
        if (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence(p + i, n - i);
        if (len == 0) return Utf8::Invalid;
        i += len;
    }
    return Utf8::Other;
}

// Well-formed UTF-8 throughout.
inline bool valid_utf8(const unsigned char* p, std::size_t n) noexcept {
    return classify_utf8(p, n) != Utf8::Invalid;
}

inline bool valid_utf8(const char* p, std::size_t n) noexcept {
    return valid_utf8(reinterpret_cast<const unsigned char*>(p), n);
}

inline bool valid_utf8(std::string_view s) noexcept {
    return valid_utf8(s.data(), s.size());
}

}  // namespace quarn::text
