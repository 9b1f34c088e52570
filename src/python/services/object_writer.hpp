#pragma once

// The single-pass object walk: writes a Python object graph straight into a byte vector as
// JSON, MessagePack or CBOR, and converts one into a JsonValue tree for Protocol Buffers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "python/binding/toolkit.hpp"
#include "serde/format.hpp"
#include "serde/json_value.hpp"

namespace quarn::py {

// Values nested deeper than this below the top object (containers and conversion-method
// results alike) end the walk: cycles would otherwise recurse until the stack overflows.
inline constexpr std::size_t kMaxWalkDepth = 1024;

inline constexpr const char kDepthExceeded[] = "maximum nesting depth exceeded";
// A list that shrinks under the walk after its element count went out in a binary header.
inline constexpr const char kListShrank[] = "list changed size during iteration";

// Appends the encoding of `obj` to `out` (format Json, MessagePack or Cbor; the interpreter
// lock held). On a walk error returns false with `walk_error` set and no Python error; the
// text is already in the caller's rendering (the CBOR writer quotes it as Value("...")).
// On an internal failure (a dictionary changed under the walk) returns false with
// `walk_error` empty and the internal-failure exception set. `out` is then partial.
bool write_object(PyObject* obj, serde::WireFormat format, std::vector<std::uint8_t>& out,
                  std::string& walk_error) noexcept;

// The conversion used for Protocol Buffers output: no conversion methods are called, and a
// Python exception (including the internal failures) is left set and reported as false.
bool py_to_value(PyObject* obj, serde::JsonValue& out) noexcept;

}  // namespace quarn::py
