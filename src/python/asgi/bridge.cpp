#include "python/asgi/bridge.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "log/logging.hpp"

namespace quarn::py {
namespace {

PyObject* g_asyncio = nullptr;

thread_local PyObject* t_completed = nullptr;

Interned k_get_running_loop("get_running_loop");
Interned k_create_future("create_future");
Interned k_set_result("set_result");
Interned k_set_event_loop("set_event_loop");
Interned k_run_forever("run_forever");
Interned k_add_reader("add_reader");
Interned k_remove_reader("remove_reader");
Interned k_call_soon_threadsafe("call_soon_threadsafe");
Interned k_stop("stop");
Interned k_close("close");

// loop.add_reader callback: `self` is a capsule holding the inbox.
PyObject* drain_inbox(PyObject* self, PyObject*) noexcept {
    auto* inbox = static_cast<LoopInbox*>(PyCapsule_GetPointer(self, "quarn.LoopInbox"));
    if (inbox == nullptr) return nullptr;
    return guarded([&]() -> PyObject* {
        inbox->drain();
        Py_RETURN_NONE;
    });
}

PyMethodDef kDrainDef = {"_quarn_drain", &drain_inbox, METH_NOARGS, nullptr};

// The loop selector's poll callable: `self` is a capsule holding the inbox.
PyObject* poll_native(PyObject* self, PyObject*) noexcept {
    auto* inbox = static_cast<LoopInbox*>(PyCapsule_GetPointer(self, "quarn.LoopInbox"));
    if (inbox == nullptr) return nullptr;
    return guarded([&]() -> PyObject* { return PyBool_FromLong(inbox->poll()); });
}

PyMethodDef kPollDef = {"_quarn_poll", &poll_native, METH_NOARGS, nullptr};

// The loop's selector also watches the native context: its work runs before every wait,
// and again when the context's descriptor turns readable, so it shares the thread with
// the application's tasks and no request needs a wake-up across threads.
constexpr const char* kSelectorSource = R"(
import selectors

class NativeSelector(selectors.EpollSelector):
    def __init__(self, poll, fd):
        super().__init__()
        self._native_poll = poll
        self._native_key = super().register(fd, selectors.EVENT_READ)

