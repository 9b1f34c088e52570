#include "serde/engine.hpp"

#include <cbor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <msgpack.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "serde/detail/tree_builder.hpp"
#include "serde/detail/utf8.hpp"

namespace quarn::serde {
namespace {

using Bytes = std::vector<std::uint8_t>;

JsonValue finite_or_null(double d) {
    return std::isfinite(d) ? JsonValue(d) : JsonValue();
}

// ---------------------------------------------------------------------------------------
// JSON

constexpr std::size_t kJsonMaxDepth = 127;

enum class JsonProblem { None, Depth, LoneSurrogate, NumberRange };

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

// A \uDC00-\uDFFF escape without a leading surrogate comes out of RapidJSON as the
// ill-formed bytes ED B0..BF xx. Raw input is validated, so only escapes produce them.
bool has_surrogate(const char* s, std::size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (p[i] == 0xed && p[i + 1] >= 0xa0) return true;
    }
    return false;
}

class JsonHandler {
public:
    bool Null() { return tree.add(JsonValue()); }
    bool Bool(bool b) { return tree.add(b); }
    bool Int(int n) { return tree.add(n); }
    bool Uint(unsigned n) { return tree.add(n); }
    bool Int64(std::int64_t n) { return tree.add(n); }
    bool Uint64(std::uint64_t n) { return tree.add(n); }
    bool Double(double d) { return tree.add(finite_or_null(d)); }
    // Numbers arrive as validated text: RapidJSON 1.1.0's own full-precision conversion
    // shifts by an undefined amount for zero significands such as 0e-30.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        const char* end = s + n;
        if (std::string_view(s, n).find_first_of(".eE") == std::string_view::npos) {
            if (*s == '-') {
                std::int64_t i = 0;
                if (const auto r = std::from_chars(s, end, i); r.ec == std::errc() && r.ptr == end)
                    return tree.add(i);
            } else {
                std::uint64_t u = 0;
                if (const auto r = std::from_chars(s, end, u); r.ec == std::errc() && r.ptr == end)
                    return tree.add(u);
            }
            // Beyond 64 bits: a double.
        }
        double d = 0;
        const auto r = std::from_chars(s, end, d);
        if (r.ec == std::errc::result_out_of_range && !too_large(std::string_view(s, n))) {
            d = *s == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != end) {
            problem = JsonProblem::NumberRange;
            return false;
        }
        return tree.add(finite_or_null(d));
    }
    bool String(const char* s, rapidjson::SizeType n, bool) { return text(s, n); }
    bool Key(const char* s, rapidjson::SizeType n, bool) { return text(s, n); }
    bool StartObject() { return room() && tree.begin_object(); }
    bool EndObject(rapidjson::SizeType) { return tree.end(); }
    bool StartArray() { return room() && tree.begin_array(); }
    bool EndArray(rapidjson::SizeType) { return tree.end(); }

    detail::TreeBuilder tree;
    JsonProblem problem = JsonProblem::None;

private:
    bool room() {
        if (tree.depth() < kJsonMaxDepth) return true;
        problem = JsonProblem::Depth;
        return false;
    }
    bool text(const char* s, std::size_t n) {
        if (has_surrogate(s, n)) {
            problem = JsonProblem::LoneSurrogate;
            return false;
        }
        return tree.add(std::string(s, n));
    }
};

struct JsonError {
    std::string_view what;
    std::size_t offset;
};

