#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/method.hpp"
#include "router/params.hpp"

namespace quarn::router {

enum class Kind : std::uint8_t {
    Static = 0,    // static text, or the root
    Param = 1,     // node hanging under a ParamNode
    CatchAll = 2,  // catch-all node
};

struct ParamNode;

struct Node {
    Node();
    Node(Node&&) noexcept;
    Node& operator=(Node&&) noexcept;
    ~Node();

    std::string prefix;          // empty only for root, param and catch-all nodes
    std::vector<Node> children;  // static children, insertion order
    std::optional<std::string> param_name;
    std::optional<std::string> catch_all_name;
    std::array<std::optional<std::uint32_t>, http::kMethodCount> handlers{};
    std::unique_ptr<ParamNode> param_child;
    std::unique_ptr<Node> catch_all;
    Kind kind = Kind::Static;
};

struct ParamNode {
    std::string name;  // fixed by the first route that created it
    Node node;
};

struct Segment {
    std::string text;  // static segments
    std::string name;  // parameter and catch-all segments
    Kind kind = Kind::Static;
};

// Splits an already normalised pattern into static, parameter and catch-all segments.
std::vector<Segment> parse_segments(std::string_view pattern);

// Registers `handler_id` for `method` along `segments` below `node`; no segments means `node`.
void insert_segments(Node& node, std::span<const Segment> segments, std::size_t method,
                     std::uint32_t handler_id);

// The method slot that matches a handler registered for any method.
inline constexpr std::size_t kAnyMethod = http::kMethodCount;

// Depth-first match of `rest` (found at `offset` in the normalised path) against `node`.
// `method` is a method index or kAnyMethod. On failure `params` is left as it was on entry.
std::optional<std::uint32_t> match_node(const Node& node, std::string_view rest,
                                        std::uint32_t offset, Params& params, std::size_t method);

// True when `text` starts with `prefix`, folding only ASCII A-Z to a-z.
bool prefix_matches_ci(std::string_view text, std::string_view prefix) noexcept;

}  // namespace quarn::router