    def select(self, timeout=None):
        if self._native_poll():
            timeout = 0
        ready = super().select(timeout)
        key = self._native_key
        for i, item in enumerate(ready):
            if item[0] is key:
                del ready[i]
                self._native_poll()
                break
        return ready

import asyncio

class QuarnEventLoop(asyncio.SelectorEventLoop):
    """asyncio's selector loop; call_soon and get_debug are replaced natively."""
)";

// asyncio's own call_soon, the Handle class and its slots, for the native call_soon.
struct LoopNatives {
    PyObject* base_call_soon = nullptr;
    PyTypeObject* handle_type = nullptr;
    PyObject* callback = nullptr;  // member descriptors of Handle's slots
    PyObject* args = nullptr;
    PyObject* cancelled = nullptr;
    PyObject* loop = nullptr;
    PyObject* source_traceback = nullptr;
    PyObject* repr = nullptr;
    PyObject* context = nullptr;
};
LoopNatives g_natives;

Interned k_debug_attr("_debug");
Interned k_closed_attr("_closed");
Interned k_ready_attr("_ready");
Interned k_append("append");
Interned k_context("context");

bool set_slot(PyObject* descr, PyObject* obj, PyObject* value) noexcept {
    return Py_TYPE(descr)->tp_descr_set(descr, obj, value) == 0;
}

// events.Handle(callback, args, loop, context) without running its __init__, for a loop
// not in debug mode: the same slots, set to what __init__ sets.
PyObject* new_handle(PyObject* callback, PyObject* args, PyObject* loop,
                     PyObject* context) noexcept {
    const LoopNatives& n = g_natives;
    PyRef ctx = PyRef::steal(context == Py_None ? PyContext_CopyCurrent() : Py_NewRef(context));
    if (!ctx) return nullptr;
    PyRef no_args = PyRef::steal(PyTuple_New(0));
    if (!no_args) return nullptr;
    PyRef handle = PyRef::steal(n.handle_type->tp_new(n.handle_type, no_args.get(), nullptr));
    if (!handle) return nullptr;
    PyObject* h = handle.get();
    if (!set_slot(n.context, h, ctx.get()) || !set_slot(n.loop, h, loop) ||
        !set_slot(n.callback, h, callback) || !set_slot(n.args, h, args) ||
        !set_slot(n.cancelled, h, Py_False) || !set_slot(n.repr, h, Py_None) ||
        !set_slot(n.source_traceback, h, Py_None)) {
        return nullptr;
    }
    return handle.release();
}

// The loop's call_soon(callback, *args, context=None). Every request schedules a task step
// and a done callback through it; asyncio's version runs four Python frames for each
// (call_soon, _call_soon, Handle.__init__, get_debug). In debug mode, on a closed loop or
// with unusual arguments asyncio's own method runs, with its checks and errors.
PyObject* loop_call_soon(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
    PyObject* context = Py_None;
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    bool plain = nargs >= 1 && nkw <= 1;
    if (plain && nkw == 1) {
        plain = PyTuple_GET_ITEM(kwnames, 0) == k_context.get() ||
                PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "context") == 0;
        context = args[nargs];
    }
    if (plain) {
        PyRef debug = PyRef::steal(PyObject_GetAttr(self, k_debug_attr.get()));
        PyRef closed = debug ? PyRef::steal(PyObject_GetAttr(self, k_closed_attr.get())) : PyRef();
        if (!closed) return nullptr;
        plain = debug.get() == Py_False && closed.get() == Py_False;
    }
    if (!plain) {
        std::vector<PyObject*> stack;
        stack.reserve(static_cast<std::size_t>(nargs + nkw + 1));
        stack.push_back(self);
        stack.insert(stack.end(), args, args + nargs + nkw);
        return PyObject_Vectorcall(g_natives.base_call_soon, stack.data(),
                                   static_cast<std::size_t>(nargs + 1), kwnames);
    }
    PyRef callback_args = PyRef::steal(PyTuple_New(nargs - 1));
    if (!callback_args) return nullptr;
    for (Py_ssize_t i = 1; i < nargs; ++i)
        PyTuple_SET_ITEM(callback_args.get(), i - 1, Py_NewRef(args[i]));
    PyRef handle = PyRef::steal(new_handle(args[0], callback_args.get(), self, context));
    if (!handle) return nullptr;
    PyRef ready = PyRef::steal(PyObject_GetAttr(self, k_ready_attr.get()));
    if (!ready) return nullptr;
    PyRef appended =
        PyRef::steal(PyObject_CallMethodOneArg(ready.get(), k_append.get(), handle.get()));
    if (!appended) return nullptr;
    return handle.release();
}

// get_debug(): asyncio's returns self._debug from a Python frame, once per new future.
PyObject* loop_get_debug(PyObject* self, PyObject*) noexcept {
    return PyObject_GetAttr(self, k_debug_attr.get());
}

PyMethodDef kCallSoonDef = {
    "call_soon", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&loop_call_soon)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kGetDebugDef = {"get_debug", &loop_get_debug, METH_NOARGS, nullptr};

