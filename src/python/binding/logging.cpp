#include "python/binding/logging.hpp"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace quarn::py {
namespace {

class PythonAccessSink;

// What a thread without the interpreter lock leaves for the delivery thread.
struct Queued {
    log::Level level = log::Level::Info;
    std::string message;                     // an engine event's
    std::shared_ptr<PythonAccessSink> sink;  // an access entry's
    log::access::Entry entry;
};

// Beyond this many waiting, events are counted and dropped rather than grow without bound
// (only a thread that floods the log while nothing delivers gets there).
constexpr std::size_t kMaxQueued = 100000;

struct Delivery {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Queued> queued;
    std::size_t dropped = 0;
    bool stopping = false;
};

// Never destroyed: threads that are not the interpreter's may log while the process exits.
Delivery& delivery() {
    static Delivery* d = new Delivery();
    return *d;
}

// quarn._log's engine_line(level, message, exc), strong and never released; null until
// init_logging hands the engine's events to Python.
PyObject* g_engine_line = nullptr;

int python_level(log::Level level) noexcept {
    switch (level) {
        case log::Level::Trace:
            return 5;
        case log::Level::Debug:
            return 10;
        case log::Level::Info:
            return 20;
        case log::Level::Warn:
            return 30;
        default:
            return 40;
    }
}

// Whether this thread may call into Python now.
bool holds_interpreter() noexcept {
    return Py_IsInitialized() && !Py_IsFinalizing() && PyGILState_Check();
}

// Calls `callable` with `args`, the exception being raised (if any) kept aside and put back.
void call_aside(PyObject* callable, PyObject* const* args, std::size_t nargs) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyRef result = PyRef::steal(PyObject_Vectorcall(callable, args, nargs, nullptr));
    if (!result) PyErr_WriteUnraisable(callable);
    PyErr_Restore(type, value, traceback);
}

