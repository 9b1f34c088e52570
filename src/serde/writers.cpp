#include "serde/writers.hpp"

#include <algorithm>
#include <charconv>

// AddressSanitizer and ThreadSanitizer report any read past an object, even one that
// cannot fault.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARN_CHECKED_READS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUARN_CHECKED_READS 1
#endif
#endif
#ifndef QUARN_CHECKED_READS
#define QUARN_CHECKED_READS 0
#endif

namespace quarn::serde {

namespace {

constexpr std::array<char, 256> kJsonEscapes = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = 'u';
    t['"'] = '"';
    t['\\'] = '\\';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    return t;
}();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void Output::grow(std::size_t n) {
    // Doubling: what is zeroed on the way stays within twice the output.
    const std::size_t want = std::max({len_ + n, cap_ * 2, std::size_t{256}});
    bytes_.resize(want);
    data_ = bytes_.data();
    cap_ = want;
}

void put_json_string(Output& out, std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto* const end = p + s.size();
    // Room for the rest as it is, the closing quote and one vector's slack; an escape
    // asks again for what it adds.
    out.need(s.size() + 2 + 16);
    std::uint8_t* o = out.at();
    *o++ = '"';
    for (;;) {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i slash = _mm_set1_epi8('\\');
        const __m128i control = _mm_set1_epi8(0x1f);
        while (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i special =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
            // All sixteen go out; only those before the first special byte count.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            const int mask = _mm_movemask_epi8(special);
            if (mask == 0) {
                p += 16;
                o += 16;
                continue;
            }
            const int plain = __builtin_ctz(static_cast<unsigned>(mask));
            p += plain;
            o += plain;
            break;
        }
#if !QUARN_CHECKED_READS
        // A short rest in one load too, when sixteen bytes from p stay within its page (a
        // read past the end cannot fault there; the bytes beyond are masked off).
        if (const auto left = end - p;
            left > 0 && left < 16 && (reinterpret_cast<std::uintptr_t>(p) & 4095) <= 4096 - 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i special =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            const int mask = _mm_movemask_epi8(special) | (1 << left);
            const int plain = __builtin_ctz(static_cast<unsigned>(mask));
            p += plain;
            o += plain;
        }
#endif
#endif
        while (p < end && kJsonEscapes[*p] == 0)
            *o++ = *p++;
        if (p == end) break;
        const std::uint8_t c = *p++;
        out.advance(static_cast<std::size_t>(o - out.at()));
        out.need(static_cast<std::size_t>(end - p) + 6 + 1 + 16);
        o = out.at();
        const char esc = kJsonEscapes[c];
        *o++ = '\\';
        if (esc == 'u') {
            const std::uint8_t u[] = {'u', '0', '0', static_cast<std::uint8_t>(kHex[c >> 4]),
                                      static_cast<std::uint8_t>(kHex[c & 15])};
            std::memcpy(o, u, sizeof u);
            o += sizeof u;
        } else {
            *o++ = static_cast<std::uint8_t>(esc);
        }
    }
    *o++ = '"';
    out.advance(static_cast<std::size_t>(o - out.at()));
}

void put_double(Output& out, double d) {
    // Python writes fixed notation exactly for these magnitudes (the shortest digits of a
    // double never round to another double, so the bounds are exact), and std::to_chars's
    // shortest digits in either notation are Python's, exponent spelling included.
    const double a = std::fabs(d);
    const bool fixed = a == 0.0 || (a >= 1e-4 && a < 1e16);
    out.need(32);
    char* first = reinterpret_cast<char*>(out.at());
    char* last = std::to_chars(first, first + 30, d,
                               fixed ? std::chars_format::fixed : std::chars_format::scientific)
                     .ptr;
    if (fixed && std::trunc(d) == d) {  // a whole number: Python adds the fraction
        last[0] = '.';
        last[1] = '0';
        last += 2;
    }
    out.advance(static_cast<std::size_t>(last - first));
}

std::optional<std::uint16_t> exact_half(double d) noexcept {
    const std::uint16_t sign = std::signbit(d) ? 0x8000 : 0;
    const double a = std::fabs(d);
    if (std::isinf(a)) return static_cast<std::uint16_t>(sign | 0x7c00);
    if (a == 0.0) return sign;
    if (!(a <= 65504.0)) return std::nullopt;  // beyond the largest finite half (or NaN)
    int e = 0;
    const double m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    if (e - 1 >= -14) {
        const double sig = std::ldexp(m, 11);  // 11 significant bits
        if (sig != std::floor(sig)) return std::nullopt;
        const auto bits = ((e - 1 + 15) << 10) | (static_cast<int>(sig) - 1024);
        return static_cast<std::uint16_t>(sign | bits);
    }
    const double units = std::ldexp(a, 24);  // subnormal: a multiple of 2^-24
    if (units != std::floor(units)) return std::nullopt;
    return static_cast<std::uint16_t>(sign | static_cast<int>(units));
}

}  // namespace quarn::serde
