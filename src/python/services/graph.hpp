/*
 * Declares the accessor for the Python PyExecutionGraph type.
 */
#pragma once

#include "python/binding/toolkit.hpp"

namespace quarn::py {

PyTypeObject* execution_graph_type() noexcept;

}  // namespace quarn::py