// Looks up what the native methods need and installs them on `cls`; leaves the class as
// asyncio's (and returns true) when Handle is not what they expect.
bool install_loop_natives(PyObject* cls) noexcept {
    PyObject* asyncio = asyncio_module();
    if (asyncio == nullptr) return false;
    PyRef base = PyRef::steal(PyObject_GetAttrString(asyncio, "SelectorEventLoop"));
    PyRef events = PyRef::steal(PyImport_ImportModule("asyncio.events"));
    if (!base || !events) return false;
    PyRef call_soon = PyRef::steal(PyObject_GetAttrString(base.get(), "call_soon"));
    PyRef handle = PyRef::steal(PyObject_GetAttrString(events.get(), "Handle"));
    if (!call_soon || !handle) return false;
    LoopNatives n;
    const std::pair<PyObject**, const char*> slots[] = {
        {&n.callback, "_callback"}, {&n.args, "_args"}, {&n.cancelled, "_cancelled"},
        {&n.loop, "_loop"},         {&n.repr, "_repr"}, {&n.source_traceback, "_source_traceback"},
        {&n.context, "_context"},
    };
    bool usable = PyType_Check(handle.get());
    for (const auto& [field, name] : slots) {
        if (!usable) break;
        PyObject* d = PyObject_GetAttrString(handle.get(), name);
        if (d == nullptr) {
            PyErr_Clear();
            usable = false;
            break;
        }
        *field = d;
        usable = Py_TYPE(d) == &PyMemberDescr_Type;
    }
    if (!usable) {
        for (const auto& [field, name] : slots)
            Py_XDECREF(*field);
        return true;
    }
    n.base_call_soon = call_soon.release();
    n.handle_type = reinterpret_cast<PyTypeObject*>(handle.release());
    g_natives = n;
    PyRef fast_call_soon =
        PyRef::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls), &kCallSoonDef));
    PyRef fast_get_debug =
        PyRef::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls), &kGetDebugDef));
    return fast_call_soon && fast_get_debug &&
           PyObject_SetAttrString(cls, "call_soon", fast_call_soon.get()) == 0 &&
           PyObject_SetAttrString(cls, "get_debug", fast_get_debug.get()) == 0;
}

// The selector and loop classes (borrowed), made once per process; null with the error set.
struct LoopClasses {
    PyObject* selector;
    PyObject* loop;
};

LoopClasses loop_classes() noexcept {
    static LoopClasses classes{nullptr, nullptr};
    if (classes.loop != nullptr) return classes;
    PyRef globals = PyRef::steal(PyDict_New());
    if (!globals) return {nullptr, nullptr};
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0)
        return {nullptr, nullptr};
    PyRef ran =
        PyRef::steal(PyRun_String(kSelectorSource, Py_file_input, globals.get(), globals.get()));
    if (!ran) return {nullptr, nullptr};
    PyObject* selector = PyDict_GetItemString(globals.get(), "NativeSelector");
    PyObject* loop = PyDict_GetItemString(globals.get(), "QuarnEventLoop");
    if (selector == nullptr || loop == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "native loop classes missing");
        return {nullptr, nullptr};
    }
    if (!install_loop_natives(loop)) return {nullptr, nullptr};
    classes = {Py_NewRef(selector), Py_NewRef(loop)};
    return classes;
}

// A new asyncio loop whose selector drives `inbox`'s native context (new reference).
PyObject* new_native_loop(const std::shared_ptr<LoopInbox>& inbox) noexcept {
    const LoopClasses classes = loop_classes();
    if (classes.loop == nullptr) return nullptr;
    PyRef capsule = PyRef::steal(PyCapsule_New(inbox.get(), "quarn.LoopInbox", nullptr));
    PyRef poll = capsule ? PyRef::steal(PyCFunction_New(&kPollDef, capsule.get())) : PyRef();
    PyRef fd = PyRef::steal(PyLong_FromLong(inbox->context()->poll_fd()));
    if (!poll || !fd) return nullptr;
    PyRef selector =
        PyRef::steal(PyObject_CallFunctionObjArgs(classes.selector, poll.get(), fd.get(), nullptr));
    if (!selector) return nullptr;
    return PyObject_CallOneArg(classes.loop, selector.get());
}

thread_local LoopInbox* t_inbox = nullptr;

