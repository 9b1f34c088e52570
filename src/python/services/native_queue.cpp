/*
 * Exposes a queue::QueueEngine, wrapped in queue::Locked, to Python as NativeQueue. Each method
 * follows the same three steps. It converts the Python arguments to C++ values, runs one engine
 * call under the instance lock through locked, and builds the Python result after the lock is
 * released. A poisoned lock comes back as an error string, which lock_failed turns into a
 * RuntimeError. Jobs leave as dicts built by job_dict. The enum results (enqueue status, job
 * status and watermark state) are returned as shared interned strings, looked up by the enum's
 * numeric value.
 */
#include "python/services/native_queue.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/engine.hpp"
#include "queue/locked.hpp"
#include "queue/priority.hpp"

namespace quarn::py {
namespace {

using queue::EnqueueStatus;
using queue::QueueConfig;
using queue::QueueEngine;
using queue::QueueJob;
using queue::WatermarkState;
using LockedEngine = queue::Locked<QueueEngine>;

// Dict keys used by job_dict, stats and enqueue's result.
Interned k_id("id");
Interned k_queue("queue");
Interned k_job_class("job_class");
Interned k_payload("payload");
Interned k_priority("priority");
Interned k_status("status");
Interned k_attempts("attempts");
Interned k_max_attempts("max_attempts");
Interned k_retry_delay("retry_delay");
Interned k_scheduled_at("scheduled_at");
Interned k_run_at("run_at");
Interned k_started_at("started_at");
Interned k_completed_at("completed_at");
Interned k_failed_at("failed_at");
Interned k_error("error");
Interned k_trace_id("trace_id");
Interned k_queues("queues");
Interned k_processing("processing");
Interned k_dead_letter("dead_letter");
Interned k_completed("completed");
Interned k_scheduled("scheduled");
Interned k_watermarks("watermarks");

// Each table is indexed by the numeric value of its enum, so an entry's position is what pairs it
// with a value; for example, enqueue status value 1 yields "backpressure".
Interned k_job_statuses[] = {Interned("pending"),   Interned("scheduled"), Interned("running"),
                             Interned("completed"), Interned("failed"),    Interned("retry")};
Interned k_enqueue_statuses[] = {Interned("ok"), Interned("backpressure"), Interned("full")};
Interned k_watermark_states[] = {Interned("normal"), Interned("high"), Interned("full")};

// The box holds the engine together with its lock. unbox itself takes no lock, so engine calls go
// through locked.
LockedEngine& engine_of(PyObject* self) noexcept {
    return unbox<LockedEngine>(self);
}

// Runs `fn` on the engine under the instance lock. Only native code runs under it: Python
// objects are converted before and built after, so no Python code (a finaliser started by
// the garbage collector) can re-enter the lock or wait on it while holding the GIL.
template <class F>
auto locked(PyObject* self, F&& fn) {
    return engine_of(self).with(std::forward<F>(fn));
}

template <class T>
bool lock_failed(const std::expected<T, std::string>& result) noexcept {
    // Returns true with a RuntimeError set when the locked call could not run, and callers then
    // return null at once.
    if (result) return false;
    PyErr_Format(PyExc_RuntimeError, "Queue lock poisoned: %s", result.error().c_str());
    return true;
}

// Returns a new reference to a shared string, so the caller can hand it to set_item, which steals
// it. Py_XINCREF lets a null string through, and set_item then rejects it.
PyObject* interned_new_ref(Interned& s) noexcept {
    PyObject* obj = s.get();
    Py_XINCREF(obj);
    return obj;
}

// Always steals value, even when it is null or the insert fails, so callers pass freshly made
// objects straight in. A null value or key gives false without inserting.
bool set_item(PyObject* dict, Interned& key, PyObject* value) noexcept {
    PyRef owned = PyRef::steal(value);
    PyObject* k = key.get();
    return owned && k != nullptr && PyDict_SetItem(dict, k, owned.get()) == 0;
}

// An empty optional adds no key and counts as success, so absent timestamps and texts are missing
// from the dict rather than set to None.
bool set_optional(PyObject* dict, Interned& key, const std::optional<double>& value) noexcept {
    return !value || set_item(dict, key, PyFloat_FromDouble(*value));
}

bool set_optional(PyObject* dict, Interned& key, const std::optional<std::string>& value) noexcept {
    return !value || set_item(dict, key, from_utf8(*value));
}

// Keys in a fixed order; the optional ones only when set.
PyObject* job_dict(const QueueJob& job) noexcept {
    // Sized for all sixteen keys up front so the inserts never resize it.
    PyRef dict = PyRef::steal(new_presized_dict(16));
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // Statuses 0 to 5 use the interned table; any other value falls back to a fresh string from
    // queue::status_text.
    const auto status = static_cast<std::size_t>(job.status);
    // The chain stops at the first failed insert, so later values are never built and the partial
    // dict is freed by its PyRef. payload becomes bytes, the timestamps become floats and priority
    // becomes an int.
    if (!set_item(d, k_id, from_utf8(job.id)) || !set_item(d, k_queue, from_utf8(job.queue)) ||
        !set_item(d, k_job_class, from_utf8(job.job_class)) ||
        !set_item(d, k_payload,
                  PyBytes_FromStringAndSize(job.payload.data(),
                                            static_cast<Py_ssize_t>(job.payload.size()))) ||
        !set_item(d, k_priority, PyLong_FromLong(job.priority)) ||
        !set_item(d, k_status,
                  status < std::size(k_job_statuses) ? interned_new_ref(k_job_statuses[status])
                                                     : from_utf8(queue::status_text(job.status))) ||
        !set_item(d, k_attempts, from_u64(job.attempts)) ||
        !set_item(d, k_max_attempts, from_u64(job.max_attempts)) ||
        !set_item(d, k_retry_delay, PyFloat_FromDouble(job.retry_delay)) ||
        !set_item(d, k_scheduled_at, PyFloat_FromDouble(job.scheduled_at)) ||
        !set_optional(d, k_run_at, job.run_at) || !set_optional(d, k_started_at, job.started_at) ||
        !set_optional(d, k_completed_at, job.completed_at) ||
        !set_optional(d, k_failed_at, job.failed_at) || !set_optional(d, k_error, job.error) ||
        !set_optional(d, k_trace_id, job.trace_id)) {
        return nullptr;
    }
    return dict.release();
}

PyObject* job_list(const std::vector<QueueJob>& jobs) noexcept {
    // The list is created at full length with empty slots, each filled once by PyList_SET_ITEM,
    // which takes the dict's reference. An early return frees the list with the remaining slots
    // still empty, which list deallocation accepts.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(jobs.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        PyObject* dict = job_dict(jobs[i]);
        if (dict == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict);
    }
    return list.release();
}

// The state's numeric value picks the text; for example, 1 gives "high".
PyObject* state_text(WatermarkState state) noexcept {
    return interned_new_ref(k_watermark_states[static_cast<std::size_t>(state)]);
}

PyObject* state_dict(const std::map<std::string, WatermarkState>& states) noexcept {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // states is a std::map, so the dict's keys are inserted in sorted name order.
    for (const auto& [name, state] : states) {
        PyRef key = PyRef::steal(from_utf8(name));
        PyRef value = PyRef::steal(state_text(state));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) {
            return nullptr;
        }
    }
    return dict.release();
}