std::string_view describe(rapidjson::ParseErrorCode code) {
    switch (code) {
        case rapidjson::kParseErrorDocumentEmpty:
        case rapidjson::kParseErrorValueInvalid:
            return "expected value";
        case rapidjson::kParseErrorDocumentRootNotSingular:
            return "trailing characters";
        case rapidjson::kParseErrorObjectMissName:
            return "expected string key";
        case rapidjson::kParseErrorObjectMissColon:
            return "expected ':'";
        case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
            return "expected ',' or '}'";
        case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
            return "expected ',' or ']'";
        case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
            return "invalid \\u escape";
        case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
            return "unpaired surrogate in \\u escape";
        case rapidjson::kParseErrorStringEscapeInvalid:
            return "invalid escape or control character in string";
        case rapidjson::kParseErrorStringMissQuotationMark:
            return "unterminated string";
        case rapidjson::kParseErrorStringInvalidEncoding:
            return "invalid UTF-8";
        case rapidjson::kParseErrorNumberTooBig:
            return "number out of range";
        case rapidjson::kParseErrorNumberMissFraction:
            return "expected digit after '.'";
        case rapidjson::kParseErrorNumberMissExponent:
            return "expected digit in exponent";
        default:
            return "invalid JSON";
    }
}

bool json_space(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::expected<JsonValue, JsonError> decode_json(std::span<const std::uint8_t> bytes) {
    // Iterative: nesting costs heap, not stack. Numbers as text: RawNumber converts them.
    constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
        rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag;
    // A plain MemoryStream: no byte-order mark is skipped. It reads as NUL at the end,
    // and a NUL inside the input always ends in an error or in the trailing check.
    rapidjson::MemoryStream stream(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    rapidjson::Reader reader;
    JsonHandler handler;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
    if (result.IsError()) {
        std::string_view what = describe(result.Code());
        std::size_t offset = result.Offset();
        if (result.Code() == rapidjson::kParseErrorTermination) {
            switch (handler.problem) {
                case JsonProblem::Depth:
                    what = "recursion limit exceeded";
                    break;
                case JsonProblem::LoneSurrogate:
                    what = "unpaired surrogate in \\u escape";
                    break;
                case JsonProblem::NumberRange:
                    what = "number out of range";
                    break;
                case JsonProblem::None:
                    what = "invalid JSON";
                    break;
            }
        }
        return std::unexpected(JsonError{what, offset});
    }
    if (!handler.tree.done()) return std::unexpected(JsonError{"expected value", stream.Tell()});
    for (std::size_t i = stream.Tell(); i < bytes.size(); ++i) {
        if (!json_space(bytes[i])) return std::unexpected(JsonError{"trailing characters", i});
    }
    return handler.tree.take();
}

// Lines count line feeds; columns count characters (UTF-8 lead bytes), both from 1.
std::string locate(std::span<const std::uint8_t> bytes, std::size_t offset) {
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

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void write(const JsonValue& value) { std::visit(*this, value.v); }

    void operator()(JsonValue::Null) { out_ += "null"; }
    void operator()(bool b) { out_ += b ? "true" : "false"; }
    void operator()(std::uint64_t n) { number(n); }
    void operator()(std::int64_t n) { number(n); }
    void operator()(double d) {
        char buf[64];
        const auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
        const std::string_view text(buf, static_cast<std::size_t>(end - buf));
        out_ += text;
        // Keeps a double recognisable as one when read back: 1.0, not 1.
        if (text.find_first_of(".e") == std::string_view::npos &&
            text.find("inf") == std::string_view::npos &&
            text.find("nan") == std::string_view::npos) {
            out_ += ".0";
        }
    }
    void operator()(const std::string& s) { string(s); }
    void operator()(const JsonValue::Array& array) {
        out_ += '[';
        bool first = true;
        for (const JsonValue& item : array) {
            if (!first) out_ += ',';
            first = false;
            write(item);
        }
        out_ += ']';
    }
    void operator()(const JsonValue::Object& object) {
        out_ += '{';
        bool first = true;
        for (const auto& [key, item] : object) {
            if (!first) out_ += ',';
            first = false;
            string(key);
            out_ += ':';
            write(item);
        }
        out_ += '}';
    }

private:
    template <class N>
    void number(N n) {
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
        out_.append(buf, end);
    }

    void string(std::string_view s) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += '"';
        std::size_t run = 0;  // start of the bytes not yet copied
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(s, run, i - run);
            run = i + 1;
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    out_ += "\\u00";
                    out_ += kHex[c >> 4];
                    out_ += kHex[c & 0xf];
            }
        }
        out_.append(s, run, s.size() - run);
        out_ += '"';
    }

    std::string& out_;
};

