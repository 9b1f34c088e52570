#include "python/services/scheduler.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "log/logging.hpp"
#include "queue/priority.hpp"
#include "scheduler/scheduler.hpp"

namespace quarn::py {
namespace {

using scheduler::Task;

Interned k_tasks_submitted("tasks_submitted");
Interned k_tasks_completed("tasks_completed");
Interned k_tasks_failed("tasks_failed");
Interned k_active_workers("active_workers");
Interned k_queue_depth("queue_depth");
Interned k_queue_depth_high("queue_depth_high");
Interned k_queue_depth_normal("queue_depth_normal");
Interned k_queue_depth_low("queue_depth_low");

// Worker threads live for the process: one thread state each, kept, instead of one made
// and thrown away per call. Not noexcept: see PyWork::operator().
void register_worker_thread() {
    thread_local bool registered = false;
    if (registered) return;
    PyGILState_Ensure();  // never released: keeps this thread's state alive
    // Code in the task sees the worker's own name in threading, as in the process's.
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) name_python_thread(name);
    PyEval_SaveThread();
    registered = true;
}

// The work of one submitted callable. Its three references are dropped under the
// interpreter lock, whether it ran or was destroyed unrun.
class PyWork {
public:
    PyWork(PyObject* func, PyObject* args, PyObject* kwargs) noexcept
        : func_(Py_NewRef(func)), args_(Py_NewRef(args)), kwargs_(Py_XNewRef(kwargs)) {}
    PyWork(PyWork&& other) noexcept
        : func_(std::exchange(other.func_, nullptr)),
          args_(std::exchange(other.args_, nullptr)),
          kwargs_(std::exchange(other.kwargs_, nullptr)) {}
    PyWork(const PyWork&) = delete;
    PyWork& operator=(const PyWork&) = delete;
    PyWork& operator=(PyWork&&) = delete;
    ~PyWork() {
        // Once the interpreter is finalizing, taking its lock would end this thread inside
        // a destructor; the references are left to the ending process instead.
        if (func_ == nullptr || Py_IsFinalizing()) return;
        GilAcquire gil;
        release();
    }

    // No RAII lock guard and nothing noexcept on this path: a finalizing interpreter ends
    // a thread that waits for its lock with pthread_exit, whose unwinding must neither
    // release a lock this thread does not hold nor cross a noexcept frame.
    void operator()() {
        if (func_ == nullptr || Py_IsFinalizing()) return;
        register_worker_thread();
        const PyGILState_STATE state = PyGILState_Ensure();
        call();
        release();
        PyGILState_Release(state);
    }

private:
    void call() {
        // Wrong shapes end the task quietly: submit takes any object for them.
        if (!PyTuple_Check(args_) || (kwargs_ != nullptr && !PyDict_Check(kwargs_))) return;
        PyRef result = PyRef::steal(PyObject_Call(func_, args_, kwargs_));
        if (result) return;
        std::string error = take_error_text();
        QUARN_LOG(log::Level::Error, "_quarn_engine::scheduler",
                  fmt::format("Scheduled task error: {}", error));
    }

    void release() noexcept {
        Py_CLEAR(func_);
        Py_CLEAR(args_);
        Py_CLEAR(kwargs_);
    }

    PyObject* func_;
    PyObject* args_;
    PyObject* kwargs_;
};

// Destroying the instance leaves its workers running unless shutdown() was called.
using Scheduler = scheduler::TaskScheduler;

Scheduler& scheduler_of(PyObject* self) noexcept {
    return unbox<Scheduler>(self);
}

PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static constexpr const char* names[] = {"workers"};
    static constexpr Signature sig{"TaskScheduler", names, 1, 0};
    PyObject* a[1];
    if (!parse_args(sig, args, kwargs, a)) return nullptr;
    std::size_t workers = 0;
    if (a[0] == nullptr || a[0] == Py_None) {
        workers = scheduler::SchedulerConfig::default_workers();
    } else if (!to_int(a[0], "workers", workers)) {
        return nullptr;
    }
    return box_new<Scheduler>(type, workers);
}