// A str is itself a sequence; refuse it rather than read it character by character.
bool refuse_str(PyObject* obj, const char* arg) noexcept {
    if (!PyUnicode_Check(obj)) return false;
    raise_conversion_error(arg, obj, "PySequence");
    return true;
}

// bytes, bytearray or any sequence of ints in 0..255.
bool to_payload(PyObject* obj, std::string& out) noexcept {
    // bytes and bytearray are copied whole. Any other sequence goes through PySequence_Fast, which
    // gives a list or tuple to index, and each item must convert to one byte, so [104, 105] gives
    // a two-byte payload.
    if (refuse_str(obj, "payload")) return false;
    // out.assign and out.resize can throw; the catch turns that into a Python exception because
    // this function is noexcept.
    try {
        if (PyBytes_Check(obj)) {
            out.assign(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
            return true;
        }
        if (PyByteArray_Check(obj)) {
            out.assign(PyByteArray_AS_STRING(obj),
                       static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
            return true;
        }
        if (!PySequence_Check(obj)) {
            raise_conversion_error("payload", obj, "Sequence");
            return false;
        }
        PyRef seq = PyRef::steal(PySequence_Fast(obj, "payload"));
        if (!seq) return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        // On a bad item the function returns false with out already resized and partly filled, and
        // the caller discards it.
        out.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            std::uint8_t byte = 0;
            if (!to_int(PySequence_Fast_GET_ITEM(seq.get(), i), "payload", byte)) return false;
            out[static_cast<std::size_t>(i)] = static_cast<char>(byte);
        }
        return true;
    } catch (...) {
        raise_from_current_exception();
        return false;
    }
}

// The views borrow from `holder`, which keeps the items alive.
bool to_queue_names(PyObject* obj, PyRef& holder, std::vector<std::string_view>& out) noexcept {
    if (refuse_str(obj, "queues")) return false;
    if (!PySequence_Check(obj)) {
        raise_conversion_error("queues", obj, "Sequence");
        return false;
    }
    holder = PyRef::steal(PySequence_Fast(obj, "queues"));  // a list or tuple is reused as is
    // Null here means PySequence_Fast failed with the error set.
    if (!holder) return false;
    try {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(holder.get());
        out.resize(static_cast<std::size_t>(n));
        PyObject** items = PySequence_Fast_ITEMS(holder.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Each item must be str, and its view is written in place into the presized vector.
            if (!to_str(items[i], "queues", out[static_cast<std::size_t>(i)])) return false;
        }
        return true;
    } catch (...) {
        raise_from_current_exception();
        return false;
    }
}

// Absent and None both leave out empty and succeed; only a present value is converted.
bool to_optional_f64(PyObject* obj, const char* arg, std::optional<double>& out) noexcept {
    if (obj == nullptr || obj == Py_None) return true;
    double v = 0.0;
    if (!to_f64(obj, arg, v)) return false;
    out = v;
    return true;
}

bool to_optional_str(PyObject* obj, const char* arg, std::optional<std::string>& out) noexcept {
    if (obj == nullptr || obj == Py_None) return true;
    std::string_view v;
    if (!to_str(obj, arg, v)) return false;
    out.emplace(v);
    return true;
}

// The configuration arguments shared by the constructor and configure_queue, from a[0..5).
bool to_config(PyObject* const* a, QueueConfig& out) noexcept {
    // These defaults match the class docstring, and each is overwritten only when its argument was
    // passed.
    std::size_t capacity = 65536;
    double hwm_ratio = 0.80;
    double lwm_ratio = 0.20;
    std::size_t dlq_retention = 5000;
    std::uint64_t dlq_ttl_secs = 0;
    if ((a[0] != nullptr && !to_int(a[0], "capacity", capacity)) ||
        (a[1] != nullptr && !to_f64(a[1], "hwm_ratio", hwm_ratio)) ||
        (a[2] != nullptr && !to_f64(a[2], "lwm_ratio", lwm_ratio)) ||
        (a[3] != nullptr && !to_int(a[3], "dlq_retention", dlq_retention)) ||
        (a[4] != nullptr && !to_int(a[4], "dlq_ttl_secs", dlq_ttl_secs))) {
        return false;
    }
    // QueueConfig::make is given only the first four values, so dlq_ttl_secs is set afterwards;
    // its default of 0 means no expiry according to the class docstring.
    out = QueueConfig::make(capacity, hwm_ratio, lwm_ratio, dlq_retention);
    out.dlq_ttl_secs = dlq_ttl_secs;
    return true;
}

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // Arguments not passed keep to_config's defaults; for example, NativeQueue(1000) gives
    // capacity 1000 with ratios 0.80 and 0.20.
    static constexpr const char* names[] = {"capacity", "hwm_ratio", "lwm_ratio", "dlq_retention",
                                            "dlq_ttl_secs"};
    static constexpr Signature sig{"NativeQueue", names, 5, 0};
    PyObject* a[5];
    if (!parse_args(sig, args, kwargs, a)) return nullptr;
    QueueConfig config;
    if (!to_config(a, config)) return nullptr;
    // The engine and its lock are boxed together and built from config.
    return box_new<LockedEngine>(type, config);
}

