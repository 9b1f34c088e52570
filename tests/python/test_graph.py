import inspect

import pytest

from quarn._quarn_engine import PyExecutionGraph

PREFIX = "Executed graph with nodes: "


def test_walk_order_short_circuit_and_replacement():
    g = PyExecutionGraph()
    assert g.execute() == PREFIX
    g.add_query_node("q", "users", "select * from users")
    g.add_format_node("f", "json", "application/json")
    g.add_python_fallback_node("p", "legacy")
    g.add_edge("q", "f")
    g.add_edge("q", "p")
    g.add_root("q")
    assert g.execute() == PREFIX + "Query(users) -> Format(json) -> PythonFallback(legacy)"

    g.add_middleware_node("m", "auth", {"X-Short-Circuit": "anything"})
    g.add_dependency_node("d", "db", "pool")
    g.add_edge("m", "d")
    g.add_root("m")
    g.add_root("p")
    assert g.execute().endswith("Middleware(auth) [SHORT-CIRCUIT] -> PythonFallback(legacy)")

    g.add_middleware_node("m", "auth", {"x-short-circuit": "1"})  # replaces; lower case
    assert g.execute().endswith("Middleware(auth) -> Dependency(db) -> PythonFallback(legacy)")


def test_diamond_labels_the_shared_node_per_path():
    g = PyExecutionGraph()
    for node in "abcd":
        g.add_python_fallback_node(node, node)
    for a, b in ["ab", "ac", "bd", "cd"]:
        g.add_edge(a, b)
    g.add_root("a")
    assert g.execute().count("PythonFallback(d)") == 2


@pytest.mark.parametrize(
    "edges, root, message",
    [
        ([], "ghost", "Node not found: ghost"),
        ([("a", "missing")], "a", "Node not found: missing"),
        ([("a", "b"), ("b", "a")], "a", "Cycle detected in the execution graph"),
        ([("a", "a")], "a", "Cycle detected in the execution graph"),
    ],
)
def test_walk_errors_leave_the_graph_usable(edges, root, message):
    g = PyExecutionGraph()
    g.add_format_node("a", "a", "x")
    g.add_format_node("b", "b", "x")
    for a, b in edges:
        g.add_edge(a, b)
    g.add_root(root)
    with pytest.raises(RuntimeError) as info:
        g.execute()
    assert str(info.value) == message
    with pytest.raises(RuntimeError):
        g.execute()  # unchanged by the failed walk
    if message.startswith("Node not found"):
        g.add_query_node(message.split(": ")[1], "fixed", "")
        assert "Query(fixed)" in g.execute()


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda g: g.add_root(1), "id"),
        (lambda g: g.add_edge("a", None), "to"),
        (lambda g: g.add_query_node("a", b"n", "s"), "name"),
        (lambda g: g.add_format_node("a", "n", 3), "format_type"),
        (lambda g: g.add_dependency_node("a", "n", 3), "resolver_type"),
        (lambda g: g.add_middleware_node("a", "n", [("k", "v")]), "headers"),
        (lambda g: g.add_middleware_node("a", "n", {1: "v"}), "headers"),
        (lambda g: g.add_middleware_node("a", "n", {"k": 2}), "headers"),
    ],
)
def test_wrong_argument_types_name_the_argument(call, argument):
    g = PyExecutionGraph()
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call(g)
    assert g.execute() == PREFIX


def test_signatures():
    assert str(inspect.signature(PyExecutionGraph)) == "()"
    assert str(inspect.signature(PyExecutionGraph.add_middleware_node)) == "(self, /, id, name, headers)"
    # "from" is a keyword, so inspect cannot build a Signature; the text is still exact.
    assert PyExecutionGraph.add_edge.__text_signature__ == "($self, from, to)"
    assert str(inspect.signature(PyExecutionGraph.execute)) == "(self, /)"
