/*
 * Turns JSON, MessagePack, CBOR or protobuf Value bytes into calls on a sink, each decoder
 * deriving from Decoder, which holds the input range, the read position p_ and the first error.
 * JsonParser recurses once per nested container and reads the open depth from the sink.
 * MsgpackDecoder and CborDecoder read one item per call until the sink reports done(), closing
 * containers through stacks of owed item counts. ProtobufDecoder first merges the whole message
 * into a vector of index-linked nodes and then replays it to the sink. decode_into picks the
 * decoder for a WireFormat.
 */
#pragma once

// The decoders, as templates over the sink: a final sink class has its calls inlined into
// the parsing loops. decode() instantiates them for ValueSink.

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "serde/decode.hpp"

#include "text/utf8.hpp"

namespace quarn::serde::detail {

template <class Sink>
bool real_or_null(Sink& sink, double d) {
    // This is used wherever a decoded double may be NaN or infinite, so the sink never receives
    // one through real().
    return std::isfinite(d) ? sink.real(d) : sink.null();
}

// ---------------------------------------------------------------------------------------
// JSON

inline constexpr std::size_t kJsonMaxDepth = 127;

// For a well-formed JSON number whose value a double cannot hold: whether it is too
// large (rather than too close to zero). Compares the decimal exponent of its first
// significant digit with 0; the value is far from 1 either way.
inline bool too_large(std::string_view number) {
    // The mantissa is everything before e or E; a leading minus is passed over because only
    // digits, the point and the exponent are looked at.
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // If it has only zeros, the value is 0, which never overflows.
    if (first == std::string_view::npos) return false;
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
            digits.remove_prefix(1);
        // The exponent is clamped at 10^9 so that a long digit run cannot overflow long long; any
        // such value is far outside double range anyway.
        for (char c : digits)
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (negative) exponent = -exponent;
    }
    // For "1e400" the first digit has position 1 and the exponent is 400, sum 401 > 0: too large.
    // For "0.000001e-400" the first nonzero digit is sixth after the point, position −5, sum −405:
    // too small.
    const long long position = first < point ? static_cast<long long>(point - first)
                                             : -static_cast<long long>(first - point - 1);
    return position + exponent > 0;
}

// Up to here another digit keeps a significand within 64 bits.
inline constexpr std::uint64_t kExactSignificand = 1'000'000'000'000'000'000ULL;

// Each entry is an exact double (10^22 is the largest power of ten that is one), so one multiply
// or divide rounds only once.
inline constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// These are JSON's four whitespace bytes; form feed, vertical tab and non-ASCII spaces are not
// whitespace here.
inline bool json_space(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool is_digit(std::uint8_t c) {
    return c >= '0' && c <= '9';
}

inline int hex_digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The first byte from p that ends a plain run of string text: '"', '\\', a control
// character or a byte >= 0x80. Eight bytes at a time.
inline const std::uint8_t* plain_run_end(const std::uint8_t* p, const std::uint8_t* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        // quote and slash become zero exactly in the bytes equal to '"' or '\\', which the
        // zero-byte test below then flags.
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t slash = w ^ (kOnes * '\\');
        // Sets the high bit of each byte that is zero (quote, slash), below 0x20, or
        // >= 0x80; bytes above the first such one may be flagged wrongly, never below.
        const std::uint64_t flags =
            ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20) | w;
        // The lowest flagged byte is exact.
        if ((flags & kHigh) != 0) return p + std::countr_zero(flags & kHigh) / 8;
        p += 8;
    }
    // The last zero to seven bytes are checked one at a time, with the same rules.
    while (p < end && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x80)
        ++p;
    return p;
}

template <class T>
T from_big_endian(T v) noexcept {
    // The value is loaded in native order and byte-swapped only on a little-endian machine.
    if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
    return v;
}

// The big-endian unsigned integer of `width` (1, 2, 4 or 8) bytes at p. Whole loads: a
// byte loop here costs more than the rest of a number.
inline std::uint64_t load_be(const std::uint8_t* p, int width) noexcept {
    // Callers check that width bytes remain; any width other than 1, 2 or 4 reads eight.
    switch (width) {
        case 1:
            return *p;
        case 2: {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            return from_big_endian(v);
        }
        case 4: {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            return from_big_endian(v);
        }
        default: {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            return from_big_endian(v);
        }
    }
}

// What the byte-level decoders share: the input, the sink, and the first error with its
// place.
template <class Sink>
class Decoder {
protected:
    // error_ starts as the format's generic message at offset 0, which run() reports if a false
    // comes back without fail having been called.
    Decoder(std::span<const std::uint8_t> bytes, Sink& sink, std::string_view what)
        : begin_(bytes.data()),
          p_(bytes.data()),
          end_(bytes.data() + bytes.size()),
          sink_(sink),
          error_{what, 0} {}

    // The decoders stop at the first false, so the stored error is the one where reading stopped.
    bool fail(std::string_view what, const std::uint8_t* at) {
        error_ = DecodeError{what, static_cast<std::size_t>(at - begin_)};
        return false;
    }
    // The sink said no: its reason, when it gives one.
    bool refused(const std::uint8_t* at) {
        const char* why = sink_.refusal();
        return fail(why != nullptr ? why : "value refused", at);
    }

    const std::uint8_t* begin_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    Sink& sink_;
    DecodeError error_;
};

// Strict JSON, read by recursive descent (depth is bounded by kJsonMaxDepth).
template <class Sink>
class JsonParser : Decoder<Sink> {
    using Base = Decoder<Sink>;
    using Base::begin_;
    using Base::end_;
    using Base::error_;
    using Base::fail;
    using Base::p_;
    using Base::refused;
    using Base::sink_;

public:
    JsonParser(std::span<const std::uint8_t> bytes, Sink& sink)
        : Base(bytes, sink, "invalid JSON") {}