// What ready_awaitable() gives: its own iterator, returning its value at the first send.
struct Ready {
    PyObject_HEAD PyObject* value;
};

void ready_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<Ready*>(self)->value);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* ready_self(PyObject* self) noexcept {
    return Py_NewRef(self);
}

// The path `await` takes: the value comes back as a return, not as an exception.
PySendResult ready_send(PyObject* self, PyObject*, PyObject** result) noexcept {
    auto* ready = reinterpret_cast<Ready*>(self);
    *result = ready->value != nullptr ? std::exchange(ready->value, nullptr) : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Plain iteration (yield from, wrappers that call __next__): StopIteration with the value.
PyObject* ready_next(PyObject* self) noexcept {
    auto* ready = reinterpret_cast<Ready*>(self);
    PyRef value = PyRef::steal(ready->value != nullptr ? std::exchange(ready->value, nullptr)
                                                       : Py_NewRef(Py_None));
    set_stop_iteration_value(value.get());
    return nullptr;
}

PyType_Slot kReadySlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&ready_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(&ready_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(&ready_next)},
    {Py_am_await, reinterpret_cast<void*>(&ready_self)},
    {Py_am_send, reinterpret_cast<void*>(&ready_send)},
    {0, nullptr},
};
PyType_Spec kReadySpec = {"quarn._quarn_engine.Ready", sizeof(Ready), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kReadySlots};
PyTypeObject* g_ready_type = nullptr;

struct LoopThreadArgs {
    std::string name;
    PyObject* loop;  // strong reference owned by the thread
    std::shared_ptr<LoopInbox> inbox;
    std::shared_ptr<std::atomic<std::size_t>> ready;
    std::shared_ptr<std::atomic<std::size_t>> alive;
};

void run_loop(LoopThreadArgs& args);

void loop_thread_body(LoopThreadArgs args) {
    run_loop(args);
    // Counted only once the interpreter lock has been given back for good.
    args.alive->fetch_sub(1);
}

void run_loop(LoopThreadArgs& args) {
    GilAcquire gil;
    name_python_thread(args.name.c_str());
    // Native work on this thread finds its context as a runtime worker's would.
    const std::shared_ptr<core::asio::io_context> context = args.inbox->context();
    core::Runtime::set_current_context(&context);
    LoopInbox::set_current(args.inbox.get());
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    if (asyncio != nullptr) {
        Py_XDECREF(PyObject_CallMethodOneArg(asyncio, k_set_event_loop.get(), args.loop));
        Py_DECREF(asyncio);
    }
    PyErr_Clear();
    // The inbox's eventfd wakes the loop when native threads queue work for it.
    PyRef capsule = PyRef::steal(PyCapsule_New(args.inbox.get(), "quarn.LoopInbox", nullptr));
    PyRef drain = capsule ? PyRef::steal(PyCFunction_New(&kDrainDef, capsule.get())) : PyRef();
    PyRef fd = PyRef::steal(PyLong_FromLong(args.inbox->fd()));
    PyRef added = drain && fd ? PyRef::steal(PyObject_CallMethodObjArgs(
                                    args.loop, k_add_reader.get(), fd.get(), drain.get(), nullptr))
                              : PyRef();
    if (!added) {
        PyErr_Clear();
        QUARN_LOG(log::Level::Error, "_quarn_engine::handler",
                  "Event loop cannot watch its request queue; requests on it will time out");
    }
    args.ready->fetch_add(1, std::memory_order_seq_cst);
    // asyncio lets SystemExit and KeyboardInterrupt raised in a task escape the loop, after
    // setting it on the task. Raised by the application, they are its failure, reported
    // with its task: the loop goes on serving. Only stop() ends it.
    for (;;) {
        PyRef ran = PyRef::steal(PyObject_CallMethodNoArgs(args.loop, k_run_forever.get()));
        if (ran) break;
        const bool app_exit = PyErr_ExceptionMatches(PyExc_SystemExit) ||
                              PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        PyErr_Clear();
        if (!app_exit) break;
    }
    if (added) {
        // The inbox must not be watched once this thread lets go of it.
        Py_XDECREF(PyObject_CallMethodOneArg(args.loop, k_remove_reader.get(), fd.get()));
        PyErr_Clear();
    }
    args.inbox->close();
    LoopInbox::set_current(nullptr);
    core::Runtime::set_current_context(nullptr);
    Py_DECREF(args.loop);
}

}  // namespace

