#pragma once

// Independent decoders to compare the engine's with: JSON through RapidJSON's reader and
// MessagePack through msgpack-cxx's parser, both building a JsonValue by the engine's
// rules (64-bit integers, non-finite numbers as null, text keys only, the last of a
// repeated key kept, JSON nesting at most 127, MessagePack 1024).

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <msgpack.hpp>

#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>

#include "serde/detail/tree_builder.hpp"
#include "serde/detail/utf8.hpp"

namespace quarn::fuzz::reference {

using serde::JsonValue;
using serde::detail::TreeBuilder;

inline bool real(TreeBuilder& tree, double d) {
    return std::isfinite(d) ? tree.real(d) : tree.null();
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
        if (!serde::detail::valid_utf8(s, n)) return false;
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
        return serde::detail::valid_utf8(s, n) && tree.text(std::string_view(s, n));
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

}  // namespace quarn::fuzz::reference
