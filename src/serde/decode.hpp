#pragma once

// The decoders of the four formats. Each reads one value and hands it to a ValueSink piece
// by piece, in the order of the input, so that what is built from it (a JsonValue, Python
// objects) is built once, without an intermediate copy.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "serde/format.hpp"

namespace quarn::serde {

// Receives decoded values. Inside an object, values alternate between the member's key
// (always text: anything else at a key's place is refused by returning false) and its
// value; a repeated key replaces the earlier value. Every method returns false to stop
// the decoding.
class ValueSink {
public:
    virtual ~ValueSink() = default;
    virtual bool null() = 0;
    virtual bool boolean(bool b) = 0;
    virtual bool integer(std::uint64_t n) = 0;
    virtual bool negative(std::int64_t n) = 0;  // below zero
    virtual bool real(double d) = 0;            // finite: decoders turn the others into null()
    virtual bool text(std::string_view s) = 0;  // well-formed UTF-8
    // Text the decoder found to be all ASCII, so the sink need not look again.
    virtual bool ascii_text(std::string_view s) { return text(s); }
    virtual bool begin_array() = 0;
    virtual bool begin_object() = 0;
    virtual bool end() = 0;
    // Containers open now.
    virtual std::size_t depth() const noexcept = 0;
    // Whether the top-level value is complete.
    virtual bool done() const noexcept = 0;
    // Why the last call returned false, when the sink knows (static text).
    virtual const char* refusal() const noexcept { return nullptr; }
};

struct DecodeError {
    std::string_view what;  // static text
    std::size_t offset;     // where in the input it went wrong
};

// Decodes all of `bytes` as one value of `format` into `sink`. Depth limits: JSON 127,
// MessagePack 1024, CBOR 256, Protocol Buffers 100 nested messages.
std::expected<void, DecodeError> decode(std::span<const std::uint8_t> bytes, WireFormat format,
                                        ValueSink& sink);

// " at line L column C" for a byte offset in JSON text: lines count line feeds, columns
// count characters, both from 1.
std::string json_location(std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace quarn::serde