    // value() reads exactly one value; only whitespace may follow, and the error offset is the
    // first other byte: "[1] x" fails at offset 4.
    std::expected<void, DecodeError> run() {
        if (!value()) return std::unexpected(error_);
        for (; p_ < end_; ++p_) {
            if (!json_space(*p_))
                return std::unexpected(DecodeError{"trailing characters", offset()});
        }
        return {};
    }

private:
    std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

    bool fail(std::string_view what) { return fail(what, p_); }

    void skip_space() {
        while (p_ < end_ && json_space(*p_))
            ++p_;
    }

    // Reads any value and leaves p_ just after it; containers recurse through object() and
    // array().
    bool value() {
        skip_space();
        if (p_ == end_) return fail("expected value");
        switch (*p_) {
            case '{':
                return object();
            case '[':
                return array();
            case '"':
                return string();
            case 't':
                // A literal is matched byte by byte and what follows is left to the caller, so
                // "truex" fails as trailing characters or a missing separator.
                return literal("true") && (sink_.boolean(true) || refused(p_));
            case 'f':
                return literal("false") && (sink_.boolean(false) || refused(p_));
            case 'n':
                return literal("null") && (sink_.null() || refused(p_));
            default:
                if (*p_ == '-' || is_digit(*p_)) return number();
                return fail("expected value");
        }
    }

    bool literal(std::string_view word) {
        for (char c : word) {
            if (p_ == end_ || *p_ != static_cast<std::uint8_t>(c)) return fail("expected value");
            ++p_;
        }
        return true;
    }

    bool open(bool is_object) {
        // The sink counts containers begun and not ended, so at most kJsonMaxDepth are open and
        // the recursion stays bounded; `at` keeps the bracket's place for a refusal.
        if (sink_.depth() >= kJsonMaxDepth) return fail("recursion limit exceeded");
        const std::uint8_t* at = p_++;
        return (is_object ? sink_.begin_object() : sink_.begin_array()) || refused(at);
    }

