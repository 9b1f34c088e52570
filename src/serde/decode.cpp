#include "serde/decode.hpp"

#include <cbor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/logging.h>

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

#include "serde/detail/utf8.hpp"

namespace quarn::serde {
namespace {

bool real_or_null(ValueSink& sink, double d) {
    return std::isfinite(d) ? sink.real(d) : sink.null();
}

// ---------------------------------------------------------------------------------------
// JSON

constexpr std::size_t kJsonMaxDepth = 127;

// For a well-formed JSON number whose value a double cannot hold: whether it is too
// large (rather than too close to zero). Compares the decimal exponent of its first
// significant digit with 0; the value is far from 1 either way.
bool too_large(std::string_view number) {
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return false;
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
            digits.remove_prefix(1);
        for (char c : digits)
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (negative) exponent = -exponent;
    }
    const long long position = first < point ? static_cast<long long>(point - first)
                                             : -static_cast<long long>(first - point - 1);
    return position + exponent > 0;
}

bool json_space(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(std::uint8_t c) {
    return c >= '0' && c <= '9';
}

int hex_digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The first byte from p that ends a plain run of string text: '"', '\\', a control
// character or a byte >= 0x80. Eight bytes at a time.
const std::uint8_t* plain_run_end(const std::uint8_t* p, const std::uint8_t* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t slash = w ^ (kOnes * '\\');
        // Sets the high bit of each byte that is zero (quote, slash), below 0x20, or
        // >= 0x80; bytes above the first such one may be flagged wrongly, never below.
        const std::uint64_t flags =
            ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20) | w;
        if ((flags & kHigh) != 0) break;
        p += 8;
    }
    while (p < end && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x80)
        ++p;
    return p;
}

// Strict JSON, read by recursive descent (depth is bounded by kJsonMaxDepth).
class JsonParser {
public:
    JsonParser(std::span<const std::uint8_t> bytes, ValueSink& sink)
        : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()), sink_(sink) {}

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
    bool fail(std::string_view what, const std::uint8_t* at) {
        error_ = DecodeError{what, static_cast<std::size_t>(at - begin_)};
        return false;
    }
    bool refused(const std::uint8_t* at) {
        const char* why = sink_.refusal();
        return fail(why != nullptr ? why : "value refused", at);
    }

    void skip_space() {
        while (p_ < end_ && json_space(*p_))
            ++p_;
    }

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
        if (sink_.depth() >= kJsonMaxDepth) return fail("recursion limit exceeded");
        const std::uint8_t* at = p_++;
        return (is_object ? sink_.begin_object() : sink_.begin_array()) || refused(at);
    }

    bool object() {
        if (!open(true)) return false;
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return sink_.end() || refused(p_);
        }
        for (;;) {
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
        const std::uint8_t* start = ++p_;
        for (;;) {
            p_ = plain_run_end(p_, end_);
            if (p_ == end_ || *p_ == 0) return fail("unterminated string");
            if (*p_ == '"') {
                const std::string_view text(reinterpret_cast<const char*>(start),
                                            static_cast<std::size_t>(p_ - start));
                ++p_;
                return sink_.text(text) || refused(p_);
            }
            if (*p_ == '\\') {
                scratch_.assign(reinterpret_cast<const char*>(start),
                                static_cast<std::size_t>(p_ - start));
                return escaped_string();
            }
            if (*p_ < 0x20) return fail("invalid escape or control character in string");
            const std::size_t len = detail::utf8_sequence(p_, static_cast<std::size_t>(end_ - p_));
            if (len == 0) return fail("invalid UTF-8");
            p_ += len;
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
                return sink_.text(scratch_) || refused(p_);
            }
            if (*p_ == '\\') {
                if (!escape()) return false;
                continue;
            }
            if (*p_ < 0x20) return fail("invalid escape or control character in string");
            const std::size_t len = detail::utf8_sequence(p_, static_cast<std::size_t>(end_ - p_));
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
        if (*p == '0') {
            ++p;
        } else {
            // Nineteen digits always fit in 64 bits; only a twentieth needs a check.
            const std::uint8_t* safe = end_ - p > 19 ? p + 19 : end_;
            while (p < safe && is_digit(*p))
                magnitude = magnitude * 10 + (*p++ - '0');
            while (p < end_ && is_digit(*p)) {
                const unsigned d = *p++ - '0';
                overflow = overflow || magnitude > (UINT64_MAX - d) / 10;
                magnitude = magnitude * 10 + d;
            }
        }
        bool integral = true;
        if (p < end_ && *p == '.') {
            integral = false;
            ++p;
            if (p == end_ || !is_digit(*p)) {
                p_ = p;
                return fail("expected digit after '.'");
            }
            while (p < end_ && is_digit(*p))
                ++p;
        }
        if (p < end_ && (*p == 'e' || *p == 'E')) {
            integral = false;
            ++p;
            if (p < end_ && (*p == '+' || *p == '-')) ++p;
            if (p == end_ || !is_digit(*p)) {
                p_ = p;
                return fail("expected digit in exponent");
            }
            while (p < end_ && is_digit(*p))
                ++p;
        }
        p_ = p;
        if (integral && !overflow) {
            if (!minus) return sink_.integer(magnitude) || refused(p_);
            if (magnitude == 0) return sink_.integer(0) || refused(p_);  // -0 is 0
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                const auto n = static_cast<std::int64_t>(0 - magnitude);
                return sink_.negative(n) || refused(p_);
            }
        }
        // A fraction, an exponent, or an integer beyond 64 bits: a double.
        const char* first = reinterpret_cast<const char*>(start);
        const char* last = reinterpret_cast<const char*>(p_);
        double d = 0;
        const auto r = std::from_chars(first, last, d);
        if (r.ec == std::errc::result_out_of_range &&
            !too_large(std::string_view(first, static_cast<std::size_t>(last - first)))) {
            d = minus ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != last) {
            return fail("number out of range", start);
        }
        return real_or_null(sink_, d) || refused(p_);
    }

    const std::uint8_t* begin_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    ValueSink& sink_;
    std::string scratch_;
    DecodeError error_{"invalid JSON", 0};
};

