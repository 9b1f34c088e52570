/*
 * Wraps a graph::ExecutionGraph as the Python type PyExecutionGraph. Each add_* method parses its
 * arguments and converts every one to an owned C++ value before it adds a node, edge or root to
 * the boxed graph. A failed conversion therefore leaves the graph unchanged. add_three is a single
 * template instantiated for the dependency, query and format nodes, which all take an id, a name
 * and one more string. execute runs the graph and returns its text result, or raises RuntimeError
 * with the graph's error message.
 */
#include "python/services/graph.hpp"

#include "graph/graph.hpp"

namespace quarn::py {
namespace {

using graph::ExecutionGraph;

ExecutionGraph& graph_of(PyObject* self) noexcept {
    return unbox<ExecutionGraph>(self);
}

PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // The constructor takes no arguments, and the graph starts empty.
    static constexpr Signature sig{"PyExecutionGraph", nullptr, 0, 0};
    if (!parse_args(sig, args, kwargs, nullptr)) return nullptr;
    return box_new<ExecutionGraph>(type);
}

// Parses `N` string arguments named `names`; false with the TypeError set.
template <std::size_t N>
bool string_args(const char* func, const std::array<const char*, N>& names, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, std::array<std::string, N>& out) {
    const Signature sig{func, names.data(), N, N};
    PyObject* raw[N];
    if (!parse_args(sig, args, nargs, kwnames, raw)) return false;
    for (std::size_t i = 0; i < N; ++i) {
        std::string_view text;
        // The argument name passed on is names[i], so a conversion error names the offending
        // parameter.
        if (!to_str(raw[i], names[i], text)) return false;
        // Copied so the node owns its text after this call returns.
        out[i] = std::string(text);
    }
    return true;
}

// Func and Third must be character arrays with linkage to serve as template arguments, which is
// why the method names and third parameter names below are constexpr char arrays. For example,
// add_query_node("q1", "users", "SELECT 1") adds node q1 holding Query{"users", "SELECT 1"}.
template <class Node, const char* Func, const char* Third>
PyObject* add_three(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 3> names = {"id", "name", Third};
    std::array<std::string, 3> a;
    if (!string_args(Func, names, args, nargs, kwnames, a)) return nullptr;
    // The id is moved into the graph as the node key, and the name and third string form the node
    // value.
    graph_of(self).add_node(std::move(a[0]), Node{std::move(a[1]), std::move(a[2])});
    Py_RETURN_NONE;
}

constexpr char kAddQuery[] = "add_query_node";
constexpr char kAddFormat[] = "add_format_node";
constexpr char kAddDependency[] = "add_dependency_node";
constexpr char kSql[] = "sql";
constexpr char kFormatType[] = "format_type";
constexpr char kResolverType[] = "resolver_type";

PyObject* add_middleware_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    static constexpr const char* names[] = {"id", "name", "headers"};
    static constexpr Signature sig{"add_middleware_node", names, 3, 3};
    PyObject* a[3];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view id, name;
    if (!to_str(a[0], "id", id) || !to_str(a[1], "name", name)) return nullptr;
    // headers must be an actual dict; a mapping of any other type is refused.
    if (!PyDict_Check(a[2])) return raise_conversion_error("headers", a[2], "PyDict");
    graph::Middleware node{std::string(name), {}};
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Every key and value must be str. The first one that is not returns before add_node, so no
    // partial node reaches the graph.
    while (PyDict_Next(a[2], &pos, &key, &value)) {
        std::string_view k, v;
        if (!to_str(key, "headers", k) || !to_str(value, "headers", v)) return nullptr;
        // insert_or_assign keeps the last value written for a key.
        node.headers.insert_or_assign(std::string(k), std::string(v));
    }
    graph_of(self).add_node(std::string(id), std::move(node));
    Py_RETURN_NONE;
}

PyObject* add_python_fallback_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    static constexpr std::array<const char*, 2> names = {"id", "name"};
    std::array<std::string, 2> a;
    if (!string_args("add_python_fallback_node", names, args, nargs, kwnames, a)) return nullptr;
    // Fallback nodes carry only a name.
    graph_of(self).add_node(std::move(a[0]), graph::PythonFallback{std::move(a[1])});
    Py_RETURN_NONE;
}

PyObject* add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 2> names = {"from", "to"};
    std::array<std::string, 2> a;
    if (!string_args("add_edge", names, args, nargs, kwnames, a)) return nullptr;
    // The two ids go to the graph as given; this method does not check that nodes with these ids
    // were added.
    graph_of(self).add_edge(std::move(a[0]), std::move(a[1]));
    Py_RETURN_NONE;
}

PyObject* add_root(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 1> names = {"id"};
    std::array<std::string, 1> a;
    if (!string_args("add_root", names, args, nargs, kwnames, a)) return nullptr;
    graph_of(self).add_root(std::move(a[0]));
    Py_RETURN_NONE;
}

PyObject* execute(PyObject* self) {
    // execute yields either a value or an error. The error's message becomes the RuntimeError
    // text, and the value is returned as a Python str decoded from UTF-8.
    auto result = graph_of(self).execute();
    if (!result) return raise(PyExc_RuntimeError, result.error().message());
    return from_utf8(*result);
}

// Each docstring opens with a name(signature) line followed by a -- line, the form from which
// Python reads the method's text signature; $self marks the bound instance.
PyMethodDef kMethods[] = {
    method<add_middleware_node>("add_middleware_node",
                                "add_middleware_node($self, id, name, headers)\n--\n\n"),
    method<add_three<graph::Dependency, kAddDependency, kResolverType>>(
        "add_dependency_node", "add_dependency_node($self, id, name, resolver_type)\n--\n\n"),
    method<add_three<graph::Query, kAddQuery, kSql>>(
        "add_query_node", "add_query_node($self, id, name, sql)\n--\n\n"),
    method<add_three<graph::Format, kAddFormat, kFormatType>>(
        "add_format_node", "add_format_node($self, id, name, format_type)\n--\n\n"),
    method<add_python_fallback_node>("add_python_fallback_node",
                                     "add_python_fallback_node($self, id, name)\n--\n\n"),
    method<add_edge>("add_edge", "add_edge($self, from, to)\n--\n\n"),
    method<add_root>("add_root", "add_root($self, id)\n--\n\n"),
    method_noargs<execute>("execute", "execute($self)\n--\n\n"),
    kMethodsEnd,
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* execution_graph_type() noexcept {
    return create_type(g_type, {.name = "PyExecutionGraph",
                                .doc = "PyExecutionGraph()\n--\n\n",
                                .basicsize = sizeof(Box<ExecutionGraph>),
                                .tp_new = &graph_new,
                                .dealloc = &box_dealloc<ExecutionGraph>,
                                .methods = kMethods});
}

}  // namespace quarn::py
