#include "serde/decode.hpp"

#include <cbor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <msgpack.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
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
    explicit JsonHandler(ValueSink& s) : sink(s) {}

    bool Null() { return sink.null(); }
    bool Bool(bool b) { return sink.boolean(b); }
    bool Int(int n) { return integer(n); }
    bool Uint(unsigned n) { return sink.integer(n); }
    bool Int64(std::int64_t n) { return integer(n); }
    bool Uint64(std::uint64_t n) { return sink.integer(n); }
    bool Double(double d) { return real_or_null(sink, d); }
    // Numbers arrive as validated text: RapidJSON 1.1.0's own full-precision conversion
    // shifts by an undefined amount for zero significands such as 0e-30.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        const char* end = s + n;
        if (std::string_view(s, n).find_first_of(".eE") == std::string_view::npos) {
            if (*s == '-') {
                std::int64_t i = 0;
                if (const auto r = std::from_chars(s, end, i); r.ec == std::errc() && r.ptr == end)
                    return integer(i);
            } else {
                std::uint64_t u = 0;
                if (const auto r = std::from_chars(s, end, u); r.ec == std::errc() && r.ptr == end)
                    return sink.integer(u);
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
        return real_or_null(sink, d);
    }
    bool String(const char* s, rapidjson::SizeType n, bool) { return text(s, n); }
    bool Key(const char* s, rapidjson::SizeType n, bool) { return text(s, n); }
    bool StartObject() { return room() && sink.begin_object(); }
    bool EndObject(rapidjson::SizeType) { return sink.end(); }
    bool StartArray() { return room() && sink.begin_array(); }
    bool EndArray(rapidjson::SizeType) { return sink.end(); }

    ValueSink& sink;
    JsonProblem problem = JsonProblem::None;

private:
    bool integer(std::int64_t n) {
        return n < 0 ? sink.negative(n) : sink.integer(static_cast<std::uint64_t>(n));
    }
    bool room() {
        if (sink.depth() < kJsonMaxDepth) return true;
        problem = JsonProblem::Depth;
        return false;
    }
    bool text(const char* s, std::size_t n) {
        if (has_surrogate(s, n)) {
            problem = JsonProblem::LoneSurrogate;
            return false;
        }
        return sink.text(std::string_view(s, n));
    }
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

std::expected<void, DecodeError> decode_json(std::span<const std::uint8_t> bytes, ValueSink& sink) {
    // Iterative: nesting costs heap, not stack. Numbers as text: RawNumber converts them.
    constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
        rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag;
    // A plain MemoryStream: no byte-order mark is skipped. It reads as NUL at the end,
    // and a NUL inside the input always ends in an error or in the trailing check.
    rapidjson::MemoryStream stream(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    rapidjson::Reader reader;
    JsonHandler handler(sink);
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
        return std::unexpected(DecodeError{what, offset});
    }
    if (!sink.done()) return std::unexpected(DecodeError{"expected value", stream.Tell()});
    for (std::size_t i = stream.Tell(); i < bytes.size(); ++i) {
        if (!json_space(bytes[i])) return std::unexpected(DecodeError{"trailing characters", i});
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// MessagePack

constexpr std::size_t kMsgpackMaxDepth = 1024;

// Hands msgpack-cxx's parser events to the sink. Headers only announce
// counts; nothing is reserved from them, so a huge announced size costs nothing and
// simply runs out of input.
class MsgpackVisitor : public msgpack::null_visitor {
public:
    explicit MsgpackVisitor(ValueSink& s) : sink(s) {}

    bool visit_nil() { return sink.null(); }
    bool visit_boolean(bool b) { return sink.boolean(b); }
    bool visit_positive_integer(std::uint64_t n) { return sink.integer(n); }
    // msgpack-cxx reports a signed encoding of a value >= 0 here too.
    bool visit_negative_integer(std::int64_t n) {
        return n < 0 ? sink.negative(n) : sink.integer(static_cast<std::uint64_t>(n));
    }
    bool visit_float32(float f) { return real_or_null(sink, f); }
    bool visit_float64(double d) { return real_or_null(sink, d); }
    bool visit_str(const char* s, std::uint32_t n) {
        if (n == 0) return sink.text({});
        return detail::valid_utf8(s, n) && sink.text(std::string_view(s, n));
    }
    bool visit_bin(const char*, std::uint32_t) { return false; }
    bool visit_ext(const char*, std::uint32_t) { return false; }
    bool start_array(std::uint32_t) {
        return sink.depth() < kMsgpackMaxDepth && sink.begin_array();
    }
    bool end_array() { return sink.end(); }
    bool start_map(std::uint32_t) { return sink.depth() < kMsgpackMaxDepth && sink.begin_object(); }
    bool end_map() { return sink.end(); }

    ValueSink& sink;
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
                const bool short_input = !failed_ && r.status == CBOR_DECODER_NEDATA;
                return std::unexpected(
                    DecodeError{short_input ? "unexpected end of data" : "invalid CBOR", offset()});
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

    void fail() { failed_ = true; }

    std::size_t offset() const noexcept { return static_cast<std::size_t>(pos_ - start_); }

    // One complete item: `emit` hands it to the sink.
    template <class Emit>
    void deliver(Emit emit) {
        if (failed_ || chunks_ || !emit(sink_)) return fail();
        item_done();
    }

    // Counts one finished item against the innermost definite container and closes
    // every container that this completes.
    void item_done() {
        while (!frames_.empty() && !frames_.back().indefinite) {
            if (--frames_.back().items_left > 0) return;
            frames_.pop_back();
            if (!sink_.end()) return fail();
        }
    }

    void open(bool object, bool indefinite, std::uint64_t count) {
        if (failed_ || chunks_ || frames_.size() >= kCborMaxDepth) return fail();
        // Every item takes at least one byte, so a larger count can never complete.
        const auto left = static_cast<std::uint64_t>(end_ - pos_);
        if (!indefinite && count > (object ? left / 2 : left)) return fail();
        if (!(object ? sink_.begin_object() : sink_.begin_array())) return fail();
        frames_.push_back(Frame{indefinite, object ? count * 2 : count});
        if (!indefinite && count == 0) {
            frames_.pop_back();
            if (!sink_.end()) return fail();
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
        deliver([&](ValueSink& s) {
            return s.text(std::string_view(reinterpret_cast<const char*>(data), n));
        });
    }

    void brk() {
        if (failed_ || after_tag_) return fail();  // a tag needs an item
        if (chunks_) {
            const std::string whole = std::move(*chunks_);
            chunks_.reset();
            return deliver([&](ValueSink& s) { return s.text(whole); });
        }
        if (frames_.empty() || !frames_.back().indefinite) return fail();
        frames_.pop_back();
        if (!sink_.end()) return fail();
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
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail();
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
    if (!proto_to_sink(message, sink)) return std::unexpected(DecodeError{"invalid value", 0});
    return {};
}

std::expected<void, DecodeError> decode_msgpack(std::span<const std::uint8_t> bytes,
                                                ValueSink& sink) {
    MsgpackVisitor visitor(sink);
    std::size_t offset = 0;
    try {
        if (!msgpack::parse(reinterpret_cast<const char*>(bytes.data()), bytes.size(), offset,
                            visitor))
            return std::unexpected(DecodeError{"invalid MessagePack", offset});
    } catch (const msgpack::unpack_error&) {
        return std::unexpected(DecodeError{"invalid MessagePack", offset});
    }
    if (!sink.done()) return std::unexpected(DecodeError{"unexpected end of data", offset});
    return {};  // bytes after the value are not looked at
}

}  // namespace

std::expected<void, DecodeError> decode(std::span<const std::uint8_t> bytes, WireFormat format,
                                        ValueSink& sink) {
    switch (format) {
        case WireFormat::Json:
            return decode_json(bytes, sink);
        case WireFormat::MessagePack:
            return decode_msgpack(bytes, sink);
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
