#include "python/binding/logging.hpp"

#include <cstdlib>

#include "log/logging.hpp"

namespace quarn::py {
namespace {

PyObject* init_logging(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"py_debug"};
    static constexpr Signature sig{"init_logging", names, 1, 0};
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    bool py_debug = false;
    if (a[0] != nullptr && !to_bool(a[0], "py_debug", py_debug)) return nullptr;
    // QUARN_LOG, when set, gives the directives instead (the runner's --log-level, or an
    // operator's own). Only the first call in the process installs anything; later calls
    // are silent no-ops.
    const char* from_env = std::getenv("QUARN_LOG");
    // QUARN_LOG_FORMAT=uvicorn (the runner sets it) prints uvicorn's lines on standard error.
    const char* format = std::getenv("QUARN_LOG_FORMAT");
    const auto style = format != nullptr && std::string_view(format) == "uvicorn"
                           ? log::Style::Uvicorn
                           : log::Style::Native;
    log::install(from_env != nullptr && *from_env != '\0' ? std::string_view(from_env)
                 : py_debug                               ? log::kDebugDirectives
                                                          : log::kDefaultDirectives,
                 style);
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

}  // namespace quarn::py