PyObject* enqueue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"id",       "queue",        "job_class",   "payload",
                                            "priority", "max_attempts", "retry_delay", "run_at",
                                            "trace_id", "attempts"};
    static constexpr Signature sig{"enqueue", names, 10, 3};
    PyObject* a[10];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view id;
    std::string_view queue_name;
    std::string_view job_class;
    std::string payload;
    std::string_view priority_text = "normal";
    std::uint32_t max_attempts = 3;
    double retry_delay = 30.0;
    std::optional<double> run_at;
    std::optional<std::string> trace_id;
    std::uint32_t attempts = 0;
    // Arguments not passed keep these defaults: an empty payload, priority "normal", 3 max
    // attempts, a 30.0 retry delay, no run_at or trace_id, and 0 attempts. All conversion happens
    // before the lock is taken.
    if (!to_str(a[0], "id", id) || !to_str(a[1], "queue", queue_name) ||
        !to_str(a[2], "job_class", job_class) || (a[3] != nullptr && !to_payload(a[3], payload)) ||
        (a[4] != nullptr && !to_str(a[4], "priority", priority_text)) ||
        (a[5] != nullptr && !to_int(a[5], "max_attempts", max_attempts)) ||
        (a[6] != nullptr && !to_f64(a[6], "retry_delay", retry_delay)) ||
        !to_optional_f64(a[7], "run_at", run_at) || !to_optional_str(a[8], "trace_id", trace_id) ||
        (a[9] != nullptr && !to_int(a[9], "attempts", attempts))) {
        return nullptr;
    }
    // Checked before the lock: a bad priority leaves the queue untouched.
    auto priority = queue::parse_priority(priority_text);
    // An unknown priority text raises RuntimeError with the parser's message.
    if (!priority) return raise(PyExc_RuntimeError, priority.error());

    // The views are copied into the job's own strings before the lock, so nothing under the lock
    // touches Python objects.
    QueueJob job{std::string(id), std::string(queue_name), std::string(job_class)};
    job.payload = std::move(payload);
    job.priority = static_cast<std::uint8_t>(*priority);
    job.max_attempts = max_attempts;
    job.retry_delay = retry_delay;
    job.run_at = run_at;
    job.trace_id = std::move(trace_id);
    job.attempts = attempts;
    // Only the enqueue status leaves the lock; the job itself is moved into the engine.
    auto result = locked(self, [&](QueueEngine& e) { return e.enqueue(std::move(job)).status; });
    if (lock_failed(result)) return nullptr;

    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict ||
        !set_item(dict.get(), k_status,
                  interned_new_ref(k_enqueue_statuses[static_cast<std::size_t>(*result)])) ||
        !set_item(dict.get(), k_id, Py_NewRef(a[0]))) {
        return nullptr;
    }
    return dict.release();
}