std::expected<void, DecodeError> decode_json(std::span<const std::uint8_t> bytes, ValueSink& sink) {
    return JsonParser(bytes, sink).run();
}

// ---------------------------------------------------------------------------------------
// MessagePack

constexpr std::size_t kMsgpackMaxDepth = 1024;

// Reads one MessagePack value. Headers only announce counts; nothing is reserved from
// them, so a huge announced size costs nothing and simply runs out of input. Containers
// are kept on a heap stack of the items each still owes.
class MsgpackDecoder {
public:
    MsgpackDecoder(std::span<const std::uint8_t> bytes, ValueSink& sink)
        : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()), sink_(sink) {}

    std::expected<void, DecodeError> run() {
        do {
            if (!item()) return std::unexpected(error_);
        } while (!sink_.done());
        return {};  // bytes after the value are not looked at
    }

private:
    bool fail(std::string_view what, const std::uint8_t* at) {
        error_ = DecodeError{what, static_cast<std::size_t>(at - begin_)};
        return false;
    }
    bool refused(const std::uint8_t* at) {
        const char* why = sink_.refusal();
        return fail(why != nullptr ? why : "value refused", at);
    }

    // The next `width` bytes, big-endian; false at the end of the input.
    bool read_be(int width, std::uint64_t& out) {
        if (end_ - p_ < width) return false;
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i)
            v = (v << 8) | p_[i];
        p_ += width;
        out = v;
        return true;
    }

    // One value, and the containers it completes.
    bool item() {
        const std::uint8_t* at = p_;
        if (p_ == end_) return fail("unexpected end of data", at);
        const std::uint8_t tag = *p_++;
        bool ok = false;
        if (tag <= 0x7f) {
            ok = sink_.integer(tag);
        } else if (tag >= 0xe0) {
            ok = sink_.negative(static_cast<std::int8_t>(tag));
        } else if (tag >= 0xa0 && tag <= 0xbf) {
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
        return (ok || refused(at)) && completed(at);
    }

    bool text(std::uint64_t n, const std::uint8_t* at) {
        if (static_cast<std::uint64_t>(end_ - p_) < n) return fail("unexpected end of data", at);
        const std::string_view s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
        if (!detail::valid_utf8(s.data(), s.size())) return fail("invalid UTF-8 in string", at);
        p_ += n;
        return (sink_.text(s) || refused(at)) && completed(at);
    }

    bool open(bool object, std::uint64_t count, const std::uint8_t* at) {
        if (sink_.depth() >= kMsgpackMaxDepth) return fail("nesting too deep", at);
        if (!(object ? sink_.begin_object() : sink_.begin_array())) return refused(at);
        if (count == 0) return (sink_.end() || refused(at)) && completed(at);
        owed_.push_back(object ? count * 2 : count);
        return true;
    }

    // One item is complete: counts it against the innermost container and closes every
    // container that this completes.
    bool completed(const std::uint8_t* at) {
        while (!owed_.empty() && --owed_.back() == 0) {
            owed_.pop_back();
            if (!sink_.end()) return refused(at);
        }
        return true;
    }

    const std::uint8_t* begin_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    ValueSink& sink_;
    std::vector<std::uint64_t> owed_;
    DecodeError error_{"invalid MessagePack", 0};
};