// ---------------------------------------------------------------------------------------
// MessagePack

constexpr std::size_t kMsgpackMaxDepth = 1024;

// Builds the tree straight from msgpack-cxx's parser events. Headers only announce
// counts; nothing is reserved from them, so a huge announced size costs nothing and
// simply runs out of input.
class MsgpackVisitor : public msgpack::null_visitor {
public:
    bool visit_nil() { return tree.add(JsonValue()); }
    bool visit_boolean(bool b) { return tree.add(b); }
    bool visit_positive_integer(std::uint64_t n) { return tree.add(n); }
    bool visit_negative_integer(std::int64_t n) { return tree.add(n); }
    bool visit_float32(float f) { return tree.add(finite_or_null(f)); }
    bool visit_float64(double d) { return tree.add(finite_or_null(d)); }
    bool visit_str(const char* s, std::uint32_t n) {
        if (n == 0) return tree.add(std::string());
        return detail::valid_utf8(s, n) && tree.add(std::string(s, n));
    }
    bool visit_bin(const char*, std::uint32_t) { return false; }
    bool visit_ext(const char*, std::uint32_t) { return false; }
    bool start_array(std::uint32_t) {
        return tree.depth() < kMsgpackMaxDepth && tree.begin_array();
    }
    bool end_array() { return tree.end(); }
    bool start_map(std::uint32_t) { return tree.depth() < kMsgpackMaxDepth && tree.begin_object(); }
    bool end_map() { return tree.end(); }

    detail::TreeBuilder tree;
};

void put_be(Bytes& out, std::uint64_t v, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_header(Bytes& out, std::uint8_t tag, std::uint64_t v, int width) {
    out.push_back(tag);
    put_be(out, v, width);
}

void write_msgpack_uint(Bytes& out, std::uint64_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xff) {
        put_header(out, 0xcc, n, 1);
    } else if (n <= 0xffff) {
        put_header(out, 0xcd, n, 2);
    } else if (n <= 0xffffffff) {
        put_header(out, 0xce, n, 4);
    } else {
        put_header(out, 0xcf, n, 8);
    }
}

void write_msgpack_int(Bytes& out, std::int64_t n) {
    if (n >= 0) return write_msgpack_uint(out, static_cast<std::uint64_t>(n));
    const auto bits = static_cast<std::uint64_t>(n);
    if (n >= -32) {
        out.push_back(static_cast<std::uint8_t>(bits));
    } else if (n >= INT8_MIN) {
        put_header(out, 0xd0, bits, 1);
    } else if (n >= INT16_MIN) {
        put_header(out, 0xd1, bits, 2);
    } else if (n >= INT32_MIN) {
        put_header(out, 0xd2, bits, 4);
    } else {
        put_header(out, 0xd3, bits, 8);
    }
}

// fix form below fix_limit, then the 8 (strings only), 16 and 32-bit forms.
void write_msgpack_length(Bytes& out, std::size_t n, std::uint8_t fix, std::size_t fix_limit,
                          std::uint8_t tag8, std::uint8_t tag16) {
    if (n < fix_limit) {
        out.push_back(static_cast<std::uint8_t>(fix | n));
    } else if (tag8 != 0 && n <= 0xff) {
        put_header(out, tag8, n, 1);
    } else if (n <= 0xffff) {
        put_header(out, tag16, n, 2);
    } else {
        put_header(out, static_cast<std::uint8_t>(tag16 + 1), n, 4);
    }
}

void write_msgpack(Bytes& out, const JsonValue& value);

