/*
 * Runs the ASGI lifespan exchange by compiling an embedded Python Driver class once and calling
 * its start and stop coroutines on the application loop, each through a thread-safe wait bounded
 * by a timeout. Every exchange yields a (kind, text) tuple: complete, failed, unsupported,
 * returned or timeout. Startup maps the kind to an Outcome and fills `out` only when the kind is
 * complete. The shutdown future is created inside start, so stop works only on a driver whose
 * start has run.
 */
#include "python/asgi/lifespan.hpp"

#include "log/logging.hpp"

namespace quarn::py {
namespace {

// Runs on the application loop. Outcomes are (kind, text) tuples.
constexpr const char* kDriverSource = R"PY(
import asyncio
import traceback

class Driver:
    def __init__(self, app, state, required):
        self.app = app
        self.state = state
        self.required = required
        self.queue = asyncio.Queue()
        self.received = False
        self.startup_done = None
        self.shutdown_done = None

    async def start(self):
        loop = asyncio.get_running_loop()
        self.startup_done = loop.create_future()
        self.shutdown_done = loop.create_future()
        self.queue.put_nowait({"type": "lifespan.startup"})
        loop.create_task(self.main())
        return await self.startup_done

    async def stop(self):
        self.queue.put_nowait({"type": "lifespan.shutdown"})
        return await self.shutdown_done

    async def main(self):
        scope = {"type": "lifespan", "asgi": {"version": "3.0", "spec_version": "2.0"},
                 "state": self.state}
        # An exception means the application does not speak lifespan, unless it said
        # "failed" first: that answer has settled its future already. Where lifespan is
        # required it fails the stage, with the traceback.
        try:
            await self.app(scope, self.receive, self.send)
        except BaseException as exc:
            if self.required:
                outcome = ("failed", "Exception in 'lifespan' protocol\n"
                           + "".join(traceback.format_exception(exc)).rstrip("\n"))
            else:
                outcome = ("unsupported", f"{type(exc).__name__}: {exc}")
        else:
            outcome = ("returned", "the application returned without answering")
        for future in (self.startup_done, self.shutdown_done):
            if not future.done():
                future.set_result(outcome)

    async def receive(self):
        self.received = True
        return await self.queue.get()

    async def send(self, message):
        kind = message.get("type") if isinstance(message, dict) else None
        if kind == "lifespan.startup.complete":
            self.settle(self.startup_done, ("complete", ""))
        elif kind == "lifespan.startup.failed":
            self.settle(self.startup_done, ("failed", str(message.get("message", ""))))
        elif kind == "lifespan.shutdown.complete":
            self.settle(self.shutdown_done, ("complete", ""))
        elif kind == "lifespan.shutdown.failed":
            self.settle(self.shutdown_done, ("failed", str(message.get("message", ""))))

    @staticmethod
    def settle(future, outcome):
        if not future.done():
            future.set_result(outcome)


def wait(coro, loop, timeout):
    future = asyncio.run_coroutine_threadsafe(coro, loop)
    try:
        return future.result(timeout)
    except TimeoutError:
        future.cancel()
        return ("timeout", f"no answer within {timeout:g} seconds")
    except BaseException as exc:
        return ("failed", f"{type(exc).__name__}: {exc}")
)PY";

// The namespace holding Driver and wait, built on first use and kept for the process as an owned
// reference that is never released; the interpreter lock the callers hold guards it.
PyObject* g_namespace = nullptr;

PyObject* driver_namespace() noexcept {
    // A failed build leaves this null with a Python error set, so the next call compiles again.
    if (g_namespace != nullptr) return g_namespace;
    PyRef ns = PyRef::steal(PyDict_New());
    // The globals need __builtins__ for the source's imports and built-in names to resolve.
    if (!ns || PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) != 0)
        return nullptr;
    PyRef code = PyRef::steal(Py_CompileString(kDriverSource, "<quarn lifespan>", Py_file_input));
    if (!code) return nullptr;
    // Running the module body defines Driver and wait in `ns`; only success matters, so the
    // returned value is dropped.
    PyRef done = PyRef::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
    if (!done) return nullptr;
    g_namespace = ns.release();
    return g_namespace;
}

