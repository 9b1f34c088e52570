/*
 * Forwards decode() to the decoder templates built for the virtual ValueSink, and turns byte
 * offsets into JSON line and column text.
 */
#include "serde/decode.hpp"

#include "serde/detail/decoders.hpp"

namespace quarn::serde {

std::expected<void, DecodeError> decode(std::span<const std::uint8_t> bytes, WireFormat format,
                                        ValueSink& sink) {
    return detail::decode_into(bytes, format, sink);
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
            // Continuation bytes (10xxxxxx) add no column, so a two-byte é counts as one
            // character.
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace quarn::serde
