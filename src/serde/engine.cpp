/*
 * Turns JsonValue trees into bytes and back, for the SerdeEngine methods and the free JSON
 * helpers. JSON and MessagePack encoding goes through write_value, which drives a writer from
 * writers.hpp one item at a time. Protobuf encoding goes through ProtobufWriter, which measures
 * the whole tree before writing anything. Every decode, in any format, feeds a detail::TreeBuilder
 * through decode and then takes the finished tree from it.
 */
#include "serde/engine.hpp"

#include <bit>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "serde/detail/tree_builder.hpp"
#include "serde/writers.hpp"

namespace quarn::serde {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------
// JSON and MessagePack: the same writers as the walk over Python objects

template <class W>
void write_value(W& w, const JsonValue& value) {
    // Depth-first walk. Each container announces its size first, and each child is preceded by
    // element(k) or key(k, key) with its zero-based index, which lets JsonWriter put a comma
    // before every child but the first. Members come out in the map's ascending key order.
    if (std::holds_alternative<JsonValue::Null>(value.v)) {
        w.null();
    } else if (const auto* b = std::get_if<bool>(&value.v)) {
        w.boolean(*b);
    } else if (const auto* u = std::get_if<std::uint64_t>(&value.v)) {
        w.u64(*u);
    } else if (const auto* i = std::get_if<std::int64_t>(&value.v)) {
        w.i64(*i);
    } else if (const auto* d = std::get_if<double>(&value.v)) {
        w.f64(*d);
    } else if (const auto* s = std::get_if<std::string>(&value.v)) {
        w.text(*s);
    } else if (const auto* array = std::get_if<JsonValue::Array>(&value.v)) {
        w.begin_array(array->size());
        for (std::size_t k = 0; k < array->size(); ++k) {
            w.element(k);
            write_value(w, (*array)[k]);
        }
        w.end_array();
    } else {
        const auto& object = std::get<JsonValue::Object>(value.v);
        w.begin_map(object.size());
        std::size_t k = 0;
        for (const auto& [key, item] : object) {
            w.key(k++, key);
            write_value(w, item);
        }
        w.end_map();
    }
}

// ---------------------------------------------------------------------------------------
// Protocol Buffers (google.protobuf.Value)

std::size_t varint_size(std::uint64_t n) {
    // Each byte carries seven payload bits, so 127 takes 1 byte, 128 takes 2, and 300 takes 2
    // (0xac 0x02).
    std::size_t size = 1;
    while (n >= 0x80) {
        n >>= 7;
        ++size;
    }
    return size;
}

// One tag byte, then the length varint, then the body; every tag used here fits in one byte.
std::size_t delimited_size(std::size_t body) {
    return 1 + varint_size(body) + body;
}

// google.protobuf.Value holds numbers as doubles, so integers are converted, and those beyond 2^53
// can round.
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

    // measure must run first: it fills sizes_, which emit reads, and returns the whole message
    // size so the output grows only once. sizes_ is never cleared, and serialize_protobuf builds a
    // new writer for each value.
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
        // A null is tag 0x08 plus varint 0, and a bool is tag 0x20 plus 0 or 1, so each takes two
        // bytes.
        if (std::holds_alternative<JsonValue::Null>(v.v) || std::holds_alternative<bool>(v.v))
            return 2;
        return 9;  // number_value: tag and 8 bytes
    }

    static std::size_t entry_size(const std::string& key, std::size_t value_size) {
        // Size of one Struct.fields map entry: the key field is left out when the key is empty,
        // and the value field is always present. Key "a" with a 9-byte number gives 3 + 11 = 14.
        return (key.empty() ? 0 : delimited_size(key.size())) + delimited_size(value_size);
    }

    std::size_t measure(const JsonValue& v) {
        if (!is_container(v)) return scalar_size(v);
        // The slot is reserved before the children are measured, so sizes_ lists containers in
        // pre-order, the same order in which emit advances next_.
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
        // Example: [true] has body 1 + 1 + 2 = 4 and is 6 bytes as a Value: 32 04 0a 02 20 01.
        return delimited_size(body);
    }

    // Size of the Value message for v, which is the next node to emit.
    std::size_t size_of_next(const JsonValue& v) const {
        // next_ already points at v's slot, because each earlier sibling's emit used up the slots
        // of its whole subtree.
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
            // This is list_value (field 6); each element goes out as a ListValue.values entry with
            // tag 0x0a.
            out_.push_back(0x32);
            varint(sizes_[next_++]);
            for (const JsonValue& item : *array) {
                out_.push_back(0x0a);
                varint(size_of_next(item));
                emit(item);
            }
        } else if (const auto* object = std::get_if<JsonValue::Object>(&v.v)) {
            // This is struct_value (field 5). Each member is a fields map entry (0x0a) that holds
            // the key (0x0a) and the value (0x12), so {"a":1} comes out as 2a 10 0a 0e 0a 01 61 12
            // 09 11 followed by the eight double bytes.
            out_.push_back(0x2a);
            varint(sizes_[next_++]);
            for (const auto& [key, item] : *object) {
                // Read here, before emit(item) moves next_ past the item's slot.
                const std::size_t item_size = size_of_next(item);
                out_.push_back(0x0a);
                varint(entry_size(key, item_size));
                if (!key.empty()) bytes_field(0x0a, key);  // proto3 leaves the default key out
                out_.push_back(0x12);
                varint(item_size);
                emit(item);
            }
        } else {
            // number_value is a fixed64 field, written least significant byte first.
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
    // decode's result tests false on any failure, and the partly built tree is then discarded.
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
    // Output starts at the buffer's current size, so the encoding is appended after anything the
    // buffer already holds.
    PooledBuffer buffer = pool_acquire();
    Output out(buffer.bytes());
    MsgpackWriter writer(out);
    write_value(writer, value);
    return buffer;
}

PooledBuffer SerdeEngine::serialize_protobuf(const JsonValue& value) {
    PooledBuffer buffer = pool_acquire();
    ProtobufWriter(buffer.bytes()).write(value);
    return buffer;
}

std::expected<JsonValue, std::string> parse_json(std::span<const std::uint8_t> bytes) {
    detail::TreeBuilder tree;
    // A failure carries a message and a byte offset; json_location turns the offset into place
    // text that is appended to the message.
    if (auto decoded = decode(bytes, WireFormat::Json, tree); !decoded)
        return std::unexpected(std::string(decoded.error().what) +
                               json_location(bytes, decoded.error().offset));
    return tree.take();
}

void write_json(const JsonValue& value, std::string& out) {
    std::vector<std::uint8_t> bytes;
    {
        Output o(bytes);
        JsonWriter writer(o);
        write_value(writer, value);
    }
    // This appends, so any text already in out is kept.
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace quarn::serde
