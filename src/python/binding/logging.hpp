#pragma once

#include "python/binding/toolkit.hpp"

namespace quarn::py {

// The module-level init_logging function object (new reference).
PyObject* new_init_logging_function(PyObject* module) noexcept;

}  // namespace quarn::py