// (kind, text) of calling `method` on the driver and waiting for it on the loop.
bool exchange(PyObject* driver, const char* method, PyObject* loop, double timeout_seconds,
              std::string& kind, std::string& text) {
    PyObject* ns = driver_namespace();
    if (ns == nullptr) return false;
    // A borrowed reference, valid because the namespace is never freed.
    PyObject* wait = PyDict_GetItemString(ns, "wait");
    // Calling the method only makes the coroutine. `wait` then schedules it on the loop and blocks
    // this thread for up to the timeout. It turns timeouts and exceptions into tuples, so false
    // means a Python-level failure or a malformed result.
    PyRef coro = PyRef::steal(PyObject_CallMethod(driver, method, nullptr));
    if (!coro) return false;
    PyRef timeout = PyRef::steal(PyFloat_FromDouble(timeout_seconds));
    PyRef result =
        PyRef::steal(PyObject_CallFunctionObjArgs(wait, coro.get(), loop, timeout.get(), nullptr));
    if (!result || !PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 2)
        return false;
    // The kind must already be a str; the text goes through str() so any object is accepted.
    const char* k = PyUnicode_AsUTF8(PyTuple_GET_ITEM(result.get(), 0));
    PyRef t = PyRef::steal(PyObject_Str(PyTuple_GET_ITEM(result.get(), 1)));
    const char* tt = t ? PyUnicode_AsUTF8(t.get()) : nullptr;
    if (k == nullptr || tt == nullptr) return false;
    kind = k;
    text = tt;
    return true;
}

void info(std::string_view text) {
    QUARN_LOG(log::Level::Info, "_quarn_engine::lifespan", std::string(text));
}

void error(std::string_view text) {
    QUARN_LOG(log::Level::Error, "_quarn_engine::lifespan", std::string(text));
}

// Only "unsupported" gets uvicorn's Info line; "returned" is logged at Debug alone.
void log_not_used(const std::string& kind, const std::string& text) {
    if (kind == "unsupported") {
        QUARN_LOG(log::Level::Info, "_quarn_engine::lifespan",
                  "ASGI 'lifespan' protocol appears unsupported.");
    }
    QUARN_LOG(log::Level::Debug, "_quarn_engine::lifespan",
              fmt::format("ASGI lifespan not used: {}", text));
}

}  // namespace

Lifespan::Outcome Lifespan::startup(PyObject* app, PyObject* loop, PyObject* state, bool required,
                                    double timeout_seconds, std::optional<Lifespan>& out,
                                    std::string& message) {
    info("Waiting for application startup.");
    PyObject* ns = driver_namespace();
    PyRef driver;
    if (ns != nullptr) {
        driver = PyRef::steal(PyObject_CallFunctionObjArgs(PyDict_GetItemString(ns, "Driver"), app,
                                                           state, required ? Py_True : Py_False,
                                                           nullptr));
    }
    std::string kind;
    std::string text;
    // A driver that cannot be built, or an exchange that fails, is a failed startup even where
    // lifespan is optional. A false return may leave no Python error set, hence the generic text.
    if (!driver || !exchange(driver.get(), "start", loop, timeout_seconds, kind, text)) {
        kind = "failed";
        text = PyErr_Occurred() ? take_error_text() : "lifespan could not be started";
    }
    // The driver is kept with the same loop and timeout, so the shutdown waits as long as the
    // startup did.
    if (kind == "complete") {
        out.emplace(std::move(driver), loop, timeout_seconds);
        info("Application startup complete.");
        return Outcome::Complete;
    }
    // The server starts as if complete, but `out` stays empty, so no shutdown is ever sent.
    if (kind == "unsupported" || kind == "returned") {
        log_not_used(kind, text);
        info("Application startup complete.");
        return Outcome::Unsupported;
    }
    // The application's own words first, then the line operators wait for.
    if (!text.empty()) error(text);
    error("Application startup failed. Exiting.");
    message = text;
    return Outcome::Failed;
}

void Lifespan::shutdown() {
    info("Waiting for application shutdown.");
    std::string kind;
    std::string text;
    // A timeout arrives here as kind "timeout" and falls into the failure branch. Nothing is
    // reported to the caller, so a pending Python error is cleared rather than left set.
    if (!exchange(driver_.get(), "stop", loop_, timeout_, kind, text)) {
        PyErr_Clear();
        kind = "failed";
        text = "lifespan shutdown could not be delivered";
    }
    if (kind == "unsupported" || kind == "returned") {
        log_not_used(kind, text);
    } else if (kind != "complete") {
        if (!text.empty()) error(text);
        error("Application shutdown failed. Exiting.");
    } else {
        info("Application shutdown complete.");
    }
}

}  // namespace quarn::py