PyObject* submit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"func", "args", "kwargs", "priority"};
    static constexpr Signature sig{"submit", names, 4, 1};
    PyObject* a[4];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view priority_text = "normal";
    if (a[3] != nullptr && !to_str(a[3], "priority", priority_text)) return nullptr;
    auto priority = queue::parse_priority(priority_text);
    if (!priority) return raise(PyExc_RuntimeError, priority.error());

    PyRef empty;
    PyObject* call_args = a[1];
    if (call_args == nullptr || call_args == Py_None) {
        empty = PyRef::steal(PyTuple_New(0));
        if (!empty) return nullptr;
        call_args = empty.get();
    }
    PyObject* call_kwargs = a[2] == Py_None ? nullptr : a[2];
    scheduler_of(self).submit(Task::make(PyWork(a[0], call_args, call_kwargs), *priority));
    Py_RETURN_NONE;
}

bool set_count(PyObject* dict, Interned& key, std::uint64_t value) noexcept {
    PyRef v = PyRef::steal(from_u64(value));
    PyObject* k = key.get();
    return v && k != nullptr && PyDict_SetItem(dict, k, v.get()) == 0;
}

PyObject* stats(PyObject* self) {
    const scheduler::Stats s = scheduler_of(self).stats();
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !set_count(dict.get(), k_tasks_submitted, s.tasks_submitted) ||
        !set_count(dict.get(), k_tasks_completed, s.tasks_completed) ||
        !set_count(dict.get(), k_tasks_failed, s.tasks_failed) ||
        !set_count(dict.get(), k_active_workers, s.active_workers) ||
        !set_count(dict.get(), k_queue_depth, s.queue_depth) ||
        !set_count(dict.get(), k_queue_depth_high, s.queue_depth_high) ||
        !set_count(dict.get(), k_queue_depth_normal, s.queue_depth_normal) ||
        !set_count(dict.get(), k_queue_depth_low, s.queue_depth_low)) {
        return nullptr;
    }
    return dict.release();
}

PyObject* shutdown(PyObject* self) {
    scheduler_of(self).shutdown();
    Py_RETURN_NONE;
}

PyMethodDef kSchedulerMethods[] = {
    method<submit>("submit",
                   "submit($self, func, args=None, kwargs=None, priority=\"normal\")\n--\n\n"),
    method_noargs<stats>("stats", "stats($self)\n--\n\n"),
    method_noargs<shutdown>("shutdown", "shutdown($self)\n--\n\n"),
    kMethodsEnd,
};

// ---------------------------------------------------------------------------------------
// PyCancellationToken: shared ownership, so a copy handed to native code could outlive it.

using Flag = std::shared_ptr<std::atomic<bool>>;

PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static constexpr Signature sig{"PyCancellationToken", nullptr, 0, 0};
    if (!parse_args(sig, args, kwargs, nullptr)) return nullptr;
    return box_new<Flag>(type, std::make_shared<std::atomic<bool>>(false));
}

PyObject* cancel(PyObject* self) {
    unbox<Flag>(self)->store(true, std::memory_order_release);
    Py_RETURN_NONE;
}

PyObject* is_cancelled(PyObject* self) {
    return PyBool_FromLong(unbox<Flag>(self)->load(std::memory_order_acquire));
}

PyMethodDef kTokenMethods[] = {
    method_noargs<cancel>("cancel", "cancel($self)\n--\n\n"),
    method_noargs<is_cancelled>("is_cancelled", "is_cancelled($self)\n--\n\n"),
    kMethodsEnd,
};

PyTypeObject* g_scheduler_type = nullptr;
PyTypeObject* g_token_type = nullptr;

}  // namespace

PyTypeObject* task_scheduler_type() noexcept {
    return create_type(g_scheduler_type, {.name = "TaskScheduler",
                                          .doc = "TaskScheduler(workers=None)\n--\n\n",
                                          .basicsize = sizeof(Box<Scheduler>),
                                          .tp_new = &scheduler_new,
                                          .dealloc = &box_dealloc<Scheduler>,
                                          .methods = kSchedulerMethods});
}

PyTypeObject* cancellation_token_type() noexcept {
    return create_type(g_token_type, {.name = "PyCancellationToken",
                                      .doc = "PyCancellationToken()\n--\n\n",
                                      .basicsize = sizeof(Box<Flag>),
                                      .tp_new = &token_new,
                                      .dealloc = &box_dealloc<Flag>,
                                      .methods = kTokenMethods});
}

}  // namespace quarn::py
