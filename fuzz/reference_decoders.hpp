#pragma once

// Independent decoders to compare the engine's with: JSON through RapidJSON's reader,
// MessagePack through msgpack-cxx's parser, CBOR through libcbor's and Protocol Buffers
// through the protobuf library's own message classes, each building a JsonValue by
// the engine's rules (64-bit integers, non-finite numbers as null, text keys only, the last of a
// repeated key kept, JSON nesting at most 127, MessagePack 1024).

#include <cbor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <msgpack.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "serde/detail/tree_builder.hpp"
#include "text/utf8.hpp"

namespace quarn::fuzz::reference {

using serde::JsonValue;
using serde::detail::TreeBuilder;

inline bool real(serde::ValueSink& sink, double d) {
    return std::isfinite(d) ? sink.real(d) : sink.null();
}

inline bool integer(TreeBuilder& tree, std::int64_t n) {
    return n < 0 ? tree.negative(n) : tree.integer(static_cast<std::uint64_t>(n));
}

// RapidJSON keeps numbers as text here: its own conversion of 1.1.0 is not exact.
class JsonHandler {
public:
    bool Null() { return tree.null(); }
    bool Bool(bool b) { return tree.boolean(b); }
    bool Int(int n) { return integer(tree, n); }
    bool Uint(unsigned n) { return tree.integer(n); }
    bool Int64(std::int64_t n) { return integer(tree, n); }
    bool Uint64(std::uint64_t n) { return tree.integer(n); }
    bool Double(double d) { return real(tree, d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        const char* end = s + n;
        if (std::string_view(s, n).find_first_of(".eE") == std::string_view::npos) {
            std::int64_t i = 0;
            std::uint64_t u = 0;
            if (*s == '-') {
                if (const auto r = std::from_chars(s, end, i); r.ec == std::errc() && r.ptr == end)
                    return integer(tree, i);
            } else if (const auto r = std::from_chars(s, end, u);
                       r.ec == std::errc() && r.ptr == end) {
                return tree.integer(u);
            }
        }
        // strtod, not from_chars: another implementation to compare with.
        const std::string text(s, n);
        const double d = std::strtod(text.c_str(), nullptr);
        if (std::isinf(d)) return false;  // out of range
        return real(tree, d);
    }
    bool String(const char* s, rapidjson::SizeType n, bool) { return text(s, n); }
    bool Key(const char* s, rapidjson::SizeType n, bool) { return text(s, n); }
    bool StartObject() { return tree.depth() < 127 && tree.begin_object(); }
    bool EndObject(rapidjson::SizeType) { return tree.end(); }
    bool StartArray() { return tree.depth() < 127 && tree.begin_array(); }
    bool EndArray(rapidjson::SizeType) { return tree.end(); }

    TreeBuilder tree;

private:
    bool text(const char* s, std::size_t n) {
        // RapidJSON lets a lone \uDC00-\uDFFF escape through as ED B0..BF.
        if (!text::valid_utf8(s, n)) return false;
        return tree.text(std::string_view(s, n));
    }
};

// Null when RapidJSON cannot judge: it refuses an exponent beyond the double range before
// looking at the significand, so 0e400 (which is 0) is an error to it.
inline std::optional<std::optional<JsonValue>> json(std::span<const std::uint8_t> bytes) {
    constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
        rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag;
    rapidjson::MemoryStream stream(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    rapidjson::Reader reader;
    JsonHandler handler;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
    if (result.Code() == rapidjson::kParseErrorNumberTooBig) return std::nullopt;
    if (result.IsError() || !handler.tree.done()) return std::optional<JsonValue>();
    for (std::size_t i = stream.Tell(); i < bytes.size(); ++i) {
        const std::uint8_t c = bytes[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::optional<JsonValue>();
    }
    return std::optional<JsonValue>(handler.tree.take());
}

class MsgpackVisitor : public msgpack::null_visitor {
public:
    bool visit_nil() { return tree.null(); }
    bool visit_boolean(bool b) { return tree.boolean(b); }
    bool visit_positive_integer(std::uint64_t n) { return tree.integer(n); }
    bool visit_negative_integer(std::int64_t n) { return integer(tree, n); }
    bool visit_float32(float f) { return real(tree, f); }
    bool visit_float64(double d) { return real(tree, d); }
    bool visit_str(const char* s, std::uint32_t n) {
        return text::valid_utf8(s, n) && tree.text(std::string_view(s, n));
    }
    bool visit_bin(const char*, std::uint32_t) { return false; }
    bool visit_ext(const char*, std::uint32_t) { return false; }
    bool start_array(std::uint32_t) { return tree.depth() < 1024 && tree.begin_array(); }
    bool end_array() { return tree.end(); }
    bool start_map(std::uint32_t) { return tree.depth() < 1024 && tree.begin_object(); }
    bool end_map() { return tree.end(); }

    TreeBuilder tree;
};

inline std::optional<JsonValue> msgpack(std::span<const std::uint8_t> bytes) {
    MsgpackVisitor visitor;
    std::size_t offset = 0;
    try {
        if (!msgpack::parse(reinterpret_cast<const char*>(bytes.data()), bytes.size(), offset,
                            visitor))
            return {};
    } catch (const msgpack::unpack_error&) {
        return {};
    }
    if (!visitor.tree.done()) return {};
    return visitor.tree.take();
}

inline constexpr std::size_t kCborMaxDepth = 256;

// libcbor's one-item-at-a-time decoder, with a stack of open containers.
class CborDecoder {
public:
    CborDecoder(std::span<const std::uint8_t> bytes, serde::ValueSink& sink)
        : start_(bytes.data()),
          pos_(bytes.data()),
          end_(bytes.data() + bytes.size()),
          sink_(sink) {}

    std::expected<void, serde::DecodeError> run() {
        while (!sink_.done()) {
            if (pos_ == end_)
                return std::unexpected(serde::DecodeError{"unexpected end of data", offset()});
            const auto left = static_cast<std::size_t>(end_ - pos_);
            event_ = false;
            is_tag_ = false;
            const cbor_decoder_result r = cbor_stream_decode(pos_, left, &kCallbacks, this);
            if (failed_ || r.status != CBOR_DECODER_FINISHED || !event_ || r.read == 0 ||
                r.read > left) {
                const char* why = failed_                           ? why_
                                  : r.status == CBOR_DECODER_NEDATA ? "unexpected end of data"
                                                                    : "invalid CBOR";
                return std::unexpected(serde::DecodeError{why, offset()});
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
        if (!text::valid_utf8(data, n)) return fail("invalid UTF-8 in string");
        if (chunks_) {
            chunks_->append(reinterpret_cast<const char*>(data), n);
            return;
        }
        deliver([&](serde::ValueSink& s) {
            return s.text(std::string_view(reinterpret_cast<const char*>(data), n));
        });
    }

    void brk() {
        if (failed_) return;
        if (after_tag_) return fail("a tag without its item");
        if (chunks_) {
            const std::string whole = std::move(*chunks_);
            chunks_.reset();
            return deliver([&](serde::ValueSink& s) { return s.text(whole); });
        }
        if (frames_.empty() || !frames_.back().indefinite) return fail("unexpected break");
        frames_.pop_back();
        if (!sink_.end()) return refused();
        item_done();
    }

    void unsigned_item(std::uint64_t n) {
        deliver([n](serde::ValueSink& s) { return s.integer(n); });
    }

    void real_item(double d) {
        deliver([d](serde::ValueSink& s) { return real(s, d); });
    }

    void negative(std::uint64_t n) {
        // The item means -1 - n.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail("integer out of range");
        deliver([n](serde::ValueSink& s) { return s.negative(-1 - static_cast<std::int64_t>(n)); });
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
        c.undefined = [](void* ctx) {
            self(ctx).deliver([](serde::ValueSink& s) { return s.null(); });
        };
        c.null = [](void* ctx) { self(ctx).deliver([](serde::ValueSink& s) { return s.null(); }); };
        c.boolean = [](void* ctx, bool v) {
            self(ctx).deliver([v](serde::ValueSink& s) { return s.boolean(v); });
        };
        c.indef_break = [](void* ctx) { self(ctx).brk(); };
        return c;
    }

    static const cbor_callbacks kCallbacks;

    const std::uint8_t* start_;
    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    serde::ValueSink& sink_;
    std::vector<Frame> frames_;
    std::optional<std::string> chunks_;  // an indefinite-length text string in progress
    bool failed_ = false;
    const char* why_ = nullptr;
    bool event_ = false;      // whether the last decoder step reached a callback
    bool is_tag_ = false;     // whether that callback was a tag
    bool after_tag_ = false;  // whether the previous step was a tag
};

inline const cbor_callbacks CborDecoder::kCallbacks = CborDecoder::make_callbacks();

// Null when libcbor cannot judge: it refuses the one-byte tags 6 to 20 (heads C6..D4),
// which are well-formed CBOR.
inline std::optional<std::optional<JsonValue>> cbor(std::span<const std::uint8_t> bytes) {
    TreeBuilder tree;
    if (const auto decoded = CborDecoder(bytes, tree).run(); !decoded) {
        const std::size_t at = decoded.error().offset;
        if (at < bytes.size() && bytes[at] >= 0xc6 && bytes[at] <= 0xd4) return std::nullopt;
        return std::optional<JsonValue>();
    }
    return std::optional<JsonValue>(tree.take());
}

inline constexpr int kProtobufRecursionLimit = 100;

inline void discard_protobuf_log(google::protobuf::LogLevel, const char*, int, const std::string&) {
}

inline void silence_protobuf() {
    // Invalid UTF-8 in a string field would otherwise be reported on stderr.
    static const bool installed = [] {
        google::protobuf::SetLogHandler(&discard_protobuf_log);
        return true;
    }();
    (void)installed;
}

inline bool proto_to_sink(const google::protobuf::Value& value, serde::ValueSink& sink) {
    switch (value.kind_case()) {
        case google::protobuf::Value::kNumberValue:
            return real(sink, value.number_value());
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

// The protobuf library's own parse of a google.protobuf.Value.
inline std::optional<JsonValue> protobuf(std::span<const std::uint8_t> bytes) {
    silence_protobuf();
    google::protobuf::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
    input.SetRecursionLimit(kProtobufRecursionLimit);
    google::protobuf::Value message;
    // A zero or end-group tag stops parsing without an error; only reaching the end of
    // the input counts as consuming the whole message.
    if (!message.ParseFromCodedStream(&input) || !input.ConsumedEntireMessage()) return {};
    TreeBuilder tree;
    if (!proto_to_sink(message, tree)) return {};
    return tree.take();
}

// The engine's result against a reference's verdict (none: the reference cannot judge
// this input): both refuse it, or both decode it to the same value.
inline void check_like(const std::optional<JsonValue>& value,
                       const std::optional<std::optional<JsonValue>>& verdict) {
    if (!verdict) return;
    const std::optional<JsonValue>& expected = *verdict;
    if (value.has_value() == expected.has_value() && (!value || *value == *expected)) return;
    std::fprintf(stderr, "decoded %d, the reference %d\n", value.has_value(), expected.has_value());
    std::abort();
}

}  // namespace quarn::fuzz::reference