PyObject* new_loop_future() noexcept {
    PyObject* asyncio = asyncio_module();
    if (asyncio == nullptr) return nullptr;
    PyRef loop = PyRef::steal(PyObject_CallMethodNoArgs(asyncio, k_get_running_loop.get()));
    if (!loop) return nullptr;
    return PyObject_CallMethodNoArgs(loop.get(), k_create_future.get());
}

PyObject* ready_awaitable(PyObject* value) noexcept {
    if (g_ready_type == nullptr) {
        g_ready_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kReadySpec));
        if (g_ready_type == nullptr) return nullptr;
    }
    PyObject* self = PyType_GenericAlloc(g_ready_type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<Ready*>(self)->value = Py_NewRef(value);
    return self;
}

PyObject* asyncio_module() noexcept {
    if (g_asyncio == nullptr) g_asyncio = PyImport_ImportModule("asyncio");
    return g_asyncio;
}

PyObject* get_completed_future() noexcept {
    if (t_completed != nullptr) return Py_NewRef(t_completed);
    PyRef future = PyRef::steal(new_loop_future());
    if (!future) return nullptr;
    PyRef done = PyRef::steal(PyObject_CallMethodOneArg(future.get(), k_set_result.get(), Py_None));
    if (!done) return nullptr;
    t_completed = Py_NewRef(future.get());
    return future.release();
}

LoopInbox::LoopInbox() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    context_ = std::make_shared<core::PolledContext>();
    // Without outstanding work a context stops, and poll() would never run anything again.
    guard_.emplace(core::asio::make_work_guard(*context_));
}

LoopInbox* LoopInbox::current() noexcept {
    return t_inbox;
}

void LoopInbox::set_current(LoopInbox* inbox) noexcept {
    t_inbox = inbox;
}

bool LoopInbox::poll() {
    // Whatever a handler throws or leaves set must not escape into the selector: asyncio
    // would stop the loop, and with it every connection.
    bool ran = false;
    for (;;) {
        try {
            ran = context_->poll() != 0 || ran;
            break;
        } catch (const std::exception& e) {
            ran = true;
            QUARN_LOG(log::Level::Error, "_quarn_engine::handler",
                      std::string("Native handler failed: ") + e.what());
        } catch (...) {
            ran = true;
            QUARN_LOG(log::Level::Error, "_quarn_engine::handler", "Native handler failed");
        }
    }
    if (PyErr_Occurred()) {
        QUARN_LOG(log::Level::Error, "_quarn_engine::handler",
                  "Native handler left an error: " + take_error_text());
    }
    return ran;
}

void LoopInbox::close() {
    guard_.reset();
    context_->stop();
    context_->close();
}

LoopInbox::~LoopInbox() {
    if (fd_ >= 0) ::close(fd_);
}

void LoopInbox::push(Job job) {
    if (t_inbox == this) {
        core::asio::post(*context_, std::move(job));
        return;
    }
    bool was_empty;
    {
        std::lock_guard lock(mutex_);
        was_empty = jobs_.empty();
        jobs_.push_back(std::move(job));
    }
    // One wake-up per batch: later pushes find the queue non-empty until it is drained.
    if (was_empty) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }
}

void LoopInbox::drain() {
    std::uint64_t counter = 0;
    [[maybe_unused]] auto n = ::read(fd_, &counter, sizeof counter);
    core::Fifo<Job> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(jobs_);
    }
    for (auto& job : batch)
        job();
}

