#pragma once

// What every decoder target checks about a value it decoded: encoding it again and
// decoding that gives the same value, as MessagePack and, where JSON's depth limit allows,
// as JSON text, whose own writing is stable.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>

#include "serde/engine.hpp"

namespace quarn::fuzz {

using serde::JsonValue;

inline std::size_t depth(const JsonValue& value) {
    std::size_t deepest = 0;
    if (const auto* a = std::get_if<JsonValue::Array>(&value.v)) {
        for (const JsonValue& item : *a)
            deepest = std::max(deepest, depth(item));
        return deepest + 1;
    }
    if (const auto* o = std::get_if<JsonValue::Object>(&value.v)) {
        for (const auto& [key, item] : *o)
            deepest = std::max(deepest, depth(item));
        return deepest + 1;
    }
    return 0;
}

[[noreturn]] inline void round_trip_failed(const char* how, const JsonValue& value) {
    std::string text;
    serde::write_json(value, text);
    std::fprintf(stderr, "%s round trip changed the value: %.2000s\n", how, text.c_str());
    std::abort();
}

inline std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline void check_round_trips(serde::SerdeEngine& engine, const JsonValue& value) {
    const serde::PooledBuffer packed = engine.serialize_msgpack(value);
    const auto unpacked = engine.deserialize_msgpack(packed.bytes());
    if (!unpacked || *unpacked != value) round_trip_failed("MessagePack", value);

    // Deeper trees are refused by JSON's nesting limit (128).
    if (depth(value) > 120) return;
    std::string text;
    serde::write_json(value, text);
    const auto parsed = serde::parse_json(span_of(text));
    if (!parsed || *parsed != value) round_trip_failed("JSON", value);
    std::string again;
    serde::write_json(*parsed, again);
    if (again != text) round_trip_failed("JSON text", value);
}

}  // namespace quarn::fuzz
