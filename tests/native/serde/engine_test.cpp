/*
 * Tests the serde engine's four wire formats (JSON, MessagePack, CBOR and Protocol Buffers) and
 * the buffer pool behind its encoders. Inputs are written as hex or raw text and turned into byte
 * vectors. Expected values are written as JSON text and parsed by J; the JSON reader itself is
 * checked against values built by hand. Decoding tables compare SerdeEngine::deserialize with the
 * expected optional value, where nullopt means the input is refused. Encoding tables check the
 * exact bytes or size, then decode the result again. The BufferPool tests follow PooledBuffer
 * loans from acquire to return: size classes, the idle-buffer cap, reuse order, moves, and pool
 * lifetime.
 */
#include "serde/engine.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serde/buffer_pool.hpp"
#include "serde/format.hpp"
#include "serde/json_value.hpp"

namespace quarn::serde {

// gtest finds this overload by argument-dependent lookup, because it is in JsonValue's namespace,
// and uses it to print values in failure messages as JSON text.
void PrintTo(const JsonValue& value, std::ostream* os) {
    std::string text;
    write_json(value, text);
    *os << text;
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::string_view_literals;

// Reads two hex digits per byte and skips spaces, so "0a 09" and "0a09" give the same two bytes;
// spaces must not split a pair.
Bytes hex(std::string_view s) {
    Bytes out;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes raw(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Bytes repeat(const Bytes& unit, std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i)
        out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The inverse of hex: lower-case pairs separated by single spaces, used to print byte inputs in
// failure messages.
std::string dump(const Bytes& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
    return out;
}

// Expected values written as JSON text; the JSON reader itself is checked against
// hand-built values in JsonDecode.Table.
JsonValue J(std::string_view text) {
    // A malformed expectation is reported as a test failure and then gives a null value, so the
    // rest of the table still runs.
    auto value = parse_json(raw(text));
    if (!value) ADD_FAILURE() << "bad expectation " << text << ": " << value.error();
    return value.value_or(JsonValue());
}

std::optional<JsonValue> JO(const char* text) {
    // nullptr marks a row whose input must be refused.
    if (text == nullptr) return std::nullopt;
    return J(text);
}

JsonValue arr(std::initializer_list<JsonValue> items) {
    return JsonValue::Array(items);
}

JsonValue obj(std::initializer_list<std::pair<const std::string, JsonValue>> members) {
    return JsonValue::Object(members);
}

// Nesting depth of the first-element chain: [[[]]] is 3.
std::size_t depth_of(const JsonValue& value) {
    std::size_t depth = 0;
    const JsonValue* v = &value;
    while (true) {
        // Follows the first element of each array, or the first member of each object in its
        // iteration order, adding one per container until it reaches a scalar or an empty
        // container.
        if (const auto* a = std::get_if<JsonValue::Array>(&v->v)) {
            ++depth;
            if (a->empty()) return depth;
            v = &a->front();
        } else if (const auto* o = std::get_if<JsonValue::Object>(&v->v)) {
            ++depth;
            if (o->empty()) return depth;
            v = &o->begin()->second;
        } else {
            return depth;
        }
    }
}

// A row of a decoding table: the input as hex, the value as JSON text (nullptr: refused).
struct DecodeCase {
    std::string_view bytes;
    const char* expected;
};

void expect_decodes(WireFormat format, std::span<const DecodeCase> cases) {
    SerdeEngine engine;
    for (const auto& c : cases)
        EXPECT_EQ(engine.deserialize(hex(c.bytes), format), JO(c.expected)) << c.bytes;
}

// n nested arrays (n >= 1) in each format.
Bytes json_nested(std::size_t n) {
    return raw(std::string(n, '[') + std::string(n, ']'));
}
Bytes msgpack_nested(std::size_t n) {
    // n - 1 one-element array headers followed by an empty-array header; n must be at least 1,
    // because n - 1 would wrap for 0.
    return concat(Bytes(n - 1, 0x91), {0x90});
}
Bytes cbor_nested(std::size_t n) {
    return concat(Bytes(n - 1, 0x81), {0x80});
}

void put_varint(Bytes& out, std::size_t n) {
    // Seven bits per byte, lowest group first, with the top bit set on every byte but the last.
    // For example, 300 gives 0xac then 0x02.
    while (n >= 0x80) {
        // The cast keeps only the low eight bits, so n | 0x80 is the current seven-bit group with
        // the continuation bit set.
        out.push_back(static_cast<std::uint8_t>(n | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(n));
}

// A google.protobuf.Value of n nested list_values around a null, built outside-in
// from precomputed lengths so that deep inputs stay linear to build.
Bytes protobuf_nested(std::size_t n) {
    // value_len[i] and list_len[i] are the encoded sizes of the i-th Value and ListValue counted
    // from the null, so every length prefix is known before any byte is written.
    std::vector<std::size_t> value_len(n + 1), list_len(n + 1);
    auto varint_len = [](std::size_t x) {
        std::size_t len = 1;
        while (x >= 0x80)
            x >>= 7, ++len;
        return len;
    };
    value_len[0] = 2;  // 08 00
    for (std::size_t i = 1; i <= n; ++i) {
        // A ListValue is one tag byte, the varint length of the inner Value, then that Value; from
        // value_len[0] = 2 this gives list_len[1] = 1 + 1 + 2 = 4, and then value_len[1] = 1 + 1 +
        // 4 = 6.
        list_len[i] = 1 + varint_len(value_len[i - 1]) + value_len[i - 1];
        value_len[i] = 1 + varint_len(list_len[i]) + list_len[i];
    }
    Bytes out;
    // Writes the outermost level first: each level is a tag and the length of its list, then a tag
    // and the length of the inner value, with the null's two bytes last.
    for (std::size_t i = n; i >= 1; --i) {
        out.push_back(0x32);
        put_varint(out, list_len[i]);
        out.push_back(0x0a);
        put_varint(out, value_len[i - 1]);
    }
    out.insert(out.end(), {0x08, 0x00});
    return out;
}

// ---------------------------------------------------------------------------------------

TEST(ParseFormat, Table) {
    // Names are matched after trimming whitespace and with Unicode-aware case folding, and any
    // name outside every group gives Json. In the rows naming two formats, JSON beats the others,
    // MessagePack beats CBOR, and CBOR beats Protocol Buffers.
    const struct {
        std::string_view name;
        WireFormat expected;
    } cases[] = {
        {"JSON", WireFormat::Json},
        {"Json", WireFormat::Json},
        {"  application/json \t", WireFormat::Json},
        {"text/json", WireFormat::Json},
        {"json", WireFormat::Json},
        {"MsgPack", WireFormat::MessagePack},
        {"messagepack", WireFormat::MessagePack},
        {"application/vnd.msgpack", WireFormat::MessagePack},
        {"application/x-msgpack", WireFormat::MessagePack},
        {"msgpac\u212a", WireFormat::MessagePack},  // KELVIN SIGN lower-cases to k
        {"CBOR", WireFormat::Cbor},
        {"application/cbor", WireFormat::Cbor},
        {"proto", WireFormat::Protobuf},
        {"Protobuf", WireFormat::Protobuf},
        {"application/x-protobuf", WireFormat::Protobuf},
        {"xml", WireFormat::Json},
        {"yaml", WireFormat::Json},
        {"", WireFormat::Json},
        {"cbor+json", WireFormat::Json},
        {"msgpack+cbor", WireFormat::MessagePack},
        {"cbor+proto", WireFormat::Cbor},
        {"j s o n", WireFormat::Json},
        {"jsοn", WireFormat::Json},  // Greek omicron: no group matches
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_format(c.name), c.expected) << '"' << c.name << '"';
}

// ---------------------------------------------------------------------------------------
// JSON

TEST(JsonDecode, Table) {
    constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::string_view text;
        std::optional<JsonValue> expected;
    } cases[] = {
        {"[1, 2]  \n", arr({1, 2})},
        {" \t\r\n{}\r\n", obj({})},
        {"[1, 2] x", std::nullopt},
        {"[1, 2]\f", std::nullopt},
        {"[1]\0"sv, std::nullopt},
        {"[1]]", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"null", JsonValue()},
        {"true", true},
        {"false", false},
        {"nul", std::nullopt},
        {"0", 0},
        {"-0", 0},
        {"-1", -1},
        {"1.5", 1.5},
        {"0.1", 0.1},
        {"1e2", 100.0},
        {"-0.0", -0.0},
        {"18446744073709551615", u64max},
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775808", i64min},
        {"-9223372036854775809", -9223372036854775809.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1E400", std::nullopt},
        {"17976931348623159e292", std::nullopt},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"2.4703282292062328e-324", 5e-324},
        {"1e-400", 0.0},
        {"0e-30", 0.0},
        {"0.000000000000000000000000000", 0.0},
        {"0.0000000000000000000000000012", 1.2e-27},
        {"1E+2", 100.0},
        {"0.1e1", 1.0},
        {"01", std::nullopt},
        {"1.", std::nullopt},
        {".5", std::nullopt},
        {"+1", std::nullopt},
        {"NaN", std::nullopt},
        {"Infinity", std::nullopt},
        {"\"a\\u00e9\\ud83d\\ude00\\n\"", "a\u00e9\U0001F600\n"},
        {"\"a\\u0000b\"", std::string("a\0b", 3)},
        {"\"\xe2\x82\xac\"", "\u20ac"},
        {"\"\\udc00\"", std::nullopt},
        {"\"\\ud800\"", std::nullopt},
        {"\"\\ud800\\u0041\"", std::nullopt},
        {"\"\xff\"", std::nullopt},
        {"\"\xed\xa0\x80\"", std::nullopt},
        {"\"\xc0\x80\"", std::nullopt},
        {"\"a\x01\"", std::nullopt},
        {"\"a\0b\""sv, std::nullopt},
        {"\"\\x\"", std::nullopt},
        {"\xef\xbb\xbf[1]", std::nullopt},
        {"// c\n1", std::nullopt},
        {"{\"b\":1,\"a\":2,\"b\":[3]}", obj({{"a", 2}, {"b", arr({3})}})},
        {"[1,]", std::nullopt},
        {"{,}", std::nullopt},
        {"{\"a\"}", std::nullopt},
        {"{1:2}", std::nullopt},
        {"[1 2]", std::nullopt},
        {"{\"a\":1,}", std::nullopt},
        {"[", std::nullopt},
    };
    SerdeEngine engine;
    for (const auto& c : cases) {
        const Bytes bytes = raw(c.text);
        EXPECT_EQ(engine.deserialize(bytes, WireFormat::Json), c.expected) << dump(bytes);
        const auto parsed = parse_json(bytes);
        EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, c.expected) << dump(bytes);
    }
    // Integers keep their kind.
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(J("0").v));
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(J("-1").v));
    EXPECT_TRUE(std::holds_alternative<double>(J("1.0").v));
    EXPECT_TRUE(std::holds_alternative<double>(J("18446744073709551616").v));
}

// Each format's nesting budget is exact, and a hostile depth fails without exhausting the
// stack. Protocol Buffers count messages: each list level is two (ListValue and Value).
TEST(Decode, DepthBudgets) {
    const struct {
        WireFormat format;
        std::size_t budget;
        Bytes (*nested)(std::size_t);
    } rows[] = {
        {WireFormat::Json, 127, json_nested},
        {WireFormat::MessagePack, 1024, msgpack_nested},
        {WireFormat::Cbor, 256, cbor_nested},
        {WireFormat::Protobuf, 50, protobuf_nested},
    };
    SerdeEngine engine;
    for (const auto& row : rows) {
        // The exact budget must still decode, with the nesting depth preserved.
        const auto ok = engine.deserialize(row.nested(row.budget), row.format);
        ASSERT_TRUE(ok) << row.budget;
        EXPECT_EQ(depth_of(*ok), row.budget);
        // One level over the budget is refused.
        EXPECT_FALSE(engine.deserialize(row.nested(row.budget + 1), row.format)) << row.budget;
        // A depth of 100,000 must be refused too, by the depth check rather than by running out of
        // stack.
        EXPECT_FALSE(engine.deserialize(row.nested(100000), row.format)) << row.budget;
    }
}

TEST(JsonDecode, NestingCountsObjectsAndNotSiblings) {
    SerdeEngine engine;

    std::string objects;
    for (int i = 0; i < 127; ++i)
        objects += "{\"a\":";
    // 127 nested objects decode; one more is refused, so objects and arrays share the same budget.
    EXPECT_TRUE(engine.deserialize_json(raw(objects + "1" + std::string(127, '}'))));
    EXPECT_FALSE(engine.deserialize_json(raw("{\"a\":" + objects + "1" + std::string(128, '}'))));

    // Siblings do not add up: only nesting counts.
    std::string wide = "[";
    // 200 siblings, each 100 levels deep, stay within the budget, because depth returns to 1 after
    // each sibling.
    for (int i = 0; i < 200; ++i)
        wide += std::string(100, '[') + std::string(100, ']') + ",";
    wide += "1]";
    EXPECT_TRUE(engine.deserialize_json(raw(wide)));
}

TEST(ParseJson, ErrorNamesProblemAndPlace) {
    static const std::string kDeep(128, '[');
    const struct {
        std::string_view text;
        std::string_view message;
    } cases[] = {
        {"", "expected value at line 1 column 1"},
        {"  ", "expected value at line 1 column 3"},
        {"[1, 2] x", "trailing characters at line 1 column 8"},
        {"{}\n\n  x", "trailing characters at line 3 column 3"},
        {"[1,\n  ]", "expected value at line 2 column 3"},
        {"{\"\xc3\xa9\": x}", "expected value at line 1 column 7"},  // columns count characters
        {"[1 2]", "expected ',' or ']' at line 1 column 4"},
        {"{\"a\" 1}", "expected ':' at line 1 column 6"},
        {"{1:2}", "expected string key at line 1 column 2"},
        {"\"abc", "unterminated string at line 1 column 5"},
        {"\"\xff\"", "invalid UTF-8 at line 1 column 2"},
        {"1E400", "number out of range at line 1 column 1"},
        {"\"\\ud800\\u0041\"", "unpaired surrogate in \\u escape at line 1 column 2"},
        {kDeep, "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        const auto result = parse_json(raw(c.text));
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error(), c.message) << c.text;
    }
}

TEST(WriteJson, Table) {
    const struct {
        JsonValue value;
        std::string_view text;
    } cases[] = {
        {JsonValue(), "null"},
        {true, "true"},
        {false, "false"},
        {0, "0"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {1e21, "1e+21"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {123456789.0, "123456789.0"},
        {"", "\"\""},
        {"q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \u00e9\U0001F600",
         "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \u00e9\U0001F600\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {arr({}), "[]"},
        {obj({}), "{}"},
        {obj({{"b", 1}, {"a", arr({true, JsonValue()})}, {"", "x"}}),
         "{\"\":\"x\",\"a\":[true,null],\"b\":1}"},
        {arr({arr({1.0, -2}), obj({{"k\n", obj({})}})}), "[[1.0,-2],{\"k\\n\":{}}]"},
    };
    for (const auto& c : cases) {
        // The prefix shows that write_json appends to the string rather than replacing it.
        std::string out = "prefix:";  // write_json appends
        write_json(c.value, out);
        EXPECT_EQ(out, "prefix:" + std::string(c.text));
        // Parsing each expected text back must give the original value, so the writer's output is
        // also valid input for the reader.
        const auto back = parse_json(raw(c.text));
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.value) << c.text;
    }
}

// ---------------------------------------------------------------------------------------
// MessagePack

TEST(MsgpackDecode, Table) {
    const DecodeCase cases[] = {
        {"92 01 02 c1 ff", "[1,2]"},  // bytes after the value are not read
        {"82 a1 61 92 c3 c0 a1 62 01", "{\"a\":[true,null],\"b\":1}"},
        {"82 a1 62 01 a1 61 02", "{\"a\":2,\"b\":1}"},
        {"82 a1 61 01 a1 61 02", "{\"a\":2}"},
        {"80", "{}"},
        {"90", "[]"},
        {"a0", "\"\""},
        {"c0", "null"},
        {"c2", "false"},
        {"7f", "127"},
        {"e0", "-32"},
        {"d0 05", "5"},
        {"d0 ff", "-1"},
        {"cf ff ff ff ff ff ff ff ff", "18446744073709551615"},
        {"d3 80 00 00 00 00 00 00 00", "-9223372036854775808"},
        {"ca 3f c0 00 00", "1.5"},
        {"cb 3f f8 00 00 00 00 00 00", "1.5"},
        {"92 ca 7f c0 00 00 cb 7f f0 00 00 00 00 00 00", "[null,null]"},
        {"a3 e2 82 ac", "\"\u20ac\""},
        {"d9 01 78", "\"x\""},
        {"81 01 02", nullptr},
        {"81 c0 01", nullptr},
        {"81 90 01", nullptr},
        {"c4 01 00", nullptr},
        {"92 01 c4 00", nullptr},
        {"c7 01 05 00", nullptr},
        {"d4 01 00", nullptr},
        {"a2 ff fe", nullptr},
        {"a3 ed a0 80", nullptr},
        {"", nullptr},
        {"c1", nullptr},
        {"92 01", nullptr},
        {"a5 61 62", nullptr},
        {"dd ff ff ff ff", nullptr},
        {"df ff ff ff ff", nullptr},
        {"db ff ff ff ff 61", nullptr},
        {"c9 ff ff ff ff 01", nullptr},
    };
    expect_decodes(WireFormat::MessagePack, cases);
}

TEST(MsgpackDecode, DeepMapChainFails) {
    SerdeEngine engine;
    // 100,000 nested single-member maps, each with an empty key, ending in a null; this is far
    // past the MessagePack budget of 1024, so decoding must fail.
    EXPECT_FALSE(engine.deserialize_msgpack(concat(repeat(hex("81 a0"), 100000), {0xc0})));
}

TEST(MsgpackEncode, Table) {
    // nulls(n) is an array of n default, null values; members(n) has n six-digit keys, so every
    // member encodes as 8 bytes: 7 for the key and 1 for the null.
    auto nulls = [](std::size_t n) { return JsonValue(JsonValue::Array(n)); };
    auto members = [](std::size_t n) {
        JsonValue::Object o;
        for (std::size_t i = 0; i < n; ++i)
            o.emplace(std::to_string(100000 + i), JsonValue());
        return JsonValue(std::move(o));
    };
    const struct {
        JsonValue value;
        std::string_view prefix;  // leading bytes
        std::size_t size;         // whole encoding
    } cases[] = {
        {obj({{"b", 1}, {"a", arr({true, JsonValue()})}}), "82 a1 61 92 c3 c0 a1 62 01", 9},
        {JsonValue(), "c0", 1},
        {true, "c3", 1},
        {false, "c2", 1},
        {0, "00", 1},
        {127, "7f", 1},
        {128, "cc 80", 2},
        {200, "cc c8", 2},
        {255, "cc ff", 2},
        {256, "cd 01 00", 3},
        {65535, "cd ff ff", 3},
        {65536, "ce 00 01 00 00", 5},
        {4294967295u, "ce ff ff ff ff", 5},
        {4294967296u, "cf 00 00 00 01 00 00 00 00", 9},
        {std::numeric_limits<std::uint64_t>::max(), "cf ff ff ff ff ff ff ff ff", 9},
        {-1, "ff", 1},
        {-32, "e0", 1},
        {-33, "d0 df", 2},
        {-128, "d0 80", 2},
        {-129, "d1 ff 7f", 3},
        {-32768, "d1 80 00", 3},
        {-32769, "d2 ff ff 7f ff", 5},
        {std::numeric_limits<std::int32_t>::min(), "d2 80 00 00 00", 5},
        {-2147483649LL, "d3 ff ff ff ff 7f ff ff ff", 9},
        {std::numeric_limits<std::int64_t>::min(), "d3 80 00 00 00 00 00 00 00", 9},
        {1.5, "cb 3f f8 00 00 00 00 00 00", 9},
        {1.0, "cb 3f f0 00 00 00 00 00 00", 9},
        {0.0, "cb 00 00 00 00 00 00 00 00", 9},
        {"", "a0", 1},
        {std::string(31, 'x'), "bf 78", 32},
        {std::string(32, 'x'), "d9 20 78", 34},
        {std::string(255, 'x'), "d9 ff", 257},
        {std::string(256, 'x'), "da 01 00", 259},
        {std::string(65535, 'x'), "da ff ff", 65538},
        {std::string(65536, 'x'), "db 00 01 00 00", 65541},
        {nulls(0), "90", 1},
        {nulls(15), "9f c0", 16},
        {nulls(16), "dc 00 10 c0", 19},
        {nulls(65535), "dc ff ff", 65538},
        {nulls(65536), "dd 00 01 00 00", 65541},
        {obj({}), "80", 1},
        {members(15), "8f a6 31 30 30 30 30 30 c0", 1 + 15 * 8},
        {members(16), "de 00 10 a6 31 30 30 30 30 30 c0", 3 + 16 * 8},
        {members(65536), "df 00 01 00 00", 5 + 65536 * 8},
    };
    SerdeEngine engine;
    for (const auto& c : cases) {
        const PooledBuffer out = engine.serialize_msgpack(c.value);
        const Bytes prefix = hex(c.prefix);
        // ASSERT_EQ stops the row before the prefix is read, if the output is shorter than the
        // expected size.
        ASSERT_EQ(out.size(), c.size) << c.prefix;
        EXPECT_EQ(Bytes(out.bytes().begin(), out.bytes().begin() + prefix.size()), prefix);
        EXPECT_EQ(engine.deserialize_msgpack(out.bytes()), c.value) << c.prefix;
    }
}

// ---------------------------------------------------------------------------------------
// CBOR

TEST(CborDecode, Table) {
    const DecodeCase cases[] = {
        {"83 01 f9 7e 00 f9 7c 00", "[1,null,null]"},  // half NaN and infinity
        {"fa 7f c0 00 00", "null"},
        {"fb 7f f0 00 00 00 00 00 00", "null"},
        {"fb ff f8 00 00 00 00 00 00", "null"},
        {"f9 3e 00", "1.5"},
        {"fa 3f c0 00 00", "1.5"},
        {"fb 3f f8 00 00 00 00 00 00", "1.5"},
        {"a1 61 61 86 01 20 fb 3f f8 00 00 00 00 00 00 61 78 f6 f5",
         "{\"a\":[1,-1,1.5,\"x\",null,true]}"},
        {"a2 61 62 01 61 61 02", "{\"a\":2,\"b\":1}"},
        {"a2 61 61 01 61 61 02", "{\"a\":2}"},
        {"82 01 02 ff 00", "[1,2]"},  // bytes after the item are not read
        {"01 02", "1"},
        {"f7", "null"},
        {"f4", "false"},
        {"17", "23"},
        {"18 18", "24"},
        {"1b ff ff ff ff ff ff ff ff", "18446744073709551615"},
        {"20", "-1"},
        {"38 ff", "-256"},
        {"3b 7f ff ff ff ff ff ff ff", "-9223372036854775808"},
        {"3b 80 00 00 00 00 00 00 00", nullptr},
        {"c2 49 01 00 00 00 00 00 00 00 00", nullptr},  // bignum
        {"c0 61 61", "\"a\""},                          // tags are transparent
        {"c1 c1 01", "1"},
        {"a1 c0 61 61 01", "{\"a\":1}"},
        {"9f c0 ff", nullptr},
        {"9f c0 c0 ff", nullptr},
        {"bf c0 ff", nullptr},
        {"41 00", nullptr},
        {"82 01 40", nullptr},
        {"5f 41 00 ff", nullptr},
        {"a1 01 02", nullptr},
        {"a1 f6 02", nullptr},
        {"a1 80 02", nullptr},
        {"63 e2 82 ac", "\"\u20ac\""},
        {"62 ff fe", nullptr},
        {"63 ed a0 80", nullptr},
        {"9f 01 02 ff", "[1,2]"},
        {"9f ff", "[]"},
        {"bf 61 61 01 ff", "{\"a\":1}"},
        {"bf ff", "{}"},
        {"7f 61 61 62 62 63 ff", "\"abc\""},
        {"7f ff", "\"\""},
        {"bf 7f 61 61 ff 01 ff", "{\"a\":1}"},
        {"9f 9f ff 82 01 bf ff ff", "[[],[1,{}]]"},
        {"9f 01", nullptr},
        {"bf 61 61 ff", nullptr},
        {"bf 61 61", nullptr},
        {"7f 01 ff", nullptr},
        {"7f 7f ff ff", nullptr},
        {"7f 61 61", nullptr},
        {"7f 62 c3 61 ff", nullptr},  // chunks must be whole characters
        {"ff", nullptr},
        {"82 01 ff", nullptr},
        {"82 01", nullptr},
        {"", nullptr},
        {"c0", nullptr},
        {"1c", nullptr},
        {"e0", nullptr},
        {"f8 20", nullptr},
        {"78 05 61 62 63", nullptr},
        {"7b ff ff ff ff ff ff ff ff", nullptr},
        {"7b 00 00 00 00 00 00 00 02 61", nullptr},
        {"9b ff ff ff ff ff ff ff ff 01", nullptr},
        {"bb ff ff ff ff ff ff ff ff 01", nullptr},
        {"9a 00 00 00 03 01 02", nullptr},
    };
    expect_decodes(WireFormat::Cbor, cases);
}

TEST(CborDecode, DeepIndefiniteAndMapChainsFail) {
    SerdeEngine engine;
    // 100,000 indefinite-array openers with no breaks must be refused without exhausting the
    // stack.
    EXPECT_FALSE(engine.deserialize_cbor(Bytes(100000, 0x9f)));
    // A chain of 100,000 single-member maps with empty text keys, ending in null, is refused the
    // same way.
    EXPECT_FALSE(engine.deserialize_cbor(concat(repeat(hex("a1 60"), 100000), {0xf6})));
}

// ---------------------------------------------------------------------------------------
// Protocol Buffers

TEST(ProtobufDecode, Table) {
    const DecodeCase cases[] = {
        {"", "null"},
        {"08 00", "null"},
        {"08 05", "null"},
        {"20 01", "true"},
        {"20 00", "false"},
        {"1a 00", "\"\""},
        {"1a 01 61", "\"a\""},
        {"11 00 00 00 00 00 00 f8 3f", "1.5"},
        {"11 00 00 00 00 00 00 f8 7f", "null"},  // NaN
        {"11 00 00 00 00 00 00 f0 ff", "null"},  // -inf
        {"2a 00", "{}"},
        {"32 00", "[]"},
        {"32 16 0a 09 11 00 00 00 00 00 00 f0 3f 0a 09 11 00 00 00 00 00 00 00 40", "[1.0,2.0]"},
        {"2a 0d 0a 0b 12 09 11 00 00 00 00 00 00 f0 3f", "{\"\":1.0}"},
        {"2a 0f 0a 0d 0a 00 12 09 11 00 00 00 00 00 00 f0 3f", "{\"\":1.0}"},
        {"2a 24 0a 10 0a 01 61 12 0b 2a 09 0a 07 0a 01 63 12 02 20 00 0a 10 0a 01 62 12 0b 32 "
         "09 0a 02 08 00 0a 03 1a 01 78",
         "{\"a\":{\"c\":false},\"b\":[null,\"x\"]}"},
        {"2a 05 0a 03 0a 01 61", "{\"a\":null}"},  // entry without value
        {"20 01 1a 01 61", "\"a\""},               // the last kind wins
        {"38 07 08 00", "null"},                   // unknown field
        {"08 00 00", nullptr},
        {"00", nullptr},
        {"0c", nullptr},
        {"0f", nullptr},
        {"1a 05 61", nullptr},
        {"2a 05 0a", nullptr},
        {"1a 02 ff fe", nullptr},
        {"2a 07 0a 05 0a 01 ff 12 00", nullptr},
        {"11 00 00", nullptr},
        {"08 80 80 80 80 80 80 80 80 80 80 01", nullptr},
    };
    expect_decodes(WireFormat::Protobuf, cases);
}

TEST(ProtobufDecode, FailuresPrintNothing) {
    SerdeEngine engine;
    // Captures everything written to stderr while decoding fails, first on invalid UTF-8 and then
    // on too deep a nesting, and expects none of it.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(engine.deserialize_protobuf(hex("1a 02 ff fe")));
    EXPECT_FALSE(engine.deserialize_protobuf(protobuf_nested(200)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ProtobufEncode, Table) {
    // One list entry holding the double 1.5: eleven bytes, a tag, a length of 9 and the nine-byte
    // number.
    const Bytes one_and_a_half = hex("0a 09 11 00 00 00 00 00 00 f8 3f");
    const struct {
        JsonValue value;
        Bytes bytes;
    } cases[] = {
        {JsonValue(), hex("08 00")},
        {true, hex("20 01")},
        {false, hex("20 00")},
        {0.0, hex("11 00 00 00 00 00 00 00 00")},
        {0, hex("11 00 00 00 00 00 00 00 00")},
        {1, hex("11 00 00 00 00 00 00 f0 3f")},
        {-2, hex("11 00 00 00 00 00 00 00 c0")},
        {std::numeric_limits<std::uint64_t>::max(), hex("11 00 00 00 00 00 00 f0 43")},
        {"", hex("1a 00")},
        {"a", hex("1a 01 61")},
        {std::string(200, 'x'), concat(hex("1a c8 01"), Bytes(200, 'x'))},
        {obj({}), hex("2a 00")},
        {arr({}), hex("32 00")},
        {J("{\"a\":1}"), hex("2a 10 0a 0e 0a 01 61 12 09 11 00 00 00 00 00 00 f0 3f")},
        {J("{\"\":1}"), hex("2a 0d 0a 0b 12 09 11 00 00 00 00 00 00 f0 3f")},
        {J("[1,2]"),
         hex("32 16 0a 09 11 00 00 00 00 00 00 f0 3f 0a 09 11 00 00 00 00 00 00 00 40")},
        {J("{\"b\":[null,\"x\"],\"a\":{\"c\":false}}"),
         hex("2a 24 0a 10 0a 01 61 12 0b 2a 09 0a 07 0a 01 63 12 02 20 00 0a 10 0a 01 62 12 0b "
             "32 09 0a 02 08 00 0a 03 1a 01 78")},
        {JsonValue::Array(20, 1.5), concat(hex("32 dc 01"), repeat(one_and_a_half, 20))},
    };
    SerdeEngine engine;
    for (const auto& c : cases) {
        const PooledBuffer out = engine.serialize_protobuf(c.value);
        EXPECT_EQ(out.bytes(), c.bytes) << dump(out.bytes());
    }
}

TEST(ProtobufEncode, RoundTripTurnsIntegersIntoDoubles) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"[1,2]", "[1.0,2.0]"},
        {"{\"b\":-3,\"a\":[{\"\":\"\"},[[]],true,null]}",
         "{\"a\":[{\"\":\"\"},[[]],true,null],\"b\":-3.0}"},
        {"\"\u00e9\"", "\"\u00e9\""},
    };
    SerdeEngine engine;
    for (const auto& c : cases) {
        const PooledBuffer out = engine.serialize_protobuf(J(c.in));
        // Round trips keep strings, containers, booleans and nulls, but every integer comes back
        // as a double, so -3 returns as -3.0.
        EXPECT_EQ(engine.deserialize_protobuf(out.bytes()), J(c.out)) << c.in;
    }
    // A nested value long enough for multi-byte length prefixes at several levels.
    JsonValue big = J("[]");
    for (int i = 0; i < 12; ++i) {  // 5 messages per round, within the budget of 100
        // The 100-byte pad makes the lengths at each level longer than 127 bytes, so several
        // levels need multi-byte varint prefixes.
        JsonValue::Object level{{"pad", std::string(100, 'p')}, {"next", std::move(big)}};
        big = JsonValue::Array{1.5, std::move(level)};
    }
    const PooledBuffer out = engine.serialize_protobuf(big);
    EXPECT_EQ(engine.deserialize_protobuf(out.bytes()), big);
}

// ---------------------------------------------------------------------------------------
// Buffer pool

TEST(BufferPool, ClassForSize) {
    const struct {
        std::size_t n;
        std::size_t cls;
    } cases[] = {{0, 0},     {4096, 0},  {4097, 1},  {16384, 1},
                 {16385, 2}, {65536, 2}, {65537, 3}, {std::numeric_limits<std::size_t>::max(), 3}};
    auto pool = BufferPool::create();
    for (const auto& c : cases) {
        EXPECT_EQ(BufferPool::class_for(c.n), c.cls) << c.n;
        // A new buffer is empty, and its capacity is that of its class, not the requested size:
        // the SIZE_MAX row still gets class 3's capacity.
        const PooledBuffer b = pool->acquire_with_capacity(c.n);
        EXPECT_EQ(b.size_class(), c.cls);
        EXPECT_EQ(b.size(), 0u);
        EXPECT_EQ(b.bytes().capacity(), BufferPool::kClassCapacity[c.cls]);
    }
}

TEST(BufferPool, SerializeOnceAndDropLeavesOneIdleBuffer) {
    SerdeEngine engine;
    EXPECT_EQ(engine.pool_size(), 0u);
    { const PooledBuffer out = engine.serialize_msgpack(J("[1,2]")); }
    EXPECT_EQ(engine.pool_size(), 1u);
    { const PooledBuffer out = engine.serialize_protobuf(J("[1,2]")); }
    EXPECT_EQ(engine.pool_size(), 1u) << "the second call reuses the first buffer";
}

TEST(BufferPool, KeepsAtMost64IdleBuffersPerClass) {
    auto pool = BufferPool::create();
    {
        std::vector<PooledBuffer> loans;
        for (int i = 0; i < 70; ++i)
            loans.push_back(pool->acquire());
        for (int i = 0; i < 3; ++i)
            loans.push_back(pool->acquire_with_capacity(20000));
        // Buffers on loan are not counted; pool_size counts only idle buffers, across all classes.
        EXPECT_EQ(pool->pool_size(), 0u);
    }
    // The 70 class 0 buffers come back but only 64 stay idle; the three class 1 buffers all stay.
    EXPECT_EQ(pool->pool_size(), 64u + 3u);
}

TEST(BufferPool, ReturnedBufferKeepsGrownCapacity) {
    SerdeEngine engine;
    const std::uint8_t* storage = nullptr;
    {
        PooledBuffer b = engine.pool_acquire();
        // Growing the buffer to 1 MiB replaces its storage, and that larger storage is what comes
        // back to the pool.
        b.bytes().resize(1 << 20, 0xab);
        storage = b.data();
    }
    const PooledBuffer again = engine.pool_acquire();
    EXPECT_EQ(again.size(), 0u);
    // The buffer comes back emptied, but keeps its grown capacity and its storage address.
    EXPECT_GE(again.bytes().capacity(), 1u << 20);
    EXPECT_EQ(again.data(), storage);
}

TEST(BufferPool, ReusesTheLongestWaitingBufferOfItsOwnClass) {
    auto pool = BufferPool::create();
    const std::uint8_t* first = nullptr;
    const std::uint8_t* large = nullptr;
    {
        PooledBuffer a = pool->acquire();
        PooledBuffer b = pool->acquire();
        PooledBuffer c = pool->acquire_with_capacity(100000);
        first = a.data();
        large = c.data();
        // Assigning an empty PooledBuffer returns a at once. At the end of the block, c and then b
        // are returned in reverse order of declaration.
        a = PooledBuffer();  // returns a before b
    }
    EXPECT_EQ(pool->pool_size(), 3u);
    const PooledBuffer x = pool->acquire();
    // Within a class, the buffer that has been idle longest is handed out first, so x gets a's
    // storage rather than b's.
    EXPECT_EQ(x.data(), first);
    EXPECT_EQ(x.bytes().capacity(), 4096u);
    const PooledBuffer y = pool->acquire_with_capacity(70000);
    // A request for 70000 bytes is class 3, so it reuses c's buffer and leaves only b idle.
    EXPECT_EQ(y.data(), large);
    EXPECT_EQ(pool->pool_size(), 1u);
}

TEST(BufferPool, MovedBuffersGoBackOnce) {
    auto pool = BufferPool::create();
    {
        PooledBuffer a = pool->acquire();
        // The moved-from buffer owns nothing and returns nothing when destroyed.
        PooledBuffer b(std::move(a));
        PooledBuffer c = pool->acquire();
        c = std::move(b);  // c's own buffer goes back now
        EXPECT_EQ(pool->pool_size(), 1u);
        // Self-move-assignment keeps the buffer and returns nothing.
        c = std::move(c);
        EXPECT_EQ(pool->pool_size(), 1u);
    }
    // c, which now holds a's buffer, returns it here, making two idle buffers.
    EXPECT_EQ(pool->pool_size(), 2u);
}

TEST(BufferPool, LoansKeepThePoolAlive) {
    auto pool = BufferPool::create();
    const std::weak_ptr<BufferPool> watch = pool;
    std::optional<PooledBuffer> loan = pool->acquire();
    // Each loan holds shared ownership of its pool, so the pool outlives the last shared_ptr the
    // test keeps.
    pool.reset();
    EXPECT_FALSE(watch.expired());
    loan.reset();
    EXPECT_TRUE(watch.expired());

    std::optional<PooledBuffer> kept;
    {
        SerdeEngine engine;
        kept = engine.serialize_msgpack(J("\"still here\""));
    }
    // The encoder's output stays readable after its SerdeEngine is destroyed.
    EXPECT_EQ(kept->bytes(), concat(hex("aa"), raw("still here")));
}

TEST(BufferPool, ConcurrentLoansReuseBuffers) {
    auto pool = BufferPool::create();
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < 500; ++i) {
                PooledBuffer b =
                    pool->acquire_with_capacity(BufferPool::kClassCapacity[(i + t) % 4]);
                b.bytes().push_back(static_cast<std::uint8_t>(i));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // A thread holds one loan at a time, so no class ever needs more than kThreads buffers.
    EXPECT_GE(pool->pool_size(), 4u);
    EXPECT_LE(pool->pool_size(), 4u * kThreads);
}

}  // namespace
}  // namespace quarn::serde
