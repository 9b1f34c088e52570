#include "python/bridge.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/logging.hpp"

namespace quarn::py {
namespace {

PyObject* g_asyncio = nullptr;

std::shared_mutex g_runtime_mutex;
std::shared_ptr<core::Runtime> g_runtime;

thread_local PyObject* t_completed = nullptr;
thread_local PyObject* t_disconnect = nullptr;
thread_local PyObject* t_empty_request = nullptr;

Interned k_get_running_loop("get_running_loop");
Interned k_create_future("create_future");
Interned k_set_result("set_result");
Interned k_type("type");
Interned k_body("body");
Interned k_more_body("more_body");
Interned k_http_disconnect("http.disconnect");
Interned k_http_request("http.request");
Interned k_set_event_loop("set_event_loop");
Interned k_run_forever("run_forever");
Interned k_add_reader("add_reader");
Interned k_remove_reader("remove_reader");
Interned k_call_soon_threadsafe("call_soon_threadsafe");
Interned k_stop("stop");

// A done future of the running loop with `result`, kept in `slot` for this thread.
PyObject* cached_future(PyObject*& slot, PyObject* (*make_result)()) noexcept {
    if (slot != nullptr) return Py_NewRef(slot);
    PyRef future = PyRef::steal(new_loop_future());
    if (!future) return nullptr;
    PyRef result = PyRef::steal(make_result());
    if (!result) return nullptr;
    PyRef done =
        PyRef::steal(PyObject_CallMethodOneArg(future.get(), k_set_result.get(), result.get()));
    if (!done) return nullptr;
    Py_XSETREF(slot, Py_NewRef(future.get()));
    return future.release();
}

PyObject* make_none() {
    return Py_NewRef(Py_None);
}

PyObject* make_disconnect() {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d || PyDict_SetItem(d.get(), k_type.get(), k_http_disconnect.get()) != 0) return nullptr;
    return d.release();
}

PyObject* make_empty_request() {
    PyRef d = PyRef::steal(PyDict_New());
    PyRef empty = PyRef::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!d || !empty || PyDict_SetItem(d.get(), k_type.get(), k_http_request.get()) != 0 ||
        PyDict_SetItem(d.get(), k_body.get(), empty.get()) != 0 ||
        PyDict_SetItem(d.get(), k_more_body.get(), Py_False) != 0) {
        return nullptr;
    }
    return d.release();
}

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
)";

// The selector class (borrowed), made once per process; null with the error set.
PyObject* selector_class() noexcept {
    static PyObject* cls = nullptr;
    if (cls != nullptr) return cls;
    PyRef globals = PyRef::steal(PyDict_New());
    if (!globals) return nullptr;
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0)
        return nullptr;
    PyRef ran =
        PyRef::steal(PyRun_String(kSelectorSource, Py_file_input, globals.get(), globals.get()));
    if (!ran) return nullptr;
    PyObject* found = PyDict_GetItemString(globals.get(), "NativeSelector");
    if (found == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "native selector class missing");
        return nullptr;
    }
    cls = Py_NewRef(found);
    return cls;
}

// A new asyncio loop whose selector drives `inbox`'s native context (new reference).
PyObject* new_native_loop(PyObject* asyncio, const std::shared_ptr<LoopInbox>& inbox) noexcept {
    PyObject* cls = selector_class();
    if (cls == nullptr) return nullptr;
    PyRef capsule = PyRef::steal(PyCapsule_New(inbox.get(), "quarn.LoopInbox", nullptr));
    PyRef poll = capsule ? PyRef::steal(PyCFunction_New(&kPollDef, capsule.get())) : PyRef();
    PyRef fd = PyRef::steal(PyLong_FromLong(inbox->context()->poll_fd()));
    if (!poll || !fd) return nullptr;
    PyRef selector = PyRef::steal(PyObject_CallFunctionObjArgs(cls, poll.get(), fd.get(), nullptr));
    if (!selector) return nullptr;
    static Interned k_selector_loop("SelectorEventLoop");
    return PyObject_CallMethodOneArg(asyncio, k_selector_loop.get(), selector.get());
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
    _PyGen_SetStopIterationValue(value.get());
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

void set_runtime_handle(std::shared_ptr<core::Runtime> runtime) {
    std::unique_lock lock(g_runtime_mutex);
    g_runtime = std::move(runtime);
}

std::shared_ptr<core::Runtime> runtime_handle() {
    std::shared_lock lock(g_runtime_mutex);
    return g_runtime;
}

PyObject* get_completed_future() noexcept {
    return cached_future(t_completed, &make_none);
}
PyObject* get_disconnect_future() noexcept {
    return cached_future(t_disconnect, &make_disconnect);
}
PyObject* get_empty_request_future() noexcept {
    return cached_future(t_empty_request, &make_empty_request);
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
    for (PyObject* loop : loops)
        Py_DECREF(loop);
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
            PyObject* loop = new_native_loop(asyncio.get(), inbox);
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
