/*
 * Exposes a metrics::MetricsBuffer of request spans to Python as MetricsCollector. push copies one
 * span into the boxed buffer. tail and drain copy spans out, and span_list turns that copy into a
 * list of dicts with method, path, status, latency_ns and latency_ms keys. The increment methods
 * and the four *_ns properties ignore the instance: they go to totals chosen by a Total template
 * argument through metrics::add and metrics::read. new_metrics_collector lets native code wrap an
 * existing buffer in the same type.
 */
#include "python/services/metrics.hpp"

#include <cmath>
#include <vector>

#include "metrics/counters.hpp"
#include "metrics/recorder.hpp"

namespace quarn::py {
namespace {

using metrics::MetricsBuffer;
using metrics::Span;
using metrics::Total;

Interned k_method("method");
Interned k_path("path");
Interned k_status("status");
Interned k_latency_ns("latency_ns");
Interned k_latency_ms("latency_ms");

MetricsBuffer& buffer_of(PyObject* self) noexcept {
    return unbox<MetricsBuffer>(self);
}

// value is taken by value and owns its reference, so it is released whether or not the insert
// happens. A null value means its constructor failed with the error already set, and the insert is
// skipped.
bool set_item(PyObject* dict, Interned& key, PyRef value) noexcept {
    return value && PyDict_SetItem(dict, key.get(), value.get()) == 0;
}

PyObject* span_dict(const Span& span) noexcept {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // The chain stops at the first failure, so later values are never created, and the partly
    // filled dict is released by its PyRef on return.
    if (!set_item(dict.get(), k_method, PyRef::steal(from_utf8(span.method))) ||
        !set_item(dict.get(), k_path, PyRef::steal(from_utf8(span.path))) ||
        !set_item(dict.get(), k_status, PyRef::steal(PyLong_FromLong(span.status))) ||
        !set_item(dict.get(), k_latency_ns, PyRef::steal(from_u64(span.latency_ns))) ||
        !set_item(
            dict.get(), k_latency_ms,
            PyRef::steal(PyFloat_FromDouble(static_cast<double>(span.latency_ns) / 1000000.0)))) {
        return nullptr;
    }
    return dict.release();
}

// Built outside the ring lock: the spans are already a private copy.
PyObject* span_list(const std::vector<Span>& spans) noexcept {
    // The list is created at its final length with empty slots, and PyList_SET_ITEM moves each new
    // dict into its slot without changing its reference count.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(spans.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        PyObject* dict = span_dict(spans[i]);
        // On failure the list is dropped with some slots still empty, which list deallocation
        // accepts.
        if (dict == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict);
    }
    return list.release();
}

PyObject* collector_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static constexpr Signature sig{"MetricsCollector", nullptr, 0, 0};
    // The constructor takes no arguments and boxes a default MetricsBuffer.
    if (!parse_args(sig, args, kwargs, nullptr)) return nullptr;
    return box_new<MetricsBuffer>(type);
}

PyObject* push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"method", "path", "status", "latency_ns"};
    static constexpr Signature sig{"push", names, 4, 4};
    PyObject* a[4];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view method;
    std::string_view path;
    std::uint16_t status = 0;
    std::uint64_t latency_ns = 0;
    // All values are converted before the buffer is touched, so a bad argument leaves it
    // unchanged.
    if (!to_str(a[0], "method", method) || !to_str(a[1], "path", path) ||
        !to_int(a[2], "status", status) || !to_int(a[3], "latency_ns", latency_ns)) {
        return nullptr;
    }
    // method and path are copied so the span owns its text after the call.
    buffer_of(self).push(Span{std::string(method), std::string(path), status, latency_ns});
    Py_RETURN_NONE;
}

PyObject* tail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"n"};
    static constexpr Signature sig{"tail", names, 1, 0};
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    // When n is omitted, the last 100 spans are asked for.
    std::uint64_t n = 100;
    if (a[0] != nullptr && !to_int(a[0], "n", n)) return nullptr;
    // n is narrowed from 64 bits to size_t, which keeps every value on 64-bit builds.
    return span_list(buffer_of(self).tail(static_cast<std::size_t>(n)));
}

PyObject* drain(PyObject* self) {
    // Builds the list the same way tail does, but from the buffer's drain instead of its tail.
    return span_list(buffer_of(self).drain());
}

PyObject* buffered(PyObject* self) {
    return PyLong_FromSize_t(buffer_of(self).size());
}

