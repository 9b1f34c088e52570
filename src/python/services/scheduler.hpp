/*
 * Declares two noexcept accessors, each returning a PyTypeObject pointer.
 */
#pragma once

#include "python/binding/toolkit.hpp"

namespace quarn::py {

PyTypeObject* task_scheduler_type() noexcept;
PyTypeObject* cancellation_token_type() noexcept;

}  // namespace quarn::py
