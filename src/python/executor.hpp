/*
 * Declares the function that returns the NativeExecutor Python type object, or null on failure.
 */
#pragma once

#include "python/toolkit.hpp"

namespace quarn::py {

PyTypeObject* native_executor_type() noexcept;

}  // namespace quarn::py
