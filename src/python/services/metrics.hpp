#pragma once

#include "metrics/metrics_buffer.hpp"
#include "python/binding/toolkit.hpp"

namespace quarn::py {

PyTypeObject* metrics_collector_type() noexcept;

// The module's record_event_loop_lag(seconds): the latest lag into this process's cell.
PyObject* new_record_event_loop_lag_function(PyObject* module) noexcept;

// A new MetricsCollector sharing `buffer`'s ring; null with the error set.
PyObject* new_metrics_collector(const metrics::MetricsBuffer& buffer) noexcept;

}  // namespace quarn::py