PyRef text(std::string_view s) noexcept {
    return PyRef::steal(
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace"));
}

// Bytes as Python reads header bytes: Latin-1.
PyRef latin1(std::string_view s) noexcept {
    return PyRef::steal(
        PyUnicode_DecodeLatin1(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

PyRef latin1_or_none(const std::optional<std::string>& s) noexcept {
    return s ? latin1(*s) : PyRef::borrow(Py_None);
}

void engine_line(log::Level level, std::string_view message, PyObject* exc) noexcept {
    PyRef levelno = PyRef::steal(PyLong_FromLong(python_level(level)));
    PyRef line = text(message);
    if (!levelno || !line) {
        PyErr_WriteUnraisable(g_engine_line);
        return;
    }
    PyObject* args[] = {levelno.get(), line.get(), exc != nullptr ? exc : Py_None};
    call_aside(g_engine_line, args, 3);
}

// Queues an event or entry for the delivery thread; false when it had to be dropped.
bool enqueue(Queued item) {
    Delivery& d = delivery();
    {
        std::lock_guard lock(d.mutex);
        if (d.queued.size() >= kMaxQueued) {
            ++d.dropped;
            return false;
        }
        d.queued.push_back(std::move(item));
    }
    d.wake.notify_one();
    return true;
}

bool forward(log::Level level, std::string_view, std::string_view message) noexcept {
    if (g_engine_line == nullptr || !Py_IsInitialized() || Py_IsFinalizing()) return false;
    if (PyGILState_Check()) {
        engine_line(level, message, nullptr);
        return true;
    }
    try {
        Queued item;
        item.level = level;
        item.message = message;
        enqueue(std::move(item));
        return true;
    } catch (...) {
        return false;  // printed in the installed style instead
    }
}

class PythonAccessSink final : public log::access::Sink,
                               public std::enable_shared_from_this<PythonAccessSink> {
public:
    PythonAccessSink(PyObject* handler, std::vector<std::string> headers)
        : handler_(Py_NewRef(handler)), headers_(std::move(headers)) {}
    // Released only where the interpreter lock is held; elsewhere (a connection's last
    // reference dropped on another thread) the one object is left.
    ~PythonAccessSink() override {
        if (holds_interpreter()) Py_DECREF(handler_);
    }

    void deliver(log::access::Entry&& entry) noexcept override {
        if (holds_interpreter()) {
            call(entry);
            return;
        }
        try {
            Queued item;
            item.sink = shared_from_this();
            item.entry = std::move(entry);
            enqueue(std::move(item));
        } catch (...) {
        }
    }

    // Interpreter lock held: handler(msg, args, fields), the record's message and arguments
    // as uvicorn makes them (or the template's line and None) and its attributes.
    void call(const log::access::Entry& e) noexcept {
        // uvicorn's messages; the attributes in the order JSON lines give them.
        static Interned k_http("%s - \"%s %s HTTP/%s\" %d");
        static Interned k_accepted("%s - \"WebSocket %s\" [accepted]");
        static Interned k_refused("%s - \"WebSocket %s\" %d");
        static Interned k_names[] = {
            Interned("client_addr"), Interned("method"),       Interned("path"),
            Interned("query"),       Interned("http_version"), Interned("request_line"),
            Interned("status_code"), Interned("reason"),       Interned("bytes"),
            Interned("duration_ms"), Interned("request_id"),   Interned("user_agent"),
            Interned("referer"),     Interned("headers"),
        };
        std::string request_line;
        std::string full_path;
        try {
            log::access::append_request_line(request_line, e);
            full_path = e.query.empty() ? e.path : e.path + "?" + e.query;
        } catch (...) {
            return;
        }
        PyRef headers = PyRef::steal(PyDict_New());
        if (!headers) return PyErr_WriteUnraisable(handler_);
        for (std::size_t i = 0; i < headers_.size(); ++i) {
            PyRef value = latin1_or_none(i < e.headers.size() ? e.headers[i] : std::nullopt);
            if (!value ||
                PyDict_SetItemString(headers.get(), headers_[i].c_str(), value.get()) != 0)
                return PyErr_WriteUnraisable(handler_);
        }
        PyRef values[] = {
            latin1(e.client_addr),
            latin1(e.method),
            latin1(e.path),
            latin1(e.query),
            latin1(e.http_version),
            latin1(request_line),
            PyRef::steal(PyLong_FromUnsignedLong(e.status)),
            latin1(e.reason),
            PyRef::steal(PyLong_FromUnsignedLongLong(e.bytes)),
            // Microseconds, as a JSON line writes them.
            PyRef::steal(PyFloat_FromDouble(std::round(e.duration_ms * 1000) / 1000)),
            latin1_or_none(e.request_id),
            latin1_or_none(e.user_agent),
            latin1_or_none(e.referer),
            std::move(headers),
        };
        PyRef fields = PyRef::steal(new_presized_dict(std::size(values)));
        if (!fields) return PyErr_WriteUnraisable(handler_);
        for (std::size_t i = 0; i < std::size(values); ++i) {
            PyObject* name = k_names[i].get();
            if (!values[i] || name == nullptr ||
                PyDict_SetItem(fields.get(), name, values[i].get()) != 0)
                return PyErr_WriteUnraisable(handler_);
        }
        PyRef message;
        PyRef args;
        PyObject* client = values[0].get();
        if (!e.message.empty()) {
            message = latin1(e.message);
            args = PyRef::borrow(Py_None);
        } else if (e.websocket) {
            PyRef path = latin1(full_path);
            message = PyRef::borrow(e.status == 101 ? k_accepted.get() : k_refused.get());
            args = path ? PyRef::steal(e.status == 101
                                           ? PyTuple_Pack(2, client, path.get())
                                           : PyTuple_Pack(3, client, path.get(), values[6].get()))
                        : PyRef();
        } else {
            PyRef path = latin1(full_path);
            message = PyRef::borrow(k_http.get());
            args = path ? PyRef::steal(PyTuple_Pack(5, client, values[1].get(), path.get(),
                                                    values[4].get(), values[6].get()))
                        : PyRef();
        }
        if (!message || !args) return PyErr_WriteUnraisable(handler_);
        PyObject* raw[] = {message.get(), args.get(), fields.get()};
        call_aside(handler_, raw, 3);
    }

private:
    PyObject* handler_;
    const std::vector<std::string> headers_;
};

// Interpreter lock held.
void deliver(std::deque<Queued>& batch, std::size_t dropped) noexcept {
    if (dropped != 0 && g_engine_line != nullptr) {
        engine_line(log::Level::Warn,
                    fmt::format("{} log lines were dropped: they came faster than they could "
                                "be written",
                                dropped),
                    nullptr);
    }
    for (Queued& item : batch) {
        if (item.sink) {
            item.sink->call(item.entry);
        } else if (g_engine_line != nullptr) {
            engine_line(item.level, item.message, nullptr);
        }
    }
    batch.clear();  // the sinks' references go while the lock is held
}

// take(): the delivery thread's loop body. Waits (interpreter lock released) for queued
// events and delivers them; False once stop() was called and nothing is left. Not
// guarded and not noexcept: a daemon thread that the interpreter's exit ends while it
// waits unwinds through here.
PyObject* take(PyObject*, PyObject*) {
    Delivery& d = delivery();
    std::deque<Queued> batch;
    std::size_t dropped = 0;
    bool stopping = false;
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock lock(d.mutex);
        d.wake.wait(lock, [&] { return !d.queued.empty() || d.dropped != 0 || d.stopping; });
        batch.swap(d.queued);
        dropped = std::exchange(d.dropped, 0);
        stopping = d.stopping;
    }
    Py_END_ALLOW_THREADS deliver(batch, dropped);
    return PyBool_FromLong(!stopping);
}

PyObject* stop(PyObject*, PyObject*) noexcept {
    Delivery& d = delivery();
    {
        std::lock_guard lock(d.mutex);
        d.stopping = true;
    }
    d.wake.notify_all();
    Py_RETURN_NONE;
}

PyMethodDef kTake = {"take", &take, METH_NOARGS, nullptr};
PyMethodDef kStop = {"stop", &stop, METH_NOARGS, nullptr};

// Hands the engine's events to quarn._log: it starts the delivery thread and gives the
// function that takes each event. False with the Python error set.
bool attach_to_python() {
    PyRef module = PyRef::steal(PyImport_ImportModule("quarn._log"));
    PyRef attach =
        module ? PyRef::steal(PyObject_GetAttrString(module.get(), "attach_engine")) : PyRef();
    PyRef take_fn = PyRef::steal(PyCFunction_New(&kTake, nullptr));
    PyRef stop_fn = PyRef::steal(PyCFunction_New(&kStop, nullptr));
    if (!attach || !take_fn || !stop_fn) return false;
    PyRef line = PyRef::steal(
        PyObject_CallFunctionObjArgs(attach.get(), take_fn.get(), stop_fn.get(), nullptr));
    if (!line) return false;
    g_engine_line = line.release();
    return true;
}

PyObject* init_logging(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"py_debug"};
    static constexpr Signature sig{"init_logging", names, 1, 0};
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    bool py_debug = false;
    if (a[0] != nullptr && !to_bool(a[0], "py_debug", py_debug)) return nullptr;
    // Only the first call in the process installs anything; later calls are silent no-ops.
    if (log::installed_filter() != nullptr) Py_RETURN_NONE;
    // QUARN_LOG, when set, gives the directives instead (the runner's --log-level, or an
    // operator's own).
    const char* from_env = std::getenv("QUARN_LOG");
    // QUARN_LOG_FORMAT=uvicorn prints uvicorn's lines on standard error; =logging (the
    // runner's) hands them to Python's logging, uvicorn's lines being what is left when
    // the interpreter cannot take them (while it exits).
    const char* format = std::getenv("QUARN_LOG_FORMAT");
    const std::string_view style_name = format != nullptr ? format : "";
    const bool to_python = style_name == "logging";
    if (to_python && g_engine_line == nullptr && !attach_to_python()) return nullptr;
    const auto style =
        to_python || style_name == "uvicorn" ? log::Style::Uvicorn : log::Style::Native;
    log::install(from_env != nullptr && *from_env != '\0' ? std::string_view(from_env)
                 : py_debug                               ? log::kDebugDirectives
                                                          : log::kDefaultDirectives,
                 style, to_python ? &forward : nullptr);
    Py_RETURN_NONE;
}

PyMethodDef kInitLogging =
    method<init_logging>("init_logging", "init_logging(py_debug=False)\n--\n\n");

}  // namespace

PyObject* new_init_logging_function(PyObject* module) noexcept {
    PyRef name = PyRef::steal(PyModule_GetNameObject(module));
    if (!name) return nullptr;
    return PyCFunction_NewEx(&kInitLogging, nullptr, name.get());
}

std::shared_ptr<log::access::Sink> new_python_access_sink(PyObject* handler,
                                                          std::vector<std::string> headers) {
    return std::make_shared<PythonAccessSink>(handler, std::move(headers));
}

void deliver_queued_logs() noexcept {
    Delivery& d = delivery();
    std::deque<Queued> batch;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(d.mutex);
        batch.swap(d.queued);
        dropped = std::exchange(d.dropped, 0);
    }
    deliver(batch, dropped);
}

void log_exception(log::Level level, std::string_view target, std::string_view message,
                   PyObject* exc) noexcept {
    if (g_engine_line != nullptr && holds_interpreter()) {
        engine_line(level, message, exc);
        return;
    }
    try {
        log::emit(level, target, std::string(message) + "\n" + traceback_text(exc));
    } catch (...) {
    }
}

}  // namespace quarn::py
