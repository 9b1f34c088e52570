#pragma once

#include <expected>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quarn::graph {

struct Middleware {
    std::string name;
    std::unordered_map<std::string, std::string> headers;
};
struct Dependency {
    std::string name;
    std::string resolver_type;
};
struct Query {
    std::string name;
    std::string sql;
};
struct Format {
    std::string name;
    std::string format_type;
};
struct PythonFallback {
    std::string name;
};

using ExecutionNode = std::variant<Middleware, Dependency, Query, Format, PythonFallback>;

inline constexpr std::string_view kShortCircuitHeader = "X-Short-Circuit";

// The node's label in the trace.
std::string label(const ExecutionNode& node);
// A middleware carrying the short-circuit header stops the walk below it.
bool short_circuits(const ExecutionNode& node) noexcept;

struct GraphError {
    enum Kind { NodeNotFound, CycleDetected } kind;
    std::string id;  // NodeNotFound only
    std::string message() const;
};

// Typed steps and their dependencies, walked depth first from the roots, parent before
// children. The walk keeps its own stack, so chains of any length fit.
class ExecutionGraph {
public:
    void add_node(std::string id, ExecutionNode node);
    void add_edge(std::string from, std::string to);
    void add_root(std::string id) { roots_.push_back(std::move(id)); }

    // "Executed graph with nodes: " followed by the labels joined with " -> ".
    std::expected<std::string, GraphError> execute() const;
    // Walks `id` and what is below it, appending labels to `trace`.
    std::expected<void, GraphError> execute_node(const std::string& id,
                                                 std::vector<std::string>& trace) const;

private:
    std::vector<std::string> roots_;
    std::unordered_map<std::string, ExecutionNode> nodes_;
    std::unordered_map<std::string, std::vector<std::string>> edges_;
};

}  // namespace quarn::graph
