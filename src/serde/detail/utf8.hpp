/*
 * Checks well-formedness one sequence at a time: the lead byte fixes the sequence length and the
 * allowed range of its second byte.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn::serde::detail {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(const unsigned char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xbf;
        // 0xc0 and 0xc1 could only start overlong two-byte forms.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            // After 0xe0, a second byte below 0xa0 is overlong; after 0xed, one above 0x9f would
            // encode a surrogate.
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            // After 0xf0, a second byte below 0x90 is overlong; after 0xf4, one above 0x8f exceeds
            // U+10FFFF.
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is invalid.
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

inline bool valid_utf8(const char* p, std::size_t n) noexcept {
    return valid_utf8(reinterpret_cast<const unsigned char*>(p), n);
}

}  // namespace quarn::serde::detail
