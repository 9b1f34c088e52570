#pragma once

#include "python/binding/toolkit.hpp"

namespace quarn::py {

// The NativeSerde class: serialization to and from JSON, MessagePack, CBOR and
// Protocol Buffers; created once per process.
PyTypeObject* native_serde_type() noexcept;

}  // namespace quarn::py