struct MsgpackWriter {
    Bytes& out;
    void operator()(JsonValue::Null) { out.push_back(0xc0); }
    void operator()(bool b) { out.push_back(b ? 0xc3 : 0xc2); }
    void operator()(std::uint64_t n) { write_msgpack_uint(out, n); }
    void operator()(std::int64_t n) { write_msgpack_int(out, n); }
    void operator()(double d) { put_header(out, 0xcb, std::bit_cast<std::uint64_t>(d), 8); }
    void operator()(const std::string& s) { string(s); }
    void operator()(const JsonValue::Array& array) {
        write_msgpack_length(out, array.size(), 0x90, 16, 0, 0xdc);
        for (const JsonValue& item : array)
            write_msgpack(out, item);
    }
    void operator()(const JsonValue::Object& object) {
        write_msgpack_length(out, object.size(), 0x80, 16, 0, 0xde);
        for (const auto& [key, item] : object) {
            string(key);
            write_msgpack(out, item);
        }
    }
    void string(const std::string& s) {
        write_msgpack_length(out, s.size(), 0xa0, 32, 0xd9, 0xda);
        out.insert(out.end(), s.begin(), s.end());
    }
};

void write_msgpack(Bytes& out, const JsonValue& value) {
    std::visit(MsgpackWriter{out}, value.v);
}

// ---------------------------------------------------------------------------------------
// CBOR

constexpr std::size_t kCborMaxDepth = 256;

