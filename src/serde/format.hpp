#pragma once

#include <cstdint>
#include <string_view>

namespace quarn::serde {

enum class WireFormat : std::uint8_t { Json = 0, MessagePack = 1, Cbor = 2, Protobuf = 3 };

// Never fails: an unknown or empty name means JSON.
WireFormat parse_format(std::string_view name);

}  // namespace quarn::serde
