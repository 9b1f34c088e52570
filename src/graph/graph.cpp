/*
 * Produces a trace of labels by walking an execution graph depth first from each root, parent
 * before children, in the order the roots and edges were added. `execute_node` keeps an explicit
 * stack of frames, and the `enter` lambda does all the work of one step: it checks the node,
 * records its label, picks its children and marks it as being on the current path. `execute` runs
 * this walk over every root into one shared trace and joins the labels. Only the current path is
 * tracked, so a node reached through two parents or from two roots is labelled each time.
 */
#include "graph/graph.hpp"

#include <unordered_set>

namespace quarn::graph {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// A shared empty child list, so a frame can point at children even when a node has no `edges_`
// entry or short-circuits. It lives for the whole program.
const std::vector<std::string> kNoChildren;

}  // namespace

std::string label(const ExecutionNode& node) {
    return std::visit(Overloaded{
                          [](const Middleware& m) {
                              std::string s = "Middleware(" + m.name + ")";
                              if (m.headers.contains(std::string(kShortCircuitHeader)))
                                  s += " [SHORT-CIRCUIT]";
                              return s;
                          },
                          [](const Dependency& d) { return "Dependency(" + d.name + ")"; },
                          [](const Query& q) { return "Query(" + q.name + ")"; },
                          [](const Format& f) { return "Format(" + f.name + ")"; },
                          [](const PythonFallback& p) { return "PythonFallback(" + p.name + ")"; },
                      },
                      node);
}

bool short_circuits(const ExecutionNode& node) noexcept {
    const auto* m = std::get_if<Middleware>(&node);
    return m != nullptr && m->headers.contains(std::string(kShortCircuitHeader));
}

std::string GraphError::message() const {
    return kind == NodeNotFound ? "Node not found: " + id : "Cycle detected in the execution graph";
}

void ExecutionGraph::add_node(std::string id, ExecutionNode node) {
    // Adding an id again replaces its node.
    nodes_.insert_or_assign(std::move(id), std::move(node));
}

void ExecutionGraph::add_edge(std::string from, std::string to) {
    // Edges may name nodes that were never added. The walk reports NodeNotFound only when it
    // reaches one, and a duplicate edge means a duplicate visit.
    edges_[std::move(from)].push_back(std::move(to));
}

std::expected<void, GraphError> ExecutionGraph::execute_node(
    const std::string& id, std::vector<std::string>& trace) const {
    // Points into the graph's maps, which stay unchanged during this const walk. `next` is the
    // index of the child to enter next.
    struct Frame {
        const std::string* id;
        const std::vector<std::string>* children;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    // Keys view the map's own id strings, not the argument, so they stay valid until erased.
    std::unordered_set<std::string_view> on_path;

    // Enters a node: the checks and the label of one step of the walk.
    auto enter = [&](const std::string& node_id) -> std::expected<void, GraphError> {
        const auto node = nodes_.find(node_id);
        if (node == nodes_.end())
            return std::unexpected(GraphError{GraphError::NodeNotFound, node_id});
        // Only a node already on the current path is a cycle. A diamond A->B, A->C, B->D, C->D
        // visits D twice without an error.
        if (on_path.contains(node_id))
            return std::unexpected(GraphError{GraphError::CycleDetected, {}});
        // The label is appended before the children are looked at, so on an error `trace` keeps
        // the labels that were gathered up to that point.
        trace.push_back(label(node->second));
        const std::vector<std::string>* children = &kNoChildren;
        if (!short_circuits(node->second)) {
            if (auto e = edges_.find(node_id); e != edges_.end()) children = &e->second;
        }
        stack.push_back({&node->first, children});
        on_path.insert(node->first);
        return {};
    };

    if (auto entered = enter(id); !entered) return entered;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.children->size()) {
            on_path.erase(*top.id);
            stack.pop_back();
            continue;
        }
        // `child` refers into `edges_`, not into `stack`, so it stays valid when `enter` grows the
        // stack. `top` is fetched again on each pass for the same reason.
        const std::string& child = (*top.children)[top.next++];
        if (auto entered = enter(child); !entered) return entered;
    }
    return {};
}

std::expected<std::string, GraphError> ExecutionGraph::execute() const {
    std::vector<std::string> trace;
    for (const auto& root : roots_) {
        if (auto walked = execute_node(root, trace); !walked)
            return std::unexpected(walked.error());
    }
    // With no roots the result is this prefix alone.
    std::string out = "Executed graph with nodes: ";
    for (std::size_t i = 0; i < trace.size(); ++i) {
        if (i > 0) out += " -> ";
        out += trace[i];
    }
    return out;
}

}  // namespace quarn::graph
