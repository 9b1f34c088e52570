#pragma once

// The byte writers of JSON, MessagePack and CBOR: one integer-width ladder and one float
// formatter per format, shared by the walk over Python objects and by the JsonValue
// encoders. Each method appends one item; a false return carries `error`.

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarn::serde {

// Appends to a byte vector without a capacity check per byte: room is made in bulk
// (doubling), the bytes written through a raw pointer, and the vector cut to what was
// written when the Output goes.
class Output {
public:
    explicit Output(std::vector<std::uint8_t>& bytes) noexcept
        : bytes_(bytes), data_(bytes.data()), len_(bytes.size()), cap_(bytes.size()) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { bytes_.resize(len_); }

    // Room for `n` more bytes: at() may then be written up to n bytes on.
    void need(std::size_t n) {
        if (cap_ - len_ < n) grow(n);
    }
    std::uint8_t* at() noexcept { return data_ + len_; }
    void advance(std::size_t n) noexcept { len_ += n; }

    void byte(std::uint8_t b) {
        need(1);
        data_[len_++] = b;
    }
    void append(const void* p, std::size_t n) {
        need(n);
        std::memcpy(data_ + len_, p, n);
        len_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    template <class T>
    void big_endian(T v) {
        need(sizeof(T));
        for (int shift = (static_cast<int>(sizeof(T)) - 1) * 8; shift >= 0; shift -= 8)
            data_[len_++] = static_cast<std::uint8_t>(v >> shift);
    }

private:
    void grow(std::size_t n);

    std::vector<std::uint8_t>& bytes_;
    std::uint8_t* data_;
    std::size_t len_;
    std::size_t cap_;
};

// Python's repr spelling of the shortest digits that read back as `d` (finite): fixed
// notation for decimal exponents -4..15, always with a fraction, scientific with a
// two-digit exponent otherwise.
void put_double(Output& out, double d);

// The half-precision bits of `d` when that width holds it exactly; NaN is the caller's.
std::optional<std::uint16_t> exact_half(double d) noexcept;

// "q\"" as JSON string text, escaping only what JSON requires; other bytes as they are.
void put_json_string(Output& out, std::string_view s);

class JsonWriter {
public:
    // A shrinking list just ends early: no element count was promised.
    static constexpr bool kCountedArrays = false;

    explicit JsonWriter(Output& out) noexcept : out_(out) {}
    const char* error = nullptr;

    void null() { out_.append("null", 4); }
    void boolean(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
    void i64(std::int64_t v) { integer(v); }
    void u64(std::uint64_t v) { integer(v); }
    void f64(double d) {
        if (std::isfinite(d)) {
            put_double(out_, d);
        } else {
            null();
        }
    }
    bool text(std::string_view s) {
        put_json_string(out_, s);
        return true;
    }
    bool bytes(std::span<const std::uint8_t> b) {
        out_.byte('[');
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (i != 0) out_.byte(',');
            integer(b[i]);
        }
        out_.byte(']');
        return true;
    }
    bool begin_array(std::size_t) {
        out_.byte('[');
        return true;
    }
    void element(std::size_t i) {
        if (i != 0) out_.byte(',');
    }
    void end_array() { out_.byte(']'); }
    bool begin_map(std::size_t) {
        out_.byte('{');
        return true;
    }
    bool key(std::size_t i, std::string_view k) {
        if (i != 0) out_.byte(',');
        put_json_string(out_, k);
        out_.byte(':');
        return true;
    }
    void end_map() { out_.byte('}'); }

private:
    template <class T>
    void integer(T v) {
        out_.need(24);
        char* first = reinterpret_cast<char*>(out_.at());
        out_.advance(static_cast<std::size_t>(to_decimal(first, v) - first));
    }
    template <class T>
    static char* to_decimal(char* p, T v) {
        using U = std::make_unsigned_t<T>;
        U u = static_cast<U>(v);
        if constexpr (std::is_signed_v<T>) {
            if (v < 0) {
                *p++ = '-';
                u = static_cast<U>(0) - u;
            }
        }
        char tmp[24];
        char* t = tmp + sizeof tmp;
        do {
            *--t = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        const auto n = static_cast<std::size_t>(tmp + sizeof tmp - t);
        std::memcpy(p, t, n);
        return p + n;
    }

    Output& out_;
};

class MsgpackWriter {
public:
    static constexpr bool kCountedArrays = true;

    explicit MsgpackWriter(Output& out) noexcept : out_(out) {}
    const char* error = nullptr;

    void null() { out_.byte(0xc0); }
    void boolean(bool b) { out_.byte(b ? 0xc3 : 0xc2); }
    void i64(std::int64_t v) {
        if (v >= 0) {
            u64(static_cast<std::uint64_t>(v));
        } else if (v >= -32) {
            out_.byte(static_cast<std::uint8_t>(v));  // negative fixint
        } else if (v >= std::numeric_limits<std::int8_t>::min()) {
            out_.byte(0xd0);
            out_.byte(static_cast<std::uint8_t>(v));
        } else if (v >= std::numeric_limits<std::int16_t>::min()) {
            out_.byte(0xd1);
            out_.big_endian(static_cast<std::uint16_t>(v));
        } else if (v >= std::numeric_limits<std::int32_t>::min()) {
            out_.byte(0xd2);
            out_.big_endian(static_cast<std::uint32_t>(v));
        } else {
            out_.byte(0xd3);
            out_.big_endian(static_cast<std::uint64_t>(v));
        }
    }
    void u64(std::uint64_t v) {
        if (v < 0x80) {
            out_.byte(static_cast<std::uint8_t>(v));
        } else if (v <= 0xff) {
            out_.byte(0xcc);
            out_.byte(static_cast<std::uint8_t>(v));
        } else if (v <= 0xffff) {
            out_.byte(0xcd);
            out_.big_endian(static_cast<std::uint16_t>(v));
        } else if (v <= 0xffffffff) {
            out_.byte(0xce);
            out_.big_endian(static_cast<std::uint32_t>(v));
        } else {
            out_.byte(0xcf);
            out_.big_endian(v);
        }
    }
    void f64(double d) {
        out_.byte(0xcb);
        out_.big_endian(std::bit_cast<std::uint64_t>(d));
    }
    bool text(std::string_view s) {
        const std::size_t n = s.size();
        if (n < 32) {
            out_.need(1 + n);
            *out_.at() = static_cast<std::uint8_t>(0xa0 | n);
            std::memcpy(out_.at() + 1, s.data(), n);
            out_.advance(1 + n);
            return true;
        }
        if (!header(n, 0xd9, 0xda, 0xdb, "string too long for MessagePack")) return false;
        out_.append(s);
        return true;
    }
    bool bytes(std::span<const std::uint8_t> b) {
        if (!header(b.size(), 0xc4, 0xc5, 0xc6, "bytes too long for MessagePack")) return false;
        out_.append(b.data(), b.size());
        return true;
    }
    bool begin_array(std::size_t n) {
        if (n < 16) {
            out_.byte(static_cast<std::uint8_t>(0x90 | n));
            return true;
        }
        return header(n, 0, 0xdc, 0xdd, "array too long for MessagePack");
    }
    void element(std::size_t) {}
    void end_array() {}
    bool begin_map(std::size_t n) {
        if (n < 16) {
            out_.byte(static_cast<std::uint8_t>(0x80 | n));
            return true;
        }
        return header(n, 0, 0xde, 0xdf, "map too long for MessagePack");
    }
    bool key(std::size_t, std::string_view k) { return text(k); }
    void end_map() {}

private:
    // 8-, 16- or 32-bit length after its marker; a zero marker means "no 8-bit form".
    bool header(std::size_t n, std::uint8_t m8, std::uint8_t m16, std::uint8_t m32,
                const char* too_long) {
        if (m8 != 0 && n <= 0xff) {
            out_.byte(m8);
            out_.byte(static_cast<std::uint8_t>(n));
        } else if (n <= 0xffff) {
            out_.byte(m16);
            out_.big_endian(static_cast<std::uint16_t>(n));
        } else if (n <= 0xffffffff) {
            out_.byte(m32);
            out_.big_endian(static_cast<std::uint32_t>(n));
        } else {
            error = too_long;
            return false;
        }
        return true;
    }
    Output& out_;
};

class CborWriter {
public:
    static constexpr bool kCountedArrays = true;

    explicit CborWriter(Output& out) noexcept : out_(out) {}
    const char* error = nullptr;

    void null() { out_.byte(0xf6); }
    void boolean(bool b) { out_.byte(b ? 0xf5 : 0xf4); }
    void i64(std::int64_t v) {
        if (v >= 0) {
            head(0, static_cast<std::uint64_t>(v));
        } else {
            head(1, static_cast<std::uint64_t>(-(v + 1)));
        }
    }
    void u64(std::uint64_t v) { head(0, v); }
    // The narrowest of half, single and double precision that holds `d` exactly.
    void f64(double d) {
        if (std::isnan(d)) {
            // Keep the sign and the top payload bits; the quiet bit keeps it a NaN.
            const auto bits = std::bit_cast<std::uint64_t>(d);
            const auto half = static_cast<std::uint16_t>(((bits >> 48) & 0x8000) | 0x7e00 |
                                                         ((bits >> 42) & 0x3ff));
            out_.byte(0xf9);
            out_.big_endian(half);
        } else if (const auto half = exact_half(d)) {
            out_.byte(0xf9);
            out_.big_endian(*half);
        } else if (std::fabs(d) <= std::numeric_limits<float>::max() &&
                   static_cast<double>(static_cast<float>(d)) == d) {
            out_.byte(0xfa);
            out_.big_endian(std::bit_cast<std::uint32_t>(static_cast<float>(d)));
        } else {
            out_.byte(0xfb);
            out_.big_endian(std::bit_cast<std::uint64_t>(d));
        }
    }
    bool text(std::string_view s) {
        head(3, s.size());
        out_.append(s);
        return true;
    }
    bool bytes(std::span<const std::uint8_t> b) {
        head(2, b.size());
        out_.append(b.data(), b.size());
        return true;
    }
    bool begin_array(std::size_t n) {
        head(4, n);
        return true;
    }
    void element(std::size_t) {}
    void end_array() {}
    bool begin_map(std::size_t n) {
        head(5, n);
        return true;
    }
    bool key(std::size_t, std::string_view k) { return text(k); }
    void end_map() {}

private:
    void head(std::uint8_t major, std::uint64_t arg) {
        const auto m = static_cast<std::uint8_t>(major << 5);
        if (arg < 24) {
            out_.byte(static_cast<std::uint8_t>(m | arg));
        } else if (arg <= 0xff) {
            out_.byte(m | 24);
            out_.byte(static_cast<std::uint8_t>(arg));
        } else if (arg <= 0xffff) {
            out_.byte(m | 25);
            out_.big_endian(static_cast<std::uint16_t>(arg));
        } else if (arg <= 0xffffffff) {
            out_.byte(m | 26);
            out_.big_endian(static_cast<std::uint32_t>(arg));
        } else {
            out_.byte(m | 27);
            out_.big_endian(arg);
        }
    }
    Output& out_;
};

}  // namespace quarn::serde