// ---------------------------------------------------------------------------------------
// CBOR

constexpr std::size_t kCborMaxDepth = 256;

// Drives libcbor's one-item-at-a-time decoder and keeps its own stack of open
// containers, so nesting costs heap, not native stack.
class CborDecoder {
public:
    CborDecoder(std::span<const std::uint8_t> bytes, ValueSink& sink)
        : start_(bytes.data()),
          pos_(bytes.data()),
          end_(bytes.data() + bytes.size()),
          sink_(sink) {}

    std::expected<void, DecodeError> run() {
        while (!sink_.done()) {
            if (pos_ == end_)
                return std::unexpected(DecodeError{"unexpected end of data", offset()});
            const auto left = static_cast<std::size_t>(end_ - pos_);
            event_ = false;
            is_tag_ = false;
            const cbor_decoder_result r = cbor_stream_decode(pos_, left, &kCallbacks, this);
            if (failed_ || r.status != CBOR_DECODER_FINISHED || !event_ || r.read == 0 ||
                r.read > left) {
                const char* why = failed_                           ? why_
                                  : r.status == CBOR_DECODER_NEDATA ? "unexpected end of data"
                                                                    : "invalid CBOR";
                return std::unexpected(DecodeError{why, offset()});
            }
            pos_ += r.read;
            after_tag_ = is_tag_;
        }
        return {};  // bytes after the item are not looked at
    }

private:
    struct Frame {
        bool indefinite;
        std::uint64_t items_left;  // keys and values still due in a definite container
    };

    static CborDecoder& self(void* context) {
        auto& decoder = *static_cast<CborDecoder*>(context);
        decoder.event_ = true;
        return decoder;
    }

    // The first reason given is the one reported.
    void fail(const char* why = "invalid CBOR") {
        if (!failed_) why_ = why;
        failed_ = true;
    }
    void refused() {
        const char* why = sink_.refusal();
        fail(why != nullptr ? why : "value refused");
    }

    std::size_t offset() const noexcept { return static_cast<std::size_t>(pos_ - start_); }

    // One complete item: `emit` hands it to the sink.
    template <class Emit>
    void deliver(Emit emit) {
        if (failed_) return;
        if (chunks_) return fail("only text chunks may make up a text string");
        if (!emit(sink_)) return refused();
        item_done();
    }

    // Counts one finished item against the innermost definite container and closes
    // every container that this completes.
    void item_done() {
        while (!frames_.empty() && !frames_.back().indefinite) {
            if (--frames_.back().items_left > 0) return;
            frames_.pop_back();
            if (!sink_.end()) return refused();
        }
    }

    void open(bool object, bool indefinite, std::uint64_t count) {
        if (failed_) return;
        if (chunks_) return fail("only text chunks may make up a text string");
        if (frames_.size() >= kCborMaxDepth) return fail("nesting too deep");
        // Every item takes at least one byte, so a larger count can never complete.
        const auto left = static_cast<std::uint64_t>(end_ - pos_);
        if (!indefinite && count > (object ? left / 2 : left))
            return fail("unexpected end of data");
        if (!(object ? sink_.begin_object() : sink_.begin_array())) return refused();
        frames_.push_back(Frame{indefinite, object ? count * 2 : count});
        if (!indefinite && count == 0) {
            frames_.pop_back();
            if (!sink_.end()) return refused();
            item_done();
        }
    }

