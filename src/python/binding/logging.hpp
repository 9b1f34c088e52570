#pragma once

// Logging's binding: init_logging, and with QUARN_LOG_FORMAT=logging (the runner's) the
// engine's events and access entries handed to Python's logging. A thread that holds the
// interpreter lock hands them over at once; any other queues them for a thread of the
// runner's (quarn._log) that takes the lock to deliver them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/access_format.hpp"
#include "log/logging.hpp"
#include "python/binding/toolkit.hpp"

namespace quarn::py {

// The module-level init_logging function object (new reference).
PyObject* new_init_logging_function(PyObject* module) noexcept;

// An access log sink that calls `handler` (the runner's quarn._log access handler) with
// each entry's fields; `headers` are the names of the headers the entries carry. Interpreter
// lock held.
std::shared_ptr<log::access::Sink> new_python_access_sink(PyObject* handler,
                                                          std::vector<std::string> headers);

// Interpreter lock held: delivers what other threads queued so far (at the end of a run,
// so that its lines come before the ones that follow it).
void deliver_queued_logs() noexcept;

// An error with the Python exception `exc` (and its traceback): to Python's logging as
// the record's exc_info when it takes the engine's events, else as one event whose message
// ends with the traceback. Interpreter lock held; the caller has checked the filter.
void log_exception(log::Level level, std::string_view target, std::string_view message,
                   PyObject* exc) noexcept;

}  // namespace quarn::py
