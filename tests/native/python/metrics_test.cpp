// Drives the binding from an embedded interpreter, so native threads can be set against
// Python code that holds the interpreter lock throughout.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "python/asgi/engine.hpp"
#include "python/binding/toolkit.hpp"

namespace quarn::py {
namespace {

PyObject* run(const char* code, PyObject* globals) {
    return PyRun_String(code, Py_file_input, globals, globals);
}

TEST(EmbeddedMetrics, NativePushersNeverWaitForTheInterpreterLock) {
    PyRef globals = PyRef::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyRef ok =
        PyRef::steal(run("import _quarn_engine\n"
                         "engine = _quarn_engine.QuarnEngine()\n"
                         "drained = 0\n",
                         globals.get()));
    ASSERT_TRUE(ok) << (PyErr_Print(), "setup failed");
    PyObject* engine = PyDict_GetItemString(globals.get(), "engine");
    ASSERT_EQ(Py_TYPE(engine), quarn_engine_type());
    metrics::MetricsBuffer buffer = unbox<EngineState>(engine).metrics;

    // This thread holds the interpreter lock for the whole test: pushers that needed it
    // would never finish and the drain loop below would never end.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                buffer.push({"GET", "/x", 200, 1});
            running.fetch_sub(1);
        });
    }
    while (running.load() > 0) {
        PyRef step = PyRef::steal(run("drained += len(engine.metrics.drain())\n", globals.get()));
        ASSERT_TRUE(step) << (PyErr_Print(), "drain failed");
    }
    for (auto& th : pushers)
        th.join();
    PyRef last = PyRef::steal(run("drained += len(engine.metrics.drain())\n", globals.get()));
    ASSERT_TRUE(last);
    EXPECT_EQ(PyLong_AsLong(PyDict_GetItemString(globals.get(), "drained")), kThreads * kPerThread);
}

}  // namespace
}  // namespace quarn::py