EventLoopHandle::Shared::~Shared() {
    if (loops.empty()) return;
    GilAcquire gil;
    // Closed here, once their threads are done: left to the collector, an unclosed loop may
    // be finalized at exit after its own self-pipe socket, and its close() then fails.
    const bool stopped = alive->load() == 0;
    // The error run() is about to raise, if any, is kept.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (PyObject* loop : loops) {
        if (stopped) {
            Py_XDECREF(PyObject_CallMethodNoArgs(loop, k_close.get()));
            PyErr_Clear();
        }
        Py_DECREF(loop);
    }
    PyErr_Restore(type, value, traceback);
}

std::optional<EventLoopHandle> EventLoopHandle::start(std::size_t count) noexcept {
    try {
        PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
        if (!asyncio) return std::nullopt;
        EventLoopHandle handle;
        handle.shared_ = std::make_shared<Shared>();
        handle.shared_->loops.reserve(count);
        auto ready = std::make_shared<std::atomic<std::size_t>>(0);
        for (std::size_t i = 0; i < count; ++i) {
            auto inbox = std::make_shared<LoopInbox>();
            PyObject* loop = new_native_loop(inbox);
            if (loop == nullptr) return std::nullopt;
            handle.shared_->loops.push_back(loop);
            handle.shared_->inboxes.push_back(std::move(inbox));
            Py_INCREF(loop);  // the thread's own reference
            LoopThreadArgs args{"quarn-asyncio-loop-" + std::to_string(i), loop,
                                handle.shared_->inboxes.back(), ready, handle.shared_->alive};
            handle.shared_->alive->fetch_add(1);
            try {
                std::thread thread([args, i]() mutable {
                    // Thread names are limited to 15 bytes; the index stays at the end.
                    std::string name = args.name;
                    if (name.size() > 15)
                        name = name.substr(0, 15 - std::to_string(i).size()) + std::to_string(i);
                    pthread_setname_np(pthread_self(), name.c_str());
                    loop_thread_body(std::move(args));
                });
                thread.detach();
            } catch (const std::system_error& e) {
                handle.shared_->alive->fetch_sub(1);
                Py_DECREF(loop);
                PyErr_Format(PyExc_RuntimeError, "Failed to start event loop thread %zu: %s", i,
                             e.what());
                return std::nullopt;
            }
        }
        bool in_time = true;
        {
            GilRelease unlocked;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (ready->load() < count) {
                if (std::chrono::steady_clock::now() > deadline) {
                    in_time = false;
                    break;
                }
                std::this_thread::yield();
            }
        }
        if (!in_time) {
            PyErr_SetString(PyExc_RuntimeError,
                            "Event loop threads failed to start within 5 seconds");
            return std::nullopt;
        }
        handle.shared_->running.exchange(true);
        return handle;
    } catch (...) {
        raise_from_current_exception();
        return std::nullopt;
    }
}

void EventLoopHandle::stop() noexcept {
    if (!shared_ || !shared_->running.load() || shared_->loops.empty()) return;
    for (PyObject* loop : shared_->loops) {
        // Through the loop's own thread: a bare stop() from here would not wake a loop that
        // is waiting for I/O, and its thread would never end.
        PyRef stop = PyRef::steal(PyObject_GetAttr(loop, k_stop.get()));
        if (stop) {
            Py_XDECREF(PyObject_CallMethodOneArg(loop, k_call_soon_threadsafe.get(), stop.get()));
        }
        PyErr_Clear();
    }
}

void EventLoopHandle::wait_stopped(double seconds) noexcept {
    if (!shared_) return;
    GilRelease unlocked;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    while (shared_->alive->load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::size_t EventLoopHandle::pick() noexcept {
    return shared_->next.fetch_add(1, std::memory_order_relaxed) % shared_->loops.size();
}

}  // namespace quarn::py
