/*
 * Declares native_queue_type, which returns a Python type object pointer.
 */
#pragma once

#include "python/binding/toolkit.hpp"

namespace quarn::py {

PyTypeObject* native_queue_type() noexcept;

}  // namespace quarn::py