PyObject* dequeue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"queues", "count"};
    static constexpr Signature sig{"dequeue", names, 2, 1};
    PyObject* a[2];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    PyRef holder;
    std::vector<std::string_view> queue_names;
    std::size_t count = 1;
    // count defaults to 1. holder must stay alive until the engine call returns, since queue_names
    // points into it.
    if (!to_queue_names(a[0], holder, queue_names) ||
        (a[1] != nullptr && !to_int(a[1], "count", count))) {
        return nullptr;
    }
    // The engine receives the names as views and returns the dequeued jobs, which become dicts
    // only after the lock is released.
    auto jobs = locked(self, [&](QueueEngine& e) { return e.dequeue(queue_names, count); });
    if (lock_failed(jobs)) return nullptr;
    return job_list(*jobs);
}

// One required text argument.
bool one_str(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
             std::string_view& out) noexcept {
    PyObject* a[1];
    // The signature's first name is also the name given in a conversion error.
    return parse_args(sig, args, nargs, kwnames, a) && to_str(a[0], sig.names[0], out);
}

// An optional queue name, "default" when absent.
bool queue_name_arg(PyObject* arg, std::string_view& out) noexcept {
    // The default is written first and kept when the argument is absent; otherwise to_str replaces
    // it.
    out = "default";
    return arg == nullptr || to_str(arg, "queue_name", out);
}

// Parameter list shared by complete and retry_dead_letter.
constexpr const char* kJobIdNames[] = {"job_id"};

PyObject* complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature sig{"complete", kJobIdNames, 1, 1};
    std::string_view job_id;
    if (!one_str(sig, args, nargs, kwnames, job_id)) return nullptr;
    // True when the engine's complete result holds a value, False otherwise.
    auto done = locked(self, [&](QueueEngine& e) { return e.complete(job_id).has_value(); });
    if (lock_failed(done)) return nullptr;
    return PyBool_FromLong(*done);
}

PyObject* fail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"job_id", "error"};
    static constexpr Signature sig{"fail", names, 2, 2};
    PyObject* a[2];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view job_id;
    std::string_view error;
    if (!to_str(a[0], "job_id", job_id) || !to_str(a[1], "error", error)) return nullptr;
    // Both texts are read before the lock. The result is True only when the engine's fail result
    // holds a value.
    auto failed = locked(self, [&](QueueEngine& e) { return e.fail(job_id, error).has_value(); });
    if (lock_failed(failed)) return nullptr;
    return PyBool_FromLong(*failed);
}

