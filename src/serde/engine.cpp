#include "serde/engine.hpp"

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

namespace quarn::serde {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------
// JSON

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
// Protocol Buffers (google.protobuf.Value)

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

namespace {

std::optional<JsonValue> decode_tree(std::span<const std::uint8_t> bytes, WireFormat format) {
    detail::TreeBuilder tree;
    if (!decode(bytes, format, tree)) return std::nullopt;
    return tree.take();
}

}  // namespace

std::optional<JsonValue> SerdeEngine::deserialize(std::span<const std::uint8_t> bytes,
                                                  WireFormat format) const {
    return decode_tree(bytes, format);
}

std::optional<JsonValue> SerdeEngine::deserialize_json(std::span<const std::uint8_t> bytes) const {
    return decode_tree(bytes, WireFormat::Json);
}

std::optional<JsonValue> SerdeEngine::deserialize_msgpack(
    std::span<const std::uint8_t> bytes) const {
    return decode_tree(bytes, WireFormat::MessagePack);
}

std::optional<JsonValue> SerdeEngine::deserialize_cbor(std::span<const std::uint8_t> bytes) const {
    return decode_tree(bytes, WireFormat::Cbor);
}

std::optional<JsonValue> SerdeEngine::deserialize_protobuf(
    std::span<const std::uint8_t> bytes) const {
    return decode_tree(bytes, WireFormat::Protobuf);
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
    detail::TreeBuilder tree;
    if (auto decoded = decode(bytes, WireFormat::Json, tree); !decoded)
        return std::unexpected(std::string(decoded.error().what) +
                               json_location(bytes, decoded.error().offset));
    return tree.take();
}

void write_json(const JsonValue& value, std::string& out) {
    JsonWriter(out).write(value);
}

}  // namespace quarn::serde
