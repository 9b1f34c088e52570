/*
 * Defines the Python type QuarnEngine, whose instances box an EngineState. Python code registers
 * routes through add_route before the server starts, and reads route_count, is_running and metrics
 * as properties. Every call reaches the shared state through state_of. The router, the running
 * flag, the handler id counter and the metrics buffer are the state that this file shares with the
 * code that runs the server.
 */
#include "python/engine.hpp"

#include "http/method.hpp"
#include "python/metrics.hpp"

namespace quarn::py {
namespace {

EngineState& state_of(PyObject* self) noexcept {
    return unbox<EngineState>(self);
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // No parameter names and zero to zero arguments, so parse_args rejects any argument given to
    // the constructor.
    static constexpr Signature sig{"QuarnEngine", nullptr, 0, 0};
    if (!parse_args(sig, args, kwargs, nullptr)) return nullptr;
    return box_new<EngineState>(type);
}

PyObject* add_route(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"method", "path"};
    // Exactly two arguments, named method and path, are required.
    static constexpr Signature sig{"add_route", names, 2, 2};
    PyObject* a[2];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view method_text;
    std::string_view path;
    if (!to_str(a[0], "method", method_text) || !to_str(a[1], "path", path)) return nullptr;

    EngineState& engine = state_of(self);
    // Routes are fixed once the server runs, so adding one then is refused before the router is
    // touched.
    if (engine.is_running.load()) {
        return raise(PyExc_RuntimeError, "Cannot add routes while server is running");
    }
    // A null router means it has already been handed off, and there is nothing left to add to.
    if (!engine.router) return raise(PyExc_RuntimeError, "Router already consumed");
    auto method = http::parse_method(method_text);
    if (!method) return raise(PyExc_ValueError, method.error());

    // The id is reserved before the router sees the route, so the router can store it with the
    // route.
    const std::uint32_t id = engine.next_handler_id.fetch_add(1);
    if (auto added = engine.router->add_route(*method, path, id); !added) {
        // The id is given back when the router refuses, so ids stay consecutive and the counter
        // counts only the routes that were kept.
        engine.next_handler_id.fetch_sub(1);
        return raise(PyExc_ValueError, added.error());
    }
    Py_RETURN_NONE;
}

PyObject* route_count(PyObject* self) {
    // The counter holds the number of ids handed out and kept, which is read here as the route
    // count.
    return PyLong_FromUnsignedLong(state_of(self).next_handler_id.load());
}

PyObject* is_running(PyObject* self) {
    return PyBool_FromLong(state_of(self).is_running.load());
}

// Each read of the property builds a new collector object over the engine's metrics buffer.
PyObject* metrics(PyObject* self) {
    return new_metrics_collector(state_of(self).metrics);
}

PyMethodDef kMethods[] = {
    method<add_route>("add_route", "add_route($self, method, path)\n--\n\n"),
    kMethodsEnd,
};

PyGetSetDef kProperties[] = {
    property<route_count>("route_count"),
    property<is_running>("is_running"),
    property<metrics>("metrics"),
    kPropertiesEnd,
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* quarn_engine_type() noexcept {
    // g_type is passed as the slot that holds the type create_type builds.
    return create_type(g_type, {.name = "QuarnEngine",
                                .doc = "QuarnEngine()\n--\n\n",
                                .basicsize = sizeof(Box<EngineState>),
                                .tp_new = &engine_new,
                                .dealloc = &box_dealloc<EngineState>,
                                .methods = kMethods,
                                .properties = kProperties});
}

}  // namespace quarn::py
