#pragma once

#include "python/binding/toolkit.hpp"
#include "serde/buffer_pool.hpp"

namespace quarn::py {

// The read-only, zero-copy view of one serialized output; created once per process.
PyTypeObject* quarn_buffer_type() noexcept;

// A new QuarnBuffer owning `buffer`; null with the error set, `buffer` then left untouched.
PyObject* new_quarn_buffer(serde::PooledBuffer&& buffer) noexcept;

}  // namespace quarn::py