PyObject* size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"queue_name"};
    static constexpr Signature sig{"size", names, 1, 0};
    PyObject* a[1];
    std::string_view name;
    // An omitted queue_name counts the "default" queue.
    if (!parse_args(sig, args, nargs, kwnames, a) || !queue_name_arg(a[0], name)) return nullptr;
    auto n = locked(self, [&](QueueEngine& e) { return e.queue_size(name); });
    if (lock_failed(n)) return nullptr;
    return PyLong_FromSize_t(*n);
}

PyObject* stats(PyObject* self) {
    // The lambda returns the stats by value, so the conversion below works on a copy after the
    // lock is released.
    auto s = locked(self, [](QueueEngine& e) { return e.stats(); });
    if (lock_failed(s)) return nullptr;
    PyRef queues = PyRef::steal(PyDict_New());
    if (!queues) return nullptr;
    // Per-queue lengths become a name-to-int dict, filled in the order s->queues is iterated.
    for (const auto& [name, length] : s->queues) {
        PyRef key = PyRef::steal(from_utf8(name));
        PyRef value = PyRef::steal(PyLong_FromSize_t(length));
        if (!key || !value || PyDict_SetItem(queues.get(), key.get(), value.get()) != 0) {
            return nullptr;
        }
    }
    PyRef dict = PyRef::steal(PyDict_New());
    // queues.release() hands the inner dict to set_item, which steals it whether or not the insert
    // succeeds.
    if (!dict || !set_item(dict.get(), k_queues, queues.release()) ||
        !set_item(dict.get(), k_processing, PyLong_FromSize_t(s->processing)) ||
        !set_item(dict.get(), k_dead_letter, PyLong_FromSize_t(s->dead_letter)) ||
        !set_item(dict.get(), k_completed, PyLong_FromSize_t(s->completed)) ||
        !set_item(dict.get(), k_scheduled, PyLong_FromSize_t(s->scheduled)) ||
        !set_item(dict.get(), k_watermarks, state_dict(s->watermarks))) {
        return nullptr;
    }
    return dict.release();
}

PyObject* configure_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    static constexpr const char* names[] = {"queue_name", "capacity",      "hwm_ratio",
                                            "lwm_ratio",  "dlq_retention", "dlq_ttl_secs"};
    static constexpr Signature sig{"configure_queue", names, 6, 2};
    PyObject* a[6];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view name;
    QueueConfig config;
    // a + 1 lines the remaining five slots up with to_config's order, so capacity is a[1] and
    // dlq_ttl_secs is a[5].
    if (!to_str(a[0], "queue_name", name) || !to_config(a + 1, config)) return nullptr;
    // The lambda returns nothing, but locked still reports a poisoned lock, which lock_failed
    // checks.
    auto done = locked(self, [&](QueueEngine& e) { e.configure_queue(name, config); });
    if (lock_failed(done)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* get_dead_letter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    static constexpr const char* names[] = {"queue_name", "limit"};
    static constexpr Signature sig{"get_dead_letter", names, 2, 0};
    PyObject* a[2];
    std::string_view name;
    // Called without arguments, this asks for up to 50 dead-letter jobs of the "default" queue.
    std::size_t limit = 50;
    if (!parse_args(sig, args, nargs, kwnames, a) || !queue_name_arg(a[0], name) ||
        (a[1] != nullptr && !to_int(a[1], "limit", limit))) {
        return nullptr;
    }
    auto jobs = locked(self, [&](QueueEngine& e) { return e.get_dead_letter(name, limit); });
    if (lock_failed(jobs)) return nullptr;
    return job_list(*jobs);
}

PyObject* retry_dead_letter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    static constexpr Signature sig{"retry_dead_letter", kJobIdNames, 1, 1};
    std::string_view job_id;
    if (!one_str(sig, args, nargs, kwnames, job_id)) return nullptr;
    auto retried =
        locked(self, [&](QueueEngine& e) { return e.retry_dead_letter(job_id).has_value(); });
    if (lock_failed(retried)) return nullptr;
    return PyBool_FromLong(*retried);
}

PyObject* watermark_state(PyObject* self) {
    // The state map is copied out under the lock and turned into a name-to-text dict after it.
    auto states = locked(self, [](QueueEngine& e) { return e.watermark_states(); });
    if (lock_failed(states)) return nullptr;
    return state_dict(*states);
}

PyObject* promote_scheduled(PyObject* self) {
    // The count returned by the engine's promote_scheduled becomes a Python int.
    auto n = locked(self, [](QueueEngine& e) { return e.promote_scheduled(); });
    if (lock_failed(n)) return nullptr;
    return PyLong_FromSize_t(*n);
}