    void text(const unsigned char* data, std::size_t n) {
        if (failed_) return;
        // Trust no length that reaches past our input.
        if (data < pos_ || n > static_cast<std::size_t>(end_ - data))
            return fail("unexpected end of data");
        if (!detail::valid_utf8(data, n)) return fail("invalid UTF-8 in string");
        if (chunks_) {
            chunks_->append(reinterpret_cast<const char*>(data), n);
            return;
        }
        deliver([&](ValueSink& s) {
            return s.text(std::string_view(reinterpret_cast<const char*>(data), n));
        });
    }

    void brk() {
        if (failed_) return;
        if (after_tag_) return fail("a tag without its item");
        if (chunks_) {
            const std::string whole = std::move(*chunks_);
            chunks_.reset();
            return deliver([&](ValueSink& s) { return s.text(whole); });
        }
        if (frames_.empty() || !frames_.back().indefinite) return fail("unexpected break");
        frames_.pop_back();
        if (!sink_.end()) return refused();
        item_done();
    }

    void unsigned_item(std::uint64_t n) {
        deliver([n](ValueSink& s) { return s.integer(n); });
    }

    void real_item(double d) {
        deliver([d](ValueSink& s) { return real_or_null(s, d); });
    }

    void negative(std::uint64_t n) {
        // The item means -1 - n.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail("integer out of range");
        deliver([n](ValueSink& s) { return s.negative(-1 - static_cast<std::int64_t>(n)); });
    }

    static cbor_callbacks make_callbacks() {
        cbor_callbacks c{};
        c.uint8 = [](void* ctx, std::uint8_t v) { self(ctx).unsigned_item(v); };
        c.uint16 = [](void* ctx, std::uint16_t v) { self(ctx).unsigned_item(v); };
        c.uint32 = [](void* ctx, std::uint32_t v) { self(ctx).unsigned_item(v); };
        c.uint64 = [](void* ctx, std::uint64_t v) { self(ctx).unsigned_item(v); };
        c.negint8 = [](void* ctx, std::uint8_t v) { self(ctx).negative(v); };
        c.negint16 = [](void* ctx, std::uint16_t v) { self(ctx).negative(v); };
        c.negint32 = [](void* ctx, std::uint32_t v) { self(ctx).negative(v); };
        c.negint64 = [](void* ctx, std::uint64_t v) { self(ctx).negative(v); };
        c.byte_string = [](void* ctx, cbor_data, std::size_t) {
            self(ctx).fail("binary data is not supported");
        };
        c.byte_string_start = [](void* ctx) { self(ctx).fail("binary data is not supported"); };
        c.string = [](void* ctx, cbor_data data, std::size_t n) { self(ctx).text(data, n); };
        c.string_start = [](void* ctx) {
            CborDecoder& d = self(ctx);
            if (d.chunks_) return d.fail("only text chunks may make up a text string");
            d.chunks_.emplace();
        };
        c.array_start = [](void* ctx, std::size_t n) { self(ctx).open(false, false, n); };
        c.indef_array_start = [](void* ctx) { self(ctx).open(false, true, 0); };
        c.map_start = [](void* ctx, std::size_t n) { self(ctx).open(true, false, n); };
        c.indef_map_start = [](void* ctx) { self(ctx).open(true, true, 0); };
        // Tags are transparent: the tagged item is taken as it is.
        c.tag = [](void* ctx, std::uint64_t) {
            CborDecoder& d = self(ctx);
            if (d.chunks_) d.fail("only text chunks may make up a text string");
            d.is_tag_ = true;
        };
        c.float2 = [](void* ctx, float v) { self(ctx).real_item(v); };
        c.float4 = [](void* ctx, float v) { self(ctx).real_item(v); };
        c.float8 = [](void* ctx, double v) { self(ctx).real_item(v); };
        c.undefined = [](void* ctx) { self(ctx).deliver([](ValueSink& s) { return s.null(); }); };
        c.null = [](void* ctx) { self(ctx).deliver([](ValueSink& s) { return s.null(); }); };
        c.boolean = [](void* ctx, bool v) {
            self(ctx).deliver([v](ValueSink& s) { return s.boolean(v); });
        };
        c.indef_break = [](void* ctx) { self(ctx).brk(); };
        return c;
    }

