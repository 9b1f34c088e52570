#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "serde/buffer_pool.hpp"
#include "serde/format.hpp"
#include "serde/json_value.hpp"

namespace quarn::serde {

// Decodes bytes of the four formats into JsonValue trees and encodes trees as MessagePack
// and as a google.protobuf.Value. Never touches Python.
class SerdeEngine {
public:
    SerdeEngine() : pool_(BufferPool::create()) {}

    PooledBuffer pool_acquire() { return pool_->acquire(); }
    std::size_t pool_size() const { return pool_->pool_size(); }

    // Absent on any decoding failure.
    std::optional<JsonValue> deserialize(std::span<const std::uint8_t> bytes,
                                         WireFormat format) const;
    std::optional<JsonValue> deserialize_json(std::span<const std::uint8_t> bytes) const;
    std::optional<JsonValue> deserialize_msgpack(std::span<const std::uint8_t> bytes) const;
    std::optional<JsonValue> deserialize_cbor(std::span<const std::uint8_t> bytes) const;
    std::optional<JsonValue> deserialize_protobuf(std::span<const std::uint8_t> bytes) const;

    PooledBuffer serialize_msgpack(const JsonValue& value);
    PooledBuffer serialize_protobuf(const JsonValue& value);

private:
    std::shared_ptr<BufferPool> pool_;
};

// Strict JSON with the same rules as deserialize_json; the error names the problem and
// its place: "expected value at line 1 column 1".
std::expected<JsonValue, std::string> parse_json(std::span<const std::uint8_t> bytes);

// Compact JSON text: sorted members, shortest round-trip doubles with a fraction or
// exponent (1.0, not 1), JSON string escaping.
void write_json(const JsonValue& value, std::string& out);

}  // namespace quarn::serde
