/*
 * Tests ExecutionGraph's walk. Each case builds a graph with add_node, add_edge and add_root, then
 * calls execute, which returns either a summary of the nodes visited or an error whose message the
 * case names. The expected summaries show a depth-first walk from each root in the order the roots
 * were added, with children in edge order, so a node reached by two paths is listed twice. A
 * second test builds a million-node chain, reads the trace that execute_node fills, and then
 * closes the chain into a loop to see the cycle reported by its kind.
 */
#include "graph/graph.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quarn::graph {
namespace {

// Every successful summary starts with this, so "no roots" expects the prefix alone.
constexpr std::string_view kPrefix = "Executed graph with nodes: ";

struct Case {
    const char* what;
    // Builds the graph in place, because each case starts from a fresh ExecutionGraph.
    std::function<void(ExecutionGraph&)> build;
    std::string want;  // the summary without its prefix, or the error message
    // Chooses the branch in the loop below: true compares want with the error's message, false
    // compares it with the summary.
    bool fails = false;
};

TEST(ExecutionGraph, Walks) {
    const Case cases[] = {
        {"no roots", [](ExecutionGraph&) {}, ""},
        {"query then its children in edge order",
         [](ExecutionGraph& g) {
             g.add_node("q", Query{"users", "select 1"});
             g.add_node("f", Format{"json", "application/json"});
             g.add_node("p", PythonFallback{"legacy"});
             g.add_edge("q", "f");
             g.add_edge("q", "p");
             g.add_root("q");
         },
         "Query(users) -> Format(json) -> PythonFallback(legacy)"},
        {"short-circuit stops below, a second root still runs",
         [](ExecutionGraph& g) {
             // The short-circuit header only has to be present; its empty value still stops the
             // walk before Dependency(db).
             g.add_node("m", Middleware{"auth", {{"X-Short-Circuit", ""}}});
             g.add_node("c", Dependency{"db", "pool"});
             g.add_node("r", Query{"second", ""});
             g.add_edge("m", "c");
             g.add_root("m");
             g.add_root("r");
         },
         "Middleware(auth) [SHORT-CIRCUIT] -> Query(second)"},
        {"the header name is case-sensitive",
         [](ExecutionGraph& g) {
             // A lowercase name with a non-empty value does not short-circuit, so the child still
             // runs.
             g.add_node("m", Middleware{"auth", {{"x-short-circuit", "1"}}});
             g.add_node("c", Dependency{"db", "pool"});
             g.add_edge("m", "c");
             g.add_root("m");
         },
         "Middleware(auth) -> Dependency(db)"},
        {"a diamond labels the shared node once per path",
         [](ExecutionGraph& g) {
             for (const char* id : {"a", "b", "c", "d"})
                 g.add_node(id, PythonFallback{id});
             g.add_edge("a", "b");
             g.add_edge("a", "c");
             g.add_edge("b", "d");
             g.add_edge("c", "d");
             g.add_root("a");
         },
         "PythonFallback(a) -> PythonFallback(b) -> PythonFallback(d) -> PythonFallback(c) -> "
         "PythonFallback(d)"},
        {"a root without a node", [](ExecutionGraph& g) { g.add_root("ghost"); },
         "Node not found: ghost", true},
        {"an edge to a missing node",
         [](ExecutionGraph& g) {
             g.add_node("a", Format{"x", "y"});
             g.add_edge("a", "missing");
             g.add_root("a");
         },
         "Node not found: missing", true},
        {"a two-node cycle",
         [](ExecutionGraph& g) {
             g.add_node("a", Format{"a", ""});
             g.add_node("b", Format{"b", ""});
             g.add_edge("a", "b");
             g.add_edge("b", "a");
             g.add_root("a");
         },
         "Cycle detected in the execution graph", true},
        {"a self-edge",
         [](ExecutionGraph& g) {
             g.add_node("a", Format{"a", ""});
             g.add_edge("a", "a");
             g.add_root("a");
         },
         "Cycle detected in the execution graph", true},
        {"a node added again under its id replaces the first",
         [](ExecutionGraph& g) {
             g.add_node("a", Format{"first", ""});
             // The second add_node under "a" leaves only the Query, and adding "a" as a root twice
             // walks it twice.
             g.add_node("a", Query{"second", ""});
             g.add_root("a");
             g.add_root("a");
         },
         "Query(second) -> Query(second)"},
    };
    for (const auto& c : cases) {
        ExecutionGraph g;
        c.build(g);
        auto result = g.execute();
        if (c.fails) {
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_EQ(result.error().message(), c.want) << c.what;
            // Running execute a second time after a failure must fail again.
            EXPECT_FALSE(g.execute().has_value()) << "a failed walk leaves the graph as it was";
        } else {
            // gtest evaluates the streamed message only when the assertion fails, so error() is
            // reached only when there is no value.
            ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().message();
            EXPECT_EQ(*result, std::string(kPrefix) + c.want) << c.what;
        }
    }
}

TEST(ExecutionGraph, AMillionNodeChainNeitherOverflowsNorReorders) {
    // A chain this deep checks that the walk does not use the call stack once per node.
    constexpr int kNodes = 1'000'000;
    ExecutionGraph g;
    for (int i = 0; i < kNodes; ++i) {
        g.add_node(std::to_string(i), Query{std::to_string(i), ""});
        if (i > 0) g.add_edge(std::to_string(i - 1), std::to_string(i));
    }
    g.add_root("0");
    std::vector<std::string> trace;
    // execute_node appends one "Kind(label)" entry per visited node to trace, in visiting order.
    ASSERT_TRUE(g.execute_node("0", trace).has_value());
    ASSERT_EQ(trace.size(), static_cast<std::size_t>(kNodes));
    EXPECT_EQ(trace.front(), "Query(0)");
    EXPECT_EQ(trace[123456], "Query(123456)");
    EXPECT_EQ(trace.back(), "Query(999999)");
    // Closing the chain into a loop is found without recursion too.
    g.add_edge(std::to_string(kNodes - 1), "0");
    auto looped = g.execute();
    ASSERT_FALSE(looped.has_value());
    // Checked by kind rather than by message text.
    EXPECT_EQ(looped.error().kind, GraphError::CycleDetected);
}

}  // namespace
}  // namespace quarn::graph