// Drives libcbor's one-item-at-a-time decoder and keeps its own stack of open
// containers, so nesting costs heap, not native stack.
class CborDecoder {
public:
    explicit CborDecoder(std::span<const std::uint8_t> bytes)
        : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    std::optional<JsonValue> run() {
        while (!tree_.done()) {
            if (pos_ == end_) return std::nullopt;
            const auto left = static_cast<std::size_t>(end_ - pos_);
            event_ = false;
            is_tag_ = false;
            const cbor_decoder_result r = cbor_stream_decode(pos_, left, &kCallbacks, this);
            if (failed_ || r.status != CBOR_DECODER_FINISHED || !event_ || r.read == 0 ||
                r.read > left)
                return std::nullopt;
            pos_ += r.read;
            after_tag_ = is_tag_;
        }
        return tree_.take();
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

    void fail() { failed_ = true; }

    void deliver(JsonValue value) {
        if (failed_ || chunks_ || !tree_.add(std::move(value))) return fail();
        item_done();
    }

    // Counts one finished item against the innermost definite container and closes
    // every container that this completes.
    void item_done() {
        while (!frames_.empty() && !frames_.back().indefinite) {
            if (--frames_.back().items_left > 0) return;
            frames_.pop_back();
            if (!tree_.end()) return fail();
        }
    }

    void open(bool object, bool indefinite, std::uint64_t count) {
        if (failed_ || chunks_ || frames_.size() >= kCborMaxDepth) return fail();
        // Every item takes at least one byte, so a larger count can never complete.
        const auto left = static_cast<std::uint64_t>(end_ - pos_);
        if (!indefinite && count > (object ? left / 2 : left)) return fail();
        if (!(object ? tree_.begin_object() : tree_.begin_array())) return fail();
        frames_.push_back(Frame{indefinite, object ? count * 2 : count});
        if (!indefinite && count == 0) {
            frames_.pop_back();
            if (!tree_.end()) return fail();
            item_done();
        }
    }

    void text(const unsigned char* data, std::size_t n) {
        if (failed_) return;
        // Trust no length that reaches past our input.
        if (data < pos_ || n > static_cast<std::size_t>(end_ - data)) return fail();
        if (!detail::valid_utf8(data, n)) return fail();
        if (chunks_) {
            chunks_->append(reinterpret_cast<const char*>(data), n);
            return;
        }
        deliver(std::string(reinterpret_cast<const char*>(data), n));
    }

    void brk() {
        if (failed_ || after_tag_) return fail();  // a tag needs an item
        if (chunks_) {
            std::string s = std::move(*chunks_);
            chunks_.reset();
            return deliver(std::move(s));
        }
        if (frames_.empty() || !frames_.back().indefinite) return fail();
        frames_.pop_back();
        if (!tree_.end()) return fail();
        item_done();
    }

    void negative(std::uint64_t n) {
        // The item means -1 - n.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail();
        deliver(-1 - static_cast<std::int64_t>(n));
    }

    static cbor_callbacks make_callbacks() {
        cbor_callbacks c{};
        c.uint8 = [](void* ctx, std::uint8_t v) { self(ctx).deliver(v); };
        c.uint16 = [](void* ctx, std::uint16_t v) { self(ctx).deliver(v); };
        c.uint32 = [](void* ctx, std::uint32_t v) { self(ctx).deliver(v); };
        c.uint64 = [](void* ctx, std::uint64_t v) { self(ctx).deliver(v); };
        c.negint8 = [](void* ctx, std::uint8_t v) { self(ctx).negative(v); };
        c.negint16 = [](void* ctx, std::uint16_t v) { self(ctx).negative(v); };
        c.negint32 = [](void* ctx, std::uint32_t v) { self(ctx).negative(v); };
        c.negint64 = [](void* ctx, std::uint64_t v) { self(ctx).negative(v); };
        c.byte_string = [](void* ctx, cbor_data, std::size_t) { self(ctx).fail(); };
        c.byte_string_start = [](void* ctx) { self(ctx).fail(); };
        c.string = [](void* ctx, cbor_data data, std::size_t n) { self(ctx).text(data, n); };
        c.string_start = [](void* ctx) {
            CborDecoder& d = self(ctx);
            if (d.chunks_) return d.fail();
            d.chunks_.emplace();
        };
        c.array_start = [](void* ctx, std::size_t n) { self(ctx).open(false, false, n); };
        c.indef_array_start = [](void* ctx) { self(ctx).open(false, true, 0); };
        c.map_start = [](void* ctx, std::size_t n) { self(ctx).open(true, false, n); };
        c.indef_map_start = [](void* ctx) { self(ctx).open(true, true, 0); };
        // Tags are transparent: the tagged item is taken as it is.
        c.tag = [](void* ctx, std::uint64_t) {
            CborDecoder& d = self(ctx);
            if (d.chunks_) d.fail();
            d.is_tag_ = true;
        };
        c.float2 = [](void* ctx, float v) { self(ctx).deliver(finite_or_null(v)); };
        c.float4 = [](void* ctx, float v) { self(ctx).deliver(finite_or_null(v)); };
        c.float8 = [](void* ctx, double v) { self(ctx).deliver(finite_or_null(v)); };
        c.undefined = [](void* ctx) { self(ctx).deliver(JsonValue()); };
        c.null = [](void* ctx) { self(ctx).deliver(JsonValue()); };
        c.boolean = [](void* ctx, bool v) { self(ctx).deliver(v); };
        c.indef_break = [](void* ctx) { self(ctx).brk(); };
        return c;
    }

    static const cbor_callbacks kCallbacks;

    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    std::vector<Frame> frames_;
    detail::TreeBuilder tree_;
    std::optional<std::string> chunks_;  // an indefinite-length text string in progress
    bool failed_ = false;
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

JsonValue proto_to_json(const google::protobuf::Value& value) {
    switch (value.kind_case()) {
        case google::protobuf::Value::kNumberValue:
            return finite_or_null(value.number_value());
        case google::protobuf::Value::kStringValue:
            return value.string_value();
        case google::protobuf::Value::kBoolValue:
            return value.bool_value();
        case google::protobuf::Value::kStructValue: {
            JsonValue::Object object;
            for (const auto& field : value.struct_value().fields())
                object.insert_or_assign(field.first, proto_to_json(field.second));
            return object;
        }
        case google::protobuf::Value::kListValue: {
            JsonValue::Array array;
            array.reserve(static_cast<std::size_t>(value.list_value().values_size()));
            for (const auto& item : value.list_value().values())
                array.push_back(proto_to_json(item));
            return array;
        }
        case google::protobuf::Value::kNullValue:
        case google::protobuf::Value::KIND_NOT_SET:
            break;
    }
    return JsonValue();
}

std::size_t varint_size(std::uint64_t n) {
    std::size_t size = 1;
    while (n >= 0x80) {
        n >>= 7;
        ++size;
    }
    return size;
}

std::size_t delimited_size(std::size_t body) {
    return 1 + varint_size(body) + body;
}

double as_double(const JsonValue& value) {
    if (const auto* u = std::get_if<std::uint64_t>(&value.v)) return static_cast<double>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&value.v)) return static_cast<double>(*i);
    return std::get<double>(value.v);
}

