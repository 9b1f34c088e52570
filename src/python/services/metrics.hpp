#pragma once

#include "metrics/metrics_buffer.hpp"
#include "python/binding/toolkit.hpp"

namespace quarn::py {

PyTypeObject* metrics_collector_type() noexcept;


// A new MetricsCollector sharing `buffer`'s ring; null with the error set.
PyObject* new_metrics_collector(const metrics::MetricsBuffer& buffer) noexcept;

}  // namespace quarn::py
