/*
 * Declares the accessor for the Python NativeExecutor type.
 */
#pragma once

#include "python/binding/toolkit.hpp"

namespace quarn::py {

PyTypeObject* native_executor_type() noexcept;

}  // namespace quarn::py