    static const cbor_callbacks kCallbacks;

    const std::uint8_t* start_;
    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    ValueSink& sink_;
    std::vector<Frame> frames_;
    std::optional<std::string> chunks_;  // an indefinite-length text string in progress
    bool failed_ = false;
    const char* why_ = nullptr;
    bool event_ = false;      // whether the last decoder step reached a callback
    bool is_tag_ = false;     // whether that callback was a tag
    bool after_tag_ = false;  // whether the previous step was a tag
};

const cbor_callbacks CborDecoder::kCallbacks = CborDecoder::make_callbacks();

// ---------------------------------------------------------------------------------------
// Protocol Buffers (google.protobuf.Value)

constexpr int kProtobufRecursionLimit = 100;

void discard_protobuf_log(google::protobuf::LogLevel, const char*, int, const std::string&) {}

void silence_protobuf() {
    // Invalid UTF-8 in a string field would otherwise be reported on stderr.
    static const bool installed = [] {
        google::protobuf::SetLogHandler(&discard_protobuf_log);
        return true;
    }();
    (void)installed;
}

bool proto_to_sink(const google::protobuf::Value& value, ValueSink& sink) {
    switch (value.kind_case()) {
        case google::protobuf::Value::kNumberValue:
            return real_or_null(sink, value.number_value());
        case google::protobuf::Value::kStringValue:
            return sink.text(value.string_value());
        case google::protobuf::Value::kBoolValue:
            return sink.boolean(value.bool_value());
        case google::protobuf::Value::kStructValue: {
            if (!sink.begin_object()) return false;
            for (const auto& field : value.struct_value().fields()) {
                if (!sink.text(field.first) || !proto_to_sink(field.second, sink)) return false;
            }
            return sink.end();
        }
        case google::protobuf::Value::kListValue: {
            if (!sink.begin_array()) return false;
            for (const auto& item : value.list_value().values()) {
                if (!proto_to_sink(item, sink)) return false;
            }
            return sink.end();
        }
        case google::protobuf::Value::kNullValue:
        case google::protobuf::Value::KIND_NOT_SET:
            break;
    }
    return sink.null();
}

std::expected<void, DecodeError> decode_protobuf(std::span<const std::uint8_t> bytes,
                                                 ValueSink& sink) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(DecodeError{"message too large", 0});
    silence_protobuf();
    const int size = static_cast<int>(bytes.size());
    google::protobuf::io::CodedInputStream input(bytes.data(), size);
    input.SetRecursionLimit(kProtobufRecursionLimit);
    google::protobuf::Value message;
    // A zero or end-group tag stops parsing without an error; only reaching the end of
    // the input counts as consuming the whole message.
    if (!message.ParseFromCodedStream(&input) || !input.ConsumedEntireMessage())
        return std::unexpected(DecodeError{"invalid google.protobuf.Value",
                                           static_cast<std::size_t>(input.CurrentPosition())});
    if (!proto_to_sink(message, sink)) {
        const char* why = sink.refusal();
        return std::unexpected(DecodeError{why != nullptr ? why : "value refused", 0});
    }
    return {};
}

}  // namespace

std::expected<void, DecodeError> decode(std::span<const std::uint8_t> bytes, WireFormat format,
                                        ValueSink& sink) {
    switch (format) {
        case WireFormat::Json:
            return decode_json(bytes, sink);
        case WireFormat::MessagePack:
            return MsgpackDecoder(bytes, sink).run();
        case WireFormat::Cbor:
            return CborDecoder(bytes, sink).run();
        case WireFormat::Protobuf:
            return decode_protobuf(bytes, sink);
    }
    return std::unexpected(DecodeError{"unknown format", 0});
}

std::string json_location(std::span<const std::uint8_t> bytes, std::size_t offset) {
    offset = std::min(offset, bytes.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 1;
        } else if ((bytes[i] & 0xc0) != 0x80) {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace quarn::serde