PyObject* purge_expired_dlq(PyObject* self) {
    // The engine's returned count becomes a Python int.
    auto n = locked(self, [](QueueEngine& e) { return e.purge_expired_dlq(); });
    if (lock_failed(n)) return nullptr;
    return PyLong_FromSize_t(*n);
}

PyObject* queue_backpressure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    static constexpr const char* names[] = {"queue_name"};
    static constexpr Signature sig{"queue_backpressure", names, 1, 0};
    PyObject* a[1];
    std::string_view name;
    if (!parse_args(sig, args, nargs, kwnames, a) || !queue_name_arg(a[0], name)) return nullptr;
    // One queue's state ("default" when no name is given) is returned as the same interned text
    // that watermark_state uses.
    auto state = locked(self, [&](QueueEngine& e) { return e.backpressure_state(name); });
    if (lock_failed(state)) return nullptr;
    return state_text(*state);
}

// The text signature line mirrors to_config's defaults.
constexpr const char kClassDoc[] =
    "NativeQueue(capacity=65536, hwm_ratio=0.80, lwm_ratio=0.20, dlq_retention=5000, "
    "dlq_ttl_secs=0)\n--\n\n"
    "High-performance, channel-backed priority queue for Python.\n"
    "\n"
    "Args:\n"
    "    capacity: Hard channel capacity per queue (default 65 536).\n"
    "    hwm_ratio: High-watermark fraction of capacity (default 0.80).\n"
    "    lwm_ratio: Low-watermark fraction of capacity (default 0.20).\n"
    "    dlq_retention: Maximum entries in each dead-letter queue (default 5 000).\n"
    "    dlq_ttl_secs: Seconds before dead-letter entries expire (0 = no expiry).\n";

// Each docstring opens with the text signature Python shows for the method.
PyMethodDef kMethods[] = {
    method<enqueue>("enqueue",
                    "enqueue($self, id, queue, job_class, payload=..., priority=\"normal\", "
                    "max_attempts=3, retry_delay=30.0, run_at=None, trace_id=None, "
                    "attempts=0)\n--\n\n"),
    method<dequeue>("dequeue", "dequeue($self, queues, count=1)\n--\n\n"),
    method<complete>("complete", "complete($self, job_id)\n--\n\n"),
    method<fail>("fail", "fail($self, job_id, error)\n--\n\n"),
    method<retry_dead_letter>("retry_dead_letter", "retry_dead_letter($self, job_id)\n--\n\n"),
    method<get_dead_letter>("get_dead_letter",
                            "get_dead_letter($self, queue_name=\"default\", limit=50)\n--\n\n"),
    method_noargs<purge_expired_dlq>("purge_expired_dlq",
                                     "purge_expired_dlq($self)\n--\n\n"
                                     "Prune TTL-expired entries from all dead-letter queues.\n"
                                     "Returns the number of entries removed."),
    method_noargs<watermark_state>("watermark_state",
                                   "watermark_state($self)\n--\n\n"
                                   "Returns {\"queue_name\": \"normal\"|\"high\"|\"full\", …} "
                                   "for every known queue."),
    method<queue_backpressure>("queue_backpressure",
                               "queue_backpressure($self, queue_name=\"default\")\n--\n\n"
                               "Returns the backpressure state for a single queue."),
    method_noargs<stats>("stats", "stats($self)\n--\n\n"),
    method<size>("size", "size($self, queue_name=\"default\")\n--\n\n"),
    method_noargs<promote_scheduled>("promote_scheduled", "promote_scheduled($self)\n--\n\n"),
    method<configure_queue>(
        "configure_queue",
        "configure_queue($self, queue_name, capacity, hwm_ratio=0.80, lwm_ratio=0.20, "
        "dlq_retention=5000, dlq_ttl_secs=0)\n--\n\n"),
    kMethodsEnd,
};

PyTypeObject* g_type = nullptr;

}  // namespace

// Hands create_type the NativeQueue spec: instances are sized for a boxed LockedEngine, which
// box_dealloc<LockedEngine> destroys with the object.
PyTypeObject* native_queue_type() noexcept {
    return create_type(g_type, {.name = "NativeQueue",
                                .doc = kClassDoc,
                                .basicsize = sizeof(Box<LockedEngine>),
                                .tp_new = &queue_new,
                                .dealloc = &box_dealloc<LockedEngine>,
                                .methods = kMethods});
}

}  // namespace quarn::py
