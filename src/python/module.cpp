// Entry point of the _quarn_engine extension module.

#include "python/asgi/engine.hpp"
#include "python/binding/logging.hpp"
#include "python/binding/toolkit.hpp"
#include "python/services/executor.hpp"
#include "python/services/graph.hpp"
#include "python/services/metrics.hpp"
#include "python/services/native_queue.hpp"
#include "python/services/native_serde.hpp"
#include "python/services/quarn_buffer.hpp"
#include "python/services/scheduler.hpp"

namespace quarn::py {
namespace {

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_quarn_engine",
    "",       // empty module docstring
    0,        // no per-module state
    nullptr,  // no module-level method table; init_logging is bound after the classes
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

using TypeFactory = PyTypeObject* (*)() noexcept;

struct ClassEntry {
    const char* name;
    TypeFactory type;
};

// Bound in this order; later classes join the table as they are built.
constexpr ClassEntry kClasses[] = {
    {"QuarnEngine", &quarn_engine_type},
    {"MetricsCollector", &metrics_collector_type},
    {"NativeExecutor", &native_executor_type},
    {"TaskScheduler", &task_scheduler_type},
    {"PyCancellationToken", &cancellation_token_type},
    {"NativeQueue", &native_queue_type},
    {"NativeSerde", &native_serde_type},
    {"QuarnBuffer", &quarn_buffer_type},
    {"PyExecutionGraph", &execution_graph_type},
};

PyObject* create_module() noexcept {
    PyRef module = PyRef::steal(PyModule_Create(&kModule));
    if (!module) return nullptr;
    if (internal_failure_type() == nullptr) return nullptr;
    for (const ClassEntry& entry : kClasses) {
        PyTypeObject* type = entry.type();
        if (type == nullptr || !add_type(module.get(), type, entry.name)) return nullptr;
    }
    PyRef init_logging = PyRef::steal(new_init_logging_function(module.get()));
    if (!init_logging ||
        PyModule_AddObjectRef(module.get(), "init_logging", init_logging.get()) != 0) {
        return nullptr;
    }
    return module.release();
}

}  // namespace
}  // namespace quarn::py

PyMODINIT_FUNC PyInit__quarn_engine() {
    return quarn::py::create_module();
}