PyObject* capacity(PyObject*) {
    // capacity is a static member, so every collector reports the same value.
    return PyLong_FromSize_t(MetricsBuffer::capacity());
}

template <Total C>
PyObject* read_counter(PyObject*) {
    return from_u64(metrics::read(C));
}

constexpr char kIncSerialization[] = "increment_serialization_time";
constexpr char kIncDatabase[] = "increment_database_wait_time";
constexpr char kIncScheduling[] = "increment_scheduling_latency";
constexpr char kIncLoopLag[] = "increment_event_loop_lag";

template <Total C, const char* Name>
PyObject* increment(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"amt"};
    static constexpr Signature sig{Name, names, 1, 1};
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint64_t amt = 0;
    if (!to_int(a[0], "amt", amt)) return nullptr;
    metrics::add(C, amt);
    Py_RETURN_NONE;
}

// The first line is the text signature Python reads for the constructor.
constexpr const char kClassDoc[] =
    "MetricsCollector()\n--\n\n"
    "Native nanosecond-resolution metrics collector exposed to Python.\n"
    "\n"
    "Usage::\n"
    "\n"
    "    from quarn._quarn_engine import MetricsCollector\n"
    "\n"
    "    mc = MetricsCollector()\n"
    "    mc.push(\"GET\", \"/api/users\", 200, 45_123)  # latency in nanoseconds\n"
    "    spans = mc.drain()\n"
    "    # [{\"method\": \"GET\", \"path\": \"/api/users\", \"status\": 200, \"latency_ns\": "
    "45123}]\n";

PyMethodDef kMethods[] = {
    method<push>("push",
                 "push($self, method, path, status, latency_ns)\n--\n\n"
                 "Push a span into the ring buffer.\n"
                 "\n"
                 "Args:\n"
                 "    method: HTTP method string (e.g. \"GET\").\n"
                 "    path: Request path (e.g. \"/api/users\").\n"
                 "    status: HTTP status code.\n"
                 "    latency_ns: Round-trip latency in nanoseconds.\n"),
    method_noargs<drain>("drain",
                         "drain($self)\n--\n\n"
                         "Drain all spans from the ring buffer, returning them as a list of "
                         "dicts.\n"
                         "\n"
                         "After this call the buffer is empty.\n"),
    method<tail>("tail",
                 "tail($self, n=100)\n--\n\n"
                 "Peek at the last *n* spans without draining the buffer.\n"),
    method<increment<Total::Serialization, kIncSerialization>>(
        "increment_serialization_time", "increment_serialization_time($self, amt)\n--\n\n"),
    method<increment<Total::DatabaseWait, kIncDatabase>>(
        "increment_database_wait_time", "increment_database_wait_time($self, amt)\n--\n\n"),
    method<increment<Total::SchedulingLatency, kIncScheduling>>(
        "increment_scheduling_latency", "increment_scheduling_latency($self, amt)\n--\n\n"),
    method<increment<Total::EventLoopLag, kIncLoopLag>>(
        "increment_event_loop_lag", "increment_event_loop_lag($self, amt)\n--\n\n"),
    kMethodsEnd,
};

// The first two properties report this instance's buffer; the four counters ignore the instance.
PyGetSetDef kProperties[] = {
    property<buffered>("buffered", "Number of spans currently buffered."),
    property<capacity>("capacity", "Maximum ring buffer capacity."),
    property<read_counter<Total::Serialization>>("serialization_time_ns"),
    property<read_counter<Total::DatabaseWait>>("database_wait_time_ns"),
    property<read_counter<Total::SchedulingLatency>>("scheduling_latency_ns"),
    property<read_counter<Total::EventLoopLag>>("event_loop_lag_ns"),
    kPropertiesEnd,
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* metrics_collector_type() noexcept {
    return create_type(g_type, {.name = "MetricsCollector",
                                .doc = kClassDoc,
                                .basicsize = sizeof(Box<MetricsBuffer>),
                                .tp_new = &collector_new,
                                .dealloc = &box_dealloc<MetricsBuffer>,
                                .methods = kMethods,
                                .properties = kProperties});
}

// The type is fetched or created first, and null means that step failed with the error set. The
// new box's buffer is then constructed from buffer.
PyObject* new_metrics_collector(const MetricsBuffer& buffer) noexcept {
    PyTypeObject* type = metrics_collector_type();
    if (type == nullptr) return nullptr;
    return box_new<MetricsBuffer>(type, buffer);
}

}  // namespace quarn::py
