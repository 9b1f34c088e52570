#pragma once

#include <optional>
#include <string>

#include "python/asgi/bridge.hpp"
#include "python/binding/toolkit.hpp"

namespace quarn::py {

// The ASGI lifespan exchange of one engine run, driven on the application loop with a
// receive/send pair of its own. Called on the Python thread that runs the engine, with
// the interpreter lock held; the waits release it.
class Lifespan {
public:
    enum class Outcome { Complete, Unsupported, Failed };

    // Sends "lifespan.startup" with `state` in the scope and waits for the answer, at most
    // `timeout_seconds`; where lifespan is `required`, an application that raises fails the
    // startup. On Failed, `message` says why. Logs uvicorn's lines.
    static Outcome startup(PyObject* app, PyObject* loop, PyObject* state, bool required,
                           double timeout_seconds, std::optional<Lifespan>& out,
                           std::string& message);
    // Sends "lifespan.shutdown" and waits as long as for the startup; a failure is logged.
    void shutdown();

    Lifespan(PyRef driver, PyObject* loop, double timeout_seconds)
        : driver_(std::move(driver)), loop_(loop), timeout_(timeout_seconds) {}

private:
    PyRef driver_;
    PyObject* loop_;
    double timeout_;
};

}  // namespace quarn::py