// Writes a JsonValue as a google.protobuf.Value in two passes: the first records the
// body size of every container in pre-order, the second writes with those sizes as
// length prefixes.
class ProtobufWriter {
public:
    explicit ProtobufWriter(Bytes& out) : out_(out) {}

    void write(const JsonValue& root) {
        const std::size_t total = measure(root);
        out_.reserve(out_.size() + total);
        next_ = 0;
        emit(root);
    }

private:
    static bool is_container(const JsonValue& v) {
        return std::holds_alternative<JsonValue::Array>(v.v) ||
               std::holds_alternative<JsonValue::Object>(v.v);
    }

    static std::size_t scalar_size(const JsonValue& v) {
        if (const auto* s = std::get_if<std::string>(&v.v)) return delimited_size(s->size());
        if (std::holds_alternative<JsonValue::Null>(v.v) || std::holds_alternative<bool>(v.v))
            return 2;
        return 9;  // number_value: tag and 8 bytes
    }

    static std::size_t entry_size(const std::string& key, std::size_t value_size) {
        return (key.empty() ? 0 : delimited_size(key.size())) + delimited_size(value_size);
    }

    std::size_t measure(const JsonValue& v) {
        if (!is_container(v)) return scalar_size(v);
        const std::size_t slot = sizes_.size();
        sizes_.push_back(0);
        std::size_t body = 0;
        if (const auto* array = std::get_if<JsonValue::Array>(&v.v)) {
            for (const JsonValue& item : *array)
                body += delimited_size(measure(item));
        } else {
            for (const auto& [key, item] : std::get<JsonValue::Object>(v.v))
                body += delimited_size(entry_size(key, measure(item)));
        }
        sizes_[slot] = body;
        return delimited_size(body);
    }

    // Size of the Value message for v, which is the next node to emit.
    std::size_t size_of_next(const JsonValue& v) const {
        return is_container(v) ? delimited_size(sizes_[next_]) : scalar_size(v);
    }

    void varint(std::uint64_t n) {
        while (n >= 0x80) {
            out_.push_back(static_cast<std::uint8_t>(n | 0x80));
            n >>= 7;
        }
        out_.push_back(static_cast<std::uint8_t>(n));
    }

    void bytes_field(std::uint8_t tag, std::string_view s) {
        out_.push_back(tag);
        varint(s.size());
        out_.insert(out_.end(), s.begin(), s.end());
    }