    bool object() {
        if (!open(true)) return false;
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            // A refusal of end() is reported just past the closing brace.
            return sink_.end() || refused(p_);
        }
        for (;;) {
            // A key must be a string, so "{"a":1,}" fails here after the comma; the key reaches
            // the sink as text, before its value.
            if (p_ == end_ || *p_ != '"') return fail("expected string key");
            if (!string()) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return fail("expected ':'");
            ++p_;
            if (!value()) return false;
            skip_space();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                skip_space();
                continue;
            }
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                return sink_.end() || refused(p_);
            }
            return fail("expected ',' or '}'");
        }
    }

    bool array() {
        if (!open(false)) return false;
        skip_space();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return sink_.end() || refused(p_);
        }
        for (;;) {
            // value() skips leading space itself, so "[1, ]" fails there with "expected value".
            if (!value()) return false;
            skip_space();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                return sink_.end() || refused(p_);
            }
            return fail("expected ',' or ']'");
        }
    }

    // p_ at the opening quote. Text without escapes goes to the sink straight from the input.
    bool string() {
        // start is the first content byte; while no escape appears, the text handed on is a view
        // of the input from start to the closing quote.
        const std::uint8_t* start = ++p_;
        bool ascii = true;
        for (;;) {
            p_ = plain_run_end(p_, end_);
            // A NUL byte is treated like the end of the input.
            if (p_ == end_ || *p_ == 0) return fail("unterminated string");
            if (*p_ == '"') {
                const std::string_view text(reinterpret_cast<const char*>(start),
                                            static_cast<std::size_t>(p_ - start));
                ++p_;
                return (ascii ? sink_.ascii_text(text) : sink_.text(text)) || refused(p_);
            }
            if (*p_ == '\\') {
                // Everything before the first backslash is copied into scratch_ once; the rest is
                // decoded there without scanning the earlier run again.
                scratch_.assign(reinterpret_cast<const char*>(start),
                                static_cast<std::size_t>(p_ - start));
                return escaped_string();
            }
            if (*p_ < 0x20) return fail("invalid escape or control character in string");
            // A byte >= 0x80 must begin a complete, well-formed UTF-8 sequence; its length moves
            // p_ past it and marks the string as not ASCII.
            const std::size_t len = text::utf8_sequence(p_, static_cast<std::size_t>(end_ - p_));
            if (len == 0) return fail("invalid UTF-8");
            p_ += len;
            ascii = false;
        }
    }

    // The rest of a string with escapes, decoded into scratch_.
    bool escaped_string() {
        for (;;) {
            const std::uint8_t* run = p_;
            p_ = plain_run_end(p_, end_);
            scratch_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
            if (p_ == end_ || *p_ == 0) return fail("unterminated string");
            if (*p_ == '"') {
                ++p_;
                // ascii_text is not used here even for ASCII results, and the view points into
                // scratch_, so its contents last only until the next escaped string.
                return sink_.text(scratch_) || refused(p_);
            }
            if (*p_ == '\\') {
                if (!escape()) return false;
                continue;
            }
            if (*p_ < 0x20) return fail("invalid escape or control character in string");
            const std::size_t len = text::utf8_sequence(p_, static_cast<std::size_t>(end_ - p_));
            if (len == 0) return fail("invalid UTF-8");
            scratch_.append(reinterpret_cast<const char*>(p_), len);
            p_ += len;
        }
    }

    // Four hex digits after "\u" at `at`; -1 if they are not.
    long hex4(const std::uint8_t* at) const {
        if (end_ - at < 6) return -1;
        long v = 0;
        for (int i = 2; i < 6; ++i) {
            const int d = hex_digit(at[i]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }

    bool escape() {
        const std::uint8_t* at = p_;  // the backslash
        if (end_ - p_ < 2) {
            ++p_;
            return fail("unterminated string");
        }
        char plain = 0;
        switch (p_[1]) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u':
                break;
            default:
                return fail("invalid escape or control character in string", at);
        }
        if (plain != 0) {
            scratch_.push_back(plain);
            p_ += 2;
            return true;
        }
        long cp = hex4(at);
        if (cp < 0) return fail("invalid \\u escape", at);
        p_ += 6;
        // A low surrogate that comes first has nothing to pair with.
        if (cp >= 0xdc00 && cp <= 0xdfff) return fail("unpaired surrogate in \\u escape", at);
        if (cp >= 0xd800 && cp <= 0xdbff) {
            const long low = (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') ? hex4(p_) : -2;
            if (low == -1) return fail("invalid \\u escape", at);
            if (low < 0xdc00 || low > 0xdfff) return fail("unpaired surrogate in \\u escape", at);
            p_ += 6;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        append_utf8(static_cast<std::uint32_t>(cp));
        return true;
    }

    void append_utf8(std::uint32_t cp) {
        // Encodes by range into one to four bytes; for example 0xE9 gives 0xC3 0xA9.
        if (cp < 0x80) {
            scratch_.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            scratch_.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            scratch_.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            scratch_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            scratch_.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            scratch_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            scratch_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }

    bool number() {
        const std::uint8_t* start = p_;
        const std::uint8_t* p = p_;  // a local: the loops keep it in a register
        const bool minus = *p == '-';
        if (minus) ++p;
        if (p == end_ || !is_digit(*p)) {
            p_ = p;
            return fail("expected value");
        }
        std::uint64_t magnitude = 0;
        bool overflow = false;
        // A leading 0 takes no more integer digits, so in "01" the 1 is rejected by whatever reads
        // next.
        if (*p == '0') {
            ++p;
        } else {
            // Nineteen digits always fit in 64 bits; only a twentieth needs a check.
            const std::uint8_t* safe = end_ - p > 19 ? p + 19 : end_;
            while (p < safe && is_digit(*p))
                magnitude = magnitude * 10 + (*p++ - '0');
            while (p < end_ && is_digit(*p)) {
                const unsigned d = *p++ - '0';
                // The test is exact: magnitude * 10 + d fits just when magnitude <= (UINT64_MAX −
                // d) / 10. After an overflow, magnitude is no longer used as a value.
                overflow = overflow || magnitude > (UINT64_MAX - d) / 10;
                magnitude = magnitude * 10 + d;
            }
        }
        bool integral = true;
        // The digits as an integer and a power of ten, while they fit (`exact`).
        std::uint64_t significand = magnitude;
        bool exact = !overflow;
        long long power = 0;
        if (p < end_ && *p == '.') {
            integral = false;
            ++p;
            if (p == end_ || !is_digit(*p)) {
                p_ = p;
                return fail("expected digit after '.'");
            }
            for (; p < end_ && is_digit(*p); ++p) {
                // Digits past this bound only clear exact, leaving the value to from_chars; power
                // counts only the digits kept.
                if (significand < kExactSignificand) {
                    significand = significand * 10 + (*p - '0');
                    --power;
                } else {
                    exact = false;
                }
            }
        }
        if (p < end_ && (*p == 'e' || *p == 'E')) {
            integral = false;
            ++p;
            const bool down = p < end_ && *p == '-';
            if (p < end_ && (*p == '+' || *p == '-')) ++p;
            if (p == end_ || !is_digit(*p)) {
                p_ = p;
                return fail("expected digit in exponent");
            }
            long long e = 0;
            for (; p < end_ && is_digit(*p); ++p)
                e = std::min(e * 10 + (*p - '0'), 1'000'000LL);
            power += down ? -e : e;
        }
        p_ = p;
        // Only plain integers that fit go to integer() or negative(); "1e2" and "1.0" arrive as
        // doubles.
        if (integral && !overflow) {
            if (!minus) return sink_.integer(magnitude) || refused(p_);
            if (magnitude == 0) return sink_.integer(0) || refused(p_);  // -0 is 0
            // The range reaches −2^63: for "-9223372036854775808", 0 − magnitude wraps to 2^63,
            // which converts to INT64_MIN. Anything lower goes on to the double path.
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                const auto n = static_cast<std::int64_t>(0 - magnitude);
                return sink_.negative(n) || refused(p_);
            }
        }
        // Both exact as doubles, so the one correctly rounded operation gives the nearest
        // double, as a full conversion would.
        if (exact && significand <= (1ULL << 53) && power >= -22 && power <= 22) {
            // "1.25" gives significand 125 and power −2, so 125 / 100 = 1.25; "-12e3" gives 12 ×
            // 1000 and then the sign.
            double d = static_cast<double>(significand);
            d = power < 0 ? d / kPowersOfTen[-power] : d * kPowersOfTen[power];
            return sink_.real(minus ? -d : d) || refused(p_);
        }
        // A fraction, an exponent, or an integer beyond 64 bits: a double.
        const char* first = reinterpret_cast<const char*>(start);
        const char* last = reinterpret_cast<const char*>(p_);
        double d = 0;
        // The whole lexeme, sign included, is already known to be valid syntax, so only range can
        // go wrong; "18446744073709551616" (2^64) becomes 1.8446744073709552e19.
        const auto r = std::from_chars(first, last, d);
        if (r.ec == std::errc::result_out_of_range &&
            !too_large(std::string_view(first, static_cast<std::size_t>(last - first)))) {
            // Underflow becomes a zero with the number's sign; only a value too large to hold
            // fails.
            d = minus ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != last) {
            return fail("number out of range", start);
        }
        return real_or_null(sink_, d) || refused(p_);
    }

    // This holds the decoded text of the current escaped string.
    std::string scratch_;
};

template <class Sink>
std::expected<void, DecodeError> decode_json(std::span<const std::uint8_t> bytes, Sink& sink) {
    return JsonParser<Sink>(bytes, sink).run();
}

// ---------------------------------------------------------------------------------------
// MessagePack

inline constexpr std::size_t kMsgpackMaxDepth = 1024;

// Reads one MessagePack value. Headers only announce counts; nothing is reserved from
// them, so a huge announced size costs nothing and simply runs out of input. Containers
// are kept on a heap stack of the items each still owes.
template <class Sink>
class MsgpackDecoder : Decoder<Sink> {
    using Base = Decoder<Sink>;
    using Base::begin_;
    using Base::end_;
    using Base::error_;
    using Base::fail;
    using Base::p_;
    using Base::refused;
    using Base::sink_;

public:
    MsgpackDecoder(std::span<const std::uint8_t> bytes, Sink& sink)
        : Base(bytes, sink, "invalid MessagePack") {}

    // Each item() reads one encoded element, and the loop runs until the sink says the top-level
    // value is complete, so an array header keeps it going until its last element. Empty input
    // fails at offset 0.
    std::expected<void, DecodeError> run() {
        do {
            if (!item()) return std::unexpected(error_);
        } while (!sink_.done());
        return {};  // bytes after the value are not looked at
    }

private:
    // The next `width` bytes, big-endian; false at the end of the input.
    bool read_be(int width, std::uint64_t& out) {
        if (end_ - p_ < width) return false;
        out = load_be(p_, width);
        p_ += width;
        return true;
    }

    // One value, and the containers it completes.
    bool item() {
        const std::uint8_t* at = p_;
        if (p_ == end_) return fail("unexpected end of data", at);
        const std::uint8_t tag = *p_++;
        bool ok = false;
        // Positive fixint 0x00–0x7f is its own value; negative fixint 0xe0–0xff becomes −32 to −1
        // through the int8 cast.
        if (tag <= 0x7f) {
            ok = sink_.integer(tag);
        } else if (tag >= 0xe0) {
            ok = sink_.negative(static_cast<std::int8_t>(tag));
        } else if (tag >= 0xa0 && tag <= 0xbf) {
            // Each test relies on the ones before it: 0x80–0x8f is fixmap and 0x90–0x9f is
            // fixarray only because lower tags were taken already. The low bits carry the length
            // or count.
            return text(tag & 0x1f, at);
        } else if (tag <= 0x8f) {
            return open(true, tag & 0x0f, at);
        } else if (tag <= 0x9f) {
            return open(false, tag & 0x0f, at);
        } else {
            std::uint64_t v = 0;
            switch (tag) {
                case 0xc0:
                    ok = sink_.null();
                    break;
                case 0xc2:
                case 0xc3:
                    ok = sink_.boolean(tag == 0xc3);
                    break;
                case 0xca:
                    if (!read_be(4, v)) return fail("unexpected end of data", at);
                    // A float32 widens to double exactly.
                    ok = real_or_null(sink_, std::bit_cast<float>(static_cast<std::uint32_t>(v)));
                    break;
                case 0xcb:
                    if (!read_be(8, v)) return fail("unexpected end of data", at);
                    ok = real_or_null(sink_, std::bit_cast<double>(v));
                    break;
                case 0xcc:
                case 0xcd:
                case 0xce:
                case 0xcf:
                    // Tags 0xcc to 0xcf read 1, 2, 4 and 8 bytes.
                    if (!read_be(1 << (tag - 0xcc), v)) return fail("unexpected end of data", at);
                    ok = sink_.integer(v);
                    break;
                case 0xd0:
                case 0xd1:
                case 0xd2:
                case 0xd3: {
                    const int width = 1 << (tag - 0xd0);
                    if (!read_be(width, v)) return fail("unexpected end of data", at);
                    // Sign-extend from the encoded width.
                    const int shift = 64 - 8 * width;
                    // Example: 0xd0 0xff reads v = 0xff with shift 56 and gives −1. Non-negative
                    // results go to integer(), since negative() is only for values below zero.
                    const auto n = static_cast<std::int64_t>(v << shift) >> shift;
                    ok = n < 0 ? sink_.negative(n) : sink_.integer(static_cast<std::uint64_t>(n));
                    break;
                }
                case 0xd9:
                case 0xda:
                case 0xdb:
                    if (!read_be(1 << (tag - 0xd9), v)) return fail("unexpected end of data", at);
                    return text(v, at);
                case 0xdc:
                case 0xdd:
                    // array16 and array32, like map16 and map32 below, read 2 and 4 count bytes.
                    if (!read_be(2 << (tag - 0xdc), v)) return fail("unexpected end of data", at);
                    return open(false, v, at);
                case 0xde:
                case 0xdf:
                    if (!read_be(2 << (tag - 0xde), v)) return fail("unexpected end of data", at);
                    return open(true, v, at);
                case 0xc4:
                case 0xc5:
                case 0xc6:
                    return fail("binary data is not supported", at);
                case 0xc7:
                case 0xc8:
                case 0xc9:
                case 0xd4:
                case 0xd5:
                case 0xd6:
                case 0xd7:
                case 0xd8:
                    return fail("extension types are not supported", at);
                default:
                    return fail("invalid type byte", at);
            }
        }
        // A scalar counts as one item of the enclosing container; strings and containers do their
        // own counting.
        return (ok || refused(at)) && completed(at);
    }

    bool text(std::uint64_t n, const std::uint8_t* at) {
        if (static_cast<std::uint64_t>(end_ - p_) < n) return fail("unexpected end of data", at);
        const std::string_view s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
        const text::Utf8 kind = text::classify_utf8(p_, s.size());
        if (kind == text::Utf8::Invalid) return fail("invalid UTF-8 in string", at);
        p_ += n;
        // Map keys come through here like any string; a key of another kind reaches the sink at a
        // key's place, and the sink refuses it.
        const bool ok = kind == text::Utf8::Ascii ? sink_.ascii_text(s) : sink_.text(s);
        return (ok || refused(at)) && completed(at);
    }

    bool open(bool object, std::uint64_t count, const std::uint8_t* at) {
        if (sink_.depth() >= kMsgpackMaxDepth) return fail("nesting too deep", at);
        if (!(object ? sink_.begin_object() : sink_.begin_array())) return refused(at);
        // An empty container closes at once and counts as one item in its parent.
        if (count == 0) return (sink_.end() || refused(at)) && completed(at);
        // A map owes a key and a value per entry; even a map32 count of 2^32 − 1 doubles without
        // overflow.
        owed_.push_back(object ? count * 2 : count);
        return true;
    }

    // One item is complete: counts it against the innermost container and closes every
    // container that this completes.
    bool completed(const std::uint8_t* at) {
        // Example: [[1]] is 0x91 0x91 0x01. The stack is {1, 1}; the 1 empties the inner count,
        // whose end then empties the outer one too.
        while (!owed_.empty() && --owed_.back() == 0) {
            owed_.pop_back();
            if (!sink_.end()) return refused(at);
        }
        return true;
    }

    std::vector<std::uint64_t> owed_;
};

// ---------------------------------------------------------------------------------------
// CBOR

inline constexpr std::size_t kCborMaxDepth = 256;

// Decodes IEEE half precision. 0x3c00 has exponent 15 and mantissa 0, so it gives 1024 × 2^(15 −
// 25) = 1.0. Exponent 0 gives subnormals, and exponent 31 gives infinity or NaN.
inline double half_to_double(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    double v = 0;
    if (exponent == 0) {
        v = std::ldexp(mantissa, -24);
    } else if (exponent == 31) {
        v = mantissa == 0 ? std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::quiet_NaN();
    } else {
        v = std::ldexp(mantissa + 1024, exponent - 25);
    }
    return (h & 0x8000) != 0 ? -v : v;
}

// Reads one CBOR data item. Tags are transparent (the tagged item is taken as it is);
// byte strings and simple values other than false, true, null and undefined are refused;
// an indefinite-length text string is made of definite text chunks, each well-formed
// UTF-8 on its own. Containers are kept on a heap stack: nesting costs heap, not stack.
template <class Sink>
class CborDecoder : Decoder<Sink> {
    using Base = Decoder<Sink>;
    using Base::begin_;
    using Base::end_;
    using Base::error_;
    using Base::fail;
    using Base::p_;
    using Base::refused;
    using Base::sink_;

public:
    CborDecoder(std::span<const std::uint8_t> bytes, Sink& sink)
        : Base(bytes, sink, "invalid CBOR") {}

    std::expected<void, DecodeError> run() {
        do {
            if (!item()) return std::unexpected(error_);
        } while (!sink_.done());
        return {};  // bytes after the item are not looked at
    }

private:
    // For an indefinite container owed is not used; it closes only at a break byte.
    struct Frame {
        bool indefinite;
        std::uint64_t owed;  // keys and values still due in a definite container
    };

    // The head at p_: major type, and the argument (or `indefinite`). False at a reserved
    // additional information value or a short input.
    bool head(const std::uint8_t* at, int& major, std::uint64_t& arg, bool& indefinite) {
        // The caller has checked that a byte remains at p_.
        const std::uint8_t ib = *p_++;
        major = ib >> 5;
        const int info = ib & 31;
        indefinite = false;
        if (info < 24) {
            arg = static_cast<std::uint64_t>(info);
        } else if (info <= 27) {
            // Additional information 24 to 27 means 1, 2, 4 or 8 argument bytes.
            const int width = 1 << (info - 24);
            if (end_ - p_ < width) return fail("unexpected end of data", at);
            arg = load_be(p_, width);
            p_ += width;
        } else if (info == 31 && major >= 2 && major <= 5) {
            // Indefinite length is allowed only for byte and text strings, arrays and maps. The
            // values 28 to 30, and 31 on other major types, fall to the error below. The break
            // byte 0xff is handled by item() before a head is read.
            indefinite = true;
        } else {
            return fail("invalid CBOR", at);
        }
        return true;
    }

    bool item() {
        bool tagged = false;
        for (;;) {
            const std::uint8_t* at = p_;
            if (p_ == end_) return fail("unexpected end of data", at);
            // A break at an item's place closes the innermost indefinite container; right after a
            // tag it would leave the tag with nothing to tag.
            if (*p_ == 0xff) {
                if (tagged) return fail("a tag without its item", at);
                ++p_;
                return close_indefinite(at);
            }
            int major = 0;
            std::uint64_t arg = 0;
            bool indefinite = false;
            if (!head(at, major, arg, indefinite)) return false;
            switch (major) {
                case 0:
                    return done(sink_.integer(arg), at);
                case 1:
                    // Major type 1 encodes −1 − arg, so arg 0 is −1, arg 9 is −10, and INT64_MAX
                    // gives INT64_MIN.
                    if (arg > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                        return fail("integer out of range", at);
                    return done(sink_.negative(-1 - static_cast<std::int64_t>(arg)), at);
                case 2:
                    return fail("binary data is not supported", at);
                case 3:
                    return indefinite ? chunked_text(at) : text(arg, at);
                case 4:
                case 5:
                    return open(major == 5, indefinite, arg, at);
                case 6:
                    // The tag number is read and dropped, and the loop reads the item it tags;
                    // `at` is reset each round, so errors point at the current head.
                    tagged = true;
                    continue;
                default:
                    // For major 7, the low five bits of the initial byte choose false, true, null,
                    // undefined or a float width, and the float's bits are in arg.
                    return simple(static_cast<int>(at[0] & 31), arg, at);
            }
        }
    }

    bool simple(int info, std::uint64_t arg, const std::uint8_t* at) {
        switch (info) {
            case 20:
            case 21:
                return done(sink_.boolean(info == 21), at);
            case 22:
            case 23:  // undefined
                return done(sink_.null(), at);
            case 25:
                return done(real_or_null(sink_, half_to_double(static_cast<std::uint16_t>(arg))),
                            at);
            case 26:
                return done(
                    real_or_null(sink_, std::bit_cast<float>(static_cast<std::uint32_t>(arg))), at);
            case 27:
                return done(real_or_null(sink_, std::bit_cast<double>(arg)), at);
            default:
                return fail("invalid CBOR", at);
        }
    }

    bool text(std::uint64_t n, const std::uint8_t* at) {
        if (static_cast<std::uint64_t>(end_ - p_) < n) return fail("unexpected end of data", at);
        const std::string_view s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
        const text::Utf8 kind = text::classify_utf8(p_, s.size());
        if (kind == text::Utf8::Invalid) return fail("invalid UTF-8 in string", at);
        p_ += n;
        return done(kind == text::Utf8::Ascii ? sink_.ascii_text(s) : sink_.text(s), at);
    }

    bool chunked_text(const std::uint8_t* at) {
        scratch_.clear();
        for (;;) {
            const std::uint8_t* chunk = p_;
            if (p_ == end_) return fail("unexpected end of data", chunk);
            if (*p_ == 0xff) {
                ++p_;
                // The joined text goes to text(), not ascii_text(), even when every chunk is
                // ASCII.
                return done(sink_.text(scratch_), at);
            }
            // Each chunk must be a definite text string; a tagged chunk fails too, since a tag's
            // head is not major type 3.
            if ((*p_ >> 5) != 3) return fail("only text chunks may make up a text string", chunk);
            int major = 0;
            std::uint64_t n = 0;
            bool indefinite = false;
            if (!head(chunk, major, n, indefinite)) return false;
            if (indefinite) return fail("only text chunks may make up a text string", chunk);
            if (static_cast<std::uint64_t>(end_ - p_) < n)
                return fail("unexpected end of data", chunk);
            // Chunks are checked one by one, so a character split between two chunks fails.
            if (!text::valid_utf8(p_, static_cast<std::size_t>(n)))
                return fail("invalid UTF-8 in string", chunk);
            scratch_.append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
            p_ += n;
        }
    }

    bool open(bool object, bool indefinite, std::uint64_t count, const std::uint8_t* at) {
        // Depth here is the decoder's own frame count, not the sink's.
        if (frames_.size() >= kCborMaxDepth) return fail("nesting too deep", at);
        // Every item takes at least one byte, so a larger count can never complete.
        const auto left = static_cast<std::uint64_t>(end_ - p_);
        // An array announcing 1,000,000 items with ten bytes left fails here, before the sink sees
        // anything.
        if (!indefinite && count > (object ? left / 2 : left))
            return fail("unexpected end of data", at);
        if (!(object ? sink_.begin_object() : sink_.begin_array())) return refused(at);
        if (!indefinite && count == 0) return done(sink_.end(), at);
        // For an indefinite container count is 0, because head leaves arg as item set it, and the
        // count is never consulted.
        frames_.push_back(Frame{indefinite, object ? count * 2 : count});
        return true;
    }

    bool close_indefinite(const std::uint8_t* at) {
        // A break must match an open indefinite container; one that arrives while a definite
        // container is innermost is an error.
        if (frames_.empty() || !frames_.back().indefinite) return fail("unexpected break", at);
        frames_.pop_back();
        // The closed container then counts as an item of its own parent.
        return done(sink_.end(), at);
    }

    // One item is complete (`accepted` by the sink): counts it against the innermost
    // definite container and closes every container that this completes.
    bool done(bool accepted, const std::uint8_t* at) {
        if (!accepted) return refused(at);
        // Only definite frames count down; an item inside an indefinite container leaves the loop
        // at once.
        while (!frames_.empty() && !frames_.back().indefinite && --frames_.back().owed == 0) {
            frames_.pop_back();
            if (!sink_.end()) return refused(at);
        }
        return true;
    }

    std::vector<Frame> frames_;
    std::string scratch_;
};

// ---------------------------------------------------------------------------------------
// Protocol Buffers (google.protobuf.Value)

// Nested messages below the top Value, as the protobuf library counts them.
inline constexpr int kProtobufRecursionLimit = 100;

// Reads a google.protobuf.Value from the wire format with the protobuf library's rules:
// a later scalar of the `kind` oneof replaces the earlier value, a repeated struct_value or
// list_value merges into the one before, map entries are parsed whole (their key last
// wins, their value merges) and then replace an equal key, unknown fields (wrong wire
// types included) are skipped, string values and keys must be UTF-8. The message is built
// as a small tree first, because a later field can still change an earlier one.
template <class Sink>
class ProtobufDecoder : Decoder<Sink> {
    using Base = Decoder<Sink>;
    using Base::begin_;
    using Base::end_;
    using Base::error_;
    using Base::fail;
    using Base::p_;
    using Base::refused;
    using Base::sink_;

public:
    ProtobufDecoder(std::span<const std::uint8_t> bytes, Sink& sink)
        : Base(bytes, sink, "invalid google.protobuf.Value") {}

    // Empty input leaves the root NotSet, and it is emitted as null.
    std::expected<void, DecodeError> run() {
        nodes_.emplace_back();
        if (!merge_value(0, end_, 0)) return std::unexpected(error_);
        if (!emit(0)) return std::unexpected(error_);
        return {};
    }

private:
    enum class Kind : std::uint8_t { NotSet, Null, Number, String, Bool, Struct, List };
    // Nodes refer to each other by index into nodes_, because adding a node may reallocate the
    // vector and move every Node.
    struct Node {
        Kind kind = Kind::NotSet;
        bool flag = false;
        double number = 0;
        std::string_view text;                                         // into the input
        std::vector<std::pair<std::string_view, std::size_t>> fields;  // struct, in order
        std::vector<std::size_t> items;                                // list
    };

    // At the start of the field that does not read.
    bool bad(const std::uint8_t* at) { return fail("invalid google.protobuf.Value", at); }

    bool varint(const std::uint8_t* end, std::uint64_t& out) {
        std::uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (p_ == end) return false;
            const std::uint8_t b = *p_++;
            // Example: 0x96 0x01 gives 0x16 + (1 << 7) = 150.
            v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);  // bits past 64 drop out
            if (b < 0x80) {
                out = v;
                return true;
            }
        }
        return false;  // more than ten bytes
    }

    // At most five bytes, and what does not fit in 32 bits drops out, as the library
    // reads a tag.
    bool tag(const std::uint8_t* end, std::uint32_t& field, int& wire) {
        std::uint64_t t = 0;
        const std::uint8_t* start = p_;
        // Example: 0x0a is field 1 with wire type 2, and 0x11 is field 2 with wire type 1; field 0
        // makes the tag invalid.
        if (!varint(end, t) || p_ - start > 5) return false;
        t &= 0xffffffffULL;
        field = static_cast<std::uint32_t>(t >> 3);
        wire = static_cast<int>(t & 7);
        return field != 0;
    }

    // The bytes of a length-delimited field: [first, last).
    bool delimited(const std::uint8_t* end, const std::uint8_t*& first, const std::uint8_t*& last) {
        std::uint64_t n = 0;
        const std::uint8_t* start = p_;
        // The length may take at most five bytes and must fit before the enclosing message's end.
        if (!varint(end, n) || p_ - start > 5 || n > static_cast<std::uint64_t>(end - p_))
            return false;
        first = p_;
        last = p_ + n;
        p_ = last;
        return true;
    }

    // Wire types 0, 1, 2 and 5 are skipped by size. Type 3 starts a group, which is skipped field
    // by field until an end-group (type 4) with the same number, one level deeper. Other wire
    // types, a stray end-group and a mismatched one all fail.
    bool skip(std::uint32_t field, int wire, const std::uint8_t* end, int level) {
        std::uint64_t v = 0;
        const std::uint8_t* first = nullptr;
        const std::uint8_t* last = nullptr;
        switch (wire) {
            case 0:
                return varint(end, v);
            case 1:
                if (end - p_ < 8) return false;
                p_ += 8;
                return true;
            case 2:
                return delimited(end, first, last);
            case 5:
                if (end - p_ < 4) return false;
                p_ += 4;
                return true;
            case 3: {
                if (level + 1 > kProtobufRecursionLimit) return false;
                for (;;) {
                    std::uint32_t f = 0;
                    int w = 0;
                    if (p_ == end || !tag(end, f, w)) return false;
                    if (w == 4) return f == field;
                    if (!skip(f, w, end, level + 1)) return false;
                }
            }
            default:
                return false;
        }
    }

    // Only the containers are cleared: number, text and flag are read only for their own kind.
    // Nodes dropped from fields or items stay in nodes_, reached by nothing.
    void reset(std::size_t node, Kind kind) {
        Node& n = nodes_[node];
        n.kind = kind;
        n.fields.clear();
        n.items.clear();
    }

    // Merges the Value message in [p_, end) into `node`; `level` messages enclose it.
    bool merge_value(std::size_t node, const std::uint8_t* end, int level) {
        while (p_ < end) {
            const std::uint8_t* at = p_;
            std::uint32_t field = 0;
            int wire = 0;
            if (!tag(end, field, wire)) return bad(at);
            std::uint64_t v = 0;
            const std::uint8_t* first = nullptr;
            const std::uint8_t* last = nullptr;
            if (field == 1 && wire == 0) {
                if (!varint(end, v)) return bad(at);
                // Any varint in null_value gives null; its number is not kept.
                reset(node, Kind::Null);
            } else if (field == 2 && wire == 1) {
                if (end - p_ < 8) return bad(at);
                std::uint64_t bits = 0;
                // number_value is a little-endian double, assembled from the last byte down.
                for (int i = 7; i >= 0; --i)
                    bits = (bits << 8) | p_[i];
                p_ += 8;
                reset(node, Kind::Number);
                nodes_[node].number = std::bit_cast<double>(bits);
            } else if (field == 3 && wire == 2) {
                if (!delimited(end, first, last)) return bad(at);
                if (!text::valid_utf8(first, static_cast<std::size_t>(last - first)))
                    return fail("invalid UTF-8 in string", first);
                reset(node, Kind::String);
                nodes_[node].text = std::string_view(reinterpret_cast<const char*>(first),
                                                     static_cast<std::size_t>(last - first));
            } else if (field == 4 && wire == 0) {
                if (!varint(end, v)) return bad(at);
                reset(node, Kind::Bool);
                nodes_[node].flag = v != 0;
            } else if ((field == 5 || field == 6) && wire == 2) {
                const Kind kind = field == 5 ? Kind::Struct : Kind::List;
                // A second struct_value or list_value adds to the one already there; a different
                // kind set before it is replaced.
                if (nodes_[node].kind != kind) reset(node, kind);
                const bool merged = nested(at, end, level, [&](const std::uint8_t* last_, int l) {
                    return kind == Kind::Struct ? merge_struct(node, last_, l)
                                                : merge_list(node, last_, l);
                });
                if (!merged) return false;
            } else if (!skip(field, wire, end, level)) {
                // This is reached only when skipping fails; known field numbers with an unexpected
                // wire type were skipped like unknown ones.
                return bad(at);
            }
        }
        return true;
    }

    // The length-delimited field after the tag at `at` as a message one level deeper:
    // `parse` reads it up to its last byte, and reading goes on after it.
    template <class Parse>
    bool nested(const std::uint8_t* at, const std::uint8_t* end, int level, Parse parse) {
        const std::uint8_t* first = nullptr;
        const std::uint8_t* last = nullptr;
        if (!delimited(end, first, last)) return bad(at);
        // A top-level struct_value is read at level 1, its entries at 2 and each entry's Value at
        // 3, so every Struct nested in a Value costs three levels.
        if (level + 1 > kProtobufRecursionLimit) return fail("nesting too deep", first);
        // p_ is put back after the field once parse returns, so the outer loop goes on from there.
        const std::uint8_t* after = p_;
        p_ = first;
        if (!parse(last, level + 1)) return false;
        p_ = after;
        return true;
    }

    // Struct and ListValue: field 1, repeated, each a message; other fields are skipped.
    template <class Item>
    bool repeated_messages(const std::uint8_t* end, int level, Item item) {
        while (p_ < end) {
            const std::uint8_t* at = p_;
            std::uint32_t field = 0;
            int wire = 0;
            if (!tag(end, field, wire)) return bad(at);
            if (field == 1 && wire == 2) {
                if (!nested(at, end, level, item)) return false;
            } else if (!skip(field, wire, end, level)) {
                return bad(at);
            }
        }
        return true;
    }

    bool merge_struct(std::size_t node, const std::uint8_t* end, int level) {
        return repeated_messages(
            end, level, [&](const std::uint8_t* last, int l) { return entry(node, last, l); });
    }

    bool merge_list(std::size_t node, const std::uint8_t* end, int level) {
        return repeated_messages(end, level, [&](const std::uint8_t* last, int l) {
            // The index is taken before emplace_back, and the parent is reached through nodes_
            // again afterwards, because the vector may have moved.
            const std::size_t item = nodes_.size();
            nodes_.emplace_back();
            nodes_[node].items.push_back(item);
            return merge_value(item, last, l);
        });
    }

    // One map entry: its key (the last one given) and its value (all given, merged).
    bool entry(std::size_t node, const std::uint8_t* end, int level) {
        std::string_view key;
        // The value node exists from the start, so an entry without a value field is emitted as
        // null; one without a key gets an empty key.
        const std::size_t value = nodes_.size();
        nodes_.emplace_back();
        while (p_ < end) {
            const std::uint8_t* at = p_;
            std::uint32_t field = 0;
            int wire = 0;
            if (!tag(end, field, wire)) return bad(at);
            const std::uint8_t* first = nullptr;
            const std::uint8_t* last = nullptr;
            if (field == 1 && wire == 2) {
                if (!delimited(end, first, last)) return bad(at);
                if (!text::valid_utf8(first, static_cast<std::size_t>(last - first)))
                    return fail("invalid UTF-8 in string", first);
                key = std::string_view(reinterpret_cast<const char*>(first),
                                       static_cast<std::size_t>(last - first));
            } else if (field == 2 && wire == 2) {
                const bool merged = nested(at, end, level, [&](const std::uint8_t* last_, int l) {
                    return merge_value(value, last_, l);
                });
                if (!merged) return false;
            } else if (!skip(field, wire, end, level)) {
                return bad(at);
            }
        }
        // Entries are appended in input order, duplicates included, and emit passes them all to
        // the sink.
        nodes_[node].fields.emplace_back(key, value);
        return true;
    }

    // A repeated key in a struct: the sink keeps the last value, as the map does.
    bool emit(std::size_t index) {
        const Node& n = nodes_[index];
        switch (n.kind) {
            case Kind::NotSet:
            case Kind::Null:
                // The tree keeps no input positions, so refusals during emission are reported at
                // offset 0.
                return sink_.null() || refused(begin_);
            case Kind::Number:
                return real_or_null(sink_, n.number) || refused(begin_);
            case Kind::String:
                // String views point into the input bytes.
                return sink_.text(n.text) || refused(begin_);
            case Kind::Bool:
                return sink_.boolean(n.flag) || refused(begin_);
            case Kind::Struct:
                if (!sink_.begin_object()) return refused(begin_);
                for (const auto& [key, value] : n.fields) {
                    if (!sink_.text(key)) return refused(begin_);
                    if (!emit(value)) return false;
                }
                return sink_.end() || refused(begin_);
            case Kind::List:
                if (!sink_.begin_array()) return refused(begin_);
                for (std::size_t item : n.items) {
                    if (!emit(item)) return false;
                }
                return sink_.end() || refused(begin_);
        }
        return false;
    }

    std::vector<Node> nodes_;
};

template <class Sink>
std::expected<void, DecodeError> decode_protobuf(std::span<const std::uint8_t> bytes, Sink& sink) {
    // Inputs over INT_MAX bytes are refused before any parsing, at offset 0.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(DecodeError{"message too large", 0});
    return ProtobufDecoder<Sink>(bytes, sink).run();
}

// Decodes all of `bytes` as one value of `format` into `sink` (see decode()).
template <class Sink>
std::expected<void, DecodeError> decode_into(std::span<const std::uint8_t> bytes, WireFormat format,
                                             Sink& sink) {
    switch (format) {
        case WireFormat::Json:
            return decode_json(bytes, sink);
        case WireFormat::MessagePack:
            return MsgpackDecoder<Sink>(bytes, sink).run();
        case WireFormat::Cbor:
            return CborDecoder<Sink>(bytes, sink).run();
        case WireFormat::Protobuf:
            return decode_protobuf(bytes, sink);
    }
    // This is reached only for a WireFormat value outside the four named ones.
    return std::unexpected(DecodeError{"unknown format", 0});
}

}  // namespace quarn::serde::detail
