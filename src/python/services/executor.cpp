/*
 * Exposes a NativeExecutor type to Python whose instances each own a core::Runtime, built from
 * max_workers in executor_new and destroyed with the object. run calls a Python callable on the
 * calling thread: it gives up the interpreter lock, and call_with_lock retakes it to make the
 * call. The Outcome struct carries the result, or the fetched exception, back out of that scope so
 * run can return it or restore it. native_executor_type registers the constructor, deallocator and
 * method table through create_type.
 */
#include "python/services/executor.hpp"

#include <exception>
#include <memory>
#include <string>

#include "core/runtime/runtime.hpp"
#include "scheduler/task.hpp"

namespace quarn::py {
namespace {

using Runtime = std::unique_ptr<core::Runtime>;

// Four per available hardware thread, or 16 when that count is unknown.
std::size_t default_threads() noexcept {
    // For example, 8 reported hardware threads give 32.
    const std::size_t n = scheduler::available_parallelism();
    return n == 0 ? 16 : 4 * n;
}

PyObject* executor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static constexpr const char* names[] = {"max_workers"};
    static constexpr Signature sig{"NativeExecutor", names, 1, 0};
    PyObject* a[1];
    if (!parse_args(sig, args, kwargs, a)) return nullptr;
    std::size_t threads = 0;
    // An omitted max_workers and an explicit None both take the default count.
    if (a[0] == nullptr || a[0] == Py_None) {
        threads = default_threads();
    } else if (!to_int(a[0], "max_workers", threads)) {
        return nullptr;
    }
    // A runtime needs a thread; 0 is raised to 1 rather than refused.
    if (threads == 0) threads = 1;
    Runtime runtime;
    // Runtime construction may throw; the exception becomes a RuntimeError carrying its message
    // instead of escaping this noexcept function.
    try {
        runtime = std::make_unique<core::Runtime>(threads, "quarn-exec");
    } catch (const std::exception& e) {
        return raise(PyExc_RuntimeError,
                     std::string("Could not create the asynchronous runtime: ") + e.what());
    }
    // The box takes ownership of the runtime, and box_dealloc<Runtime> destroys it when the Python
    // object is freed.
    return box_new<Runtime>(type, std::move(runtime));
}

// The call's outcome, carried across the release and retake of the interpreter lock.
struct Outcome {
    PyObject* result = nullptr;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};

void call_with_lock(PyObject* func, PyObject* args, PyObject* kwargs, Outcome& out) noexcept {
    GilAcquire gil;
    // PyObject_Call requires a tuple and either null or a dict, so arguments of the wrong type
    // become a conversion error instead of reaching it.
    if (!PyTuple_Check(args)) {
        raise_conversion_error("args", args, "PyTuple");
    } else if (kwargs != nullptr && !PyDict_Check(kwargs)) {
        raise_conversion_error("kwargs", kwargs, "PyDict");
    } else {
        out.result = PyObject_Call(func, args, kwargs);
    }
    // On any failure, including a failed type check, the error is fetched while the lock is still
    // held, so run can restore it after it retakes the lock.
    if (out.result == nullptr) PyErr_Fetch(&out.type, &out.value, &out.traceback);
}

PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"func", "args", "kwargs"};
    static constexpr Signature sig{"run", names, 3, 2};
    PyObject* a[3];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    PyRef func = PyRef::borrow(a[0]);
    PyRef call_args = PyRef::borrow(a[1]);
    // A None kwargs is passed on as null, which PyObject_Call accepts as no keyword arguments.
    PyRef call_kwargs = PyRef::borrow(a[2] == Py_None ? nullptr : a[2]);
    Outcome out;
    {
        // Other Python threads may run between the release and the retake.
        GilRelease released;
        call_with_lock(func.get(), call_args.get(), call_kwargs.get(), out);
    }
    if (out.result != nullptr) return out.result;
    PyErr_Restore(out.type, out.value, out.traceback);  // the callable's own exception
    return nullptr;
}

PyMethodDef kMethods[] = {
    method<run>("run", "run($self, func, args, kwargs=None)\n--\n\n"),
    kMethodsEnd,
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* native_executor_type() noexcept {
    return create_type(g_type, {.name = "NativeExecutor",
                                .doc = "NativeExecutor(max_workers=None)\n--\n\n",
                                .basicsize = sizeof(Box<Runtime>),
                                .tp_new = &executor_new,
                                .dealloc = &box_dealloc<Runtime>,
                                .methods = kMethods});
}

}  // namespace quarn::py