    void emit(const JsonValue& v) {
        if (std::holds_alternative<JsonValue::Null>(v.v)) {
            out_.insert(out_.end(), {0x08, 0x00});
        } else if (const auto* b = std::get_if<bool>(&v.v)) {
            out_.insert(out_.end(), {0x20, static_cast<std::uint8_t>(*b ? 1 : 0)});
        } else if (const auto* s = std::get_if<std::string>(&v.v)) {
            bytes_field(0x1a, *s);
        } else if (const auto* array = std::get_if<JsonValue::Array>(&v.v)) {
            out_.push_back(0x32);
            varint(sizes_[next_++]);
            for (const JsonValue& item : *array) {
                out_.push_back(0x0a);
                varint(size_of_next(item));
                emit(item);
            }
        } else if (const auto* object = std::get_if<JsonValue::Object>(&v.v)) {
            out_.push_back(0x2a);
            varint(sizes_[next_++]);
            for (const auto& [key, item] : *object) {
                const std::size_t item_size = size_of_next(item);
                out_.push_back(0x0a);
                varint(entry_size(key, item_size));
                if (!key.empty()) bytes_field(0x0a, key);  // proto3 leaves the default key out
                out_.push_back(0x12);
                varint(item_size);
                emit(item);
            }
        } else {
            const auto bits = std::bit_cast<std::uint64_t>(as_double(v));
            out_.push_back(0x11);
            for (int shift = 0; shift < 64; shift += 8)
                out_.push_back(static_cast<std::uint8_t>(bits >> shift));
        }
    }

    Bytes& out_;
    std::vector<std::size_t> sizes_;
    std::size_t next_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// SerdeEngine

std::optional<JsonValue> SerdeEngine::deserialize(std::span<const std::uint8_t> bytes,
                                                  WireFormat format) const {
    switch (format) {
        case WireFormat::Json:
            return deserialize_json(bytes);
        case WireFormat::MessagePack:
            return deserialize_msgpack(bytes);
        case WireFormat::Cbor:
            return deserialize_cbor(bytes);
        case WireFormat::Protobuf:
            return deserialize_protobuf(bytes);
    }
    return std::nullopt;
}

std::optional<JsonValue> SerdeEngine::deserialize_json(std::span<const std::uint8_t> bytes) const {
    auto result = decode_json(bytes);
    if (!result) return std::nullopt;
    return std::move(*result);
}

std::optional<JsonValue> SerdeEngine::deserialize_msgpack(
    std::span<const std::uint8_t> bytes) const {
    MsgpackVisitor visitor;
    std::size_t offset = 0;
    try {
        if (!msgpack::parse(reinterpret_cast<const char*>(bytes.data()), bytes.size(), offset,
                            visitor))
            return std::nullopt;
    } catch (const msgpack::unpack_error&) {
        return std::nullopt;
    }
    if (!visitor.tree.done()) return std::nullopt;
    return visitor.tree.take();
}

std::optional<JsonValue> SerdeEngine::deserialize_cbor(std::span<const std::uint8_t> bytes) const {
    return CborDecoder(bytes).run();
}

std::optional<JsonValue> SerdeEngine::deserialize_protobuf(
    std::span<const std::uint8_t> bytes) const {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    silence_protobuf();
    const int size = static_cast<int>(bytes.size());
    google::protobuf::io::CodedInputStream input(bytes.data(), size);
    input.SetRecursionLimit(kProtobufRecursionLimit);
    google::protobuf::Value message;
    // A zero or end-group tag stops parsing without an error; only reaching the end of
    // the input counts as consuming the whole message.
    if (!message.ParseFromCodedStream(&input) || !input.ConsumedEntireMessage())
        return std::nullopt;
    return proto_to_json(message);
}

PooledBuffer SerdeEngine::serialize_msgpack(const JsonValue& value) {
    PooledBuffer buffer = pool_acquire();
    write_msgpack(buffer.bytes(), value);
    return buffer;
}

PooledBuffer SerdeEngine::serialize_protobuf(const JsonValue& value) {
    PooledBuffer buffer = pool_acquire();
    ProtobufWriter(buffer.bytes()).write(value);
    return buffer;
}

std::expected<JsonValue, std::string> parse_json(std::span<const std::uint8_t> bytes) {
    auto result = decode_json(bytes);
    if (!result)
        return std::unexpected(std::string(result.error().what) +
                               locate(bytes, result.error().offset));
    return std::move(*result);
}

void write_json(const JsonValue& value, std::string& out) {
    JsonWriter(out).write(value);
}

}  // namespace quarn::serde
