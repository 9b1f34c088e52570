/*
 * Declares the function that returns the NativeQueue Python type object, or null on failure.
 */
#pragma once

#include "python/toolkit.hpp"

namespace quarn::py {

PyTypeObject* native_queue_type() noexcept;

}  // namespace quarn::py
