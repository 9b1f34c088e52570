/*
 * Builds and searches a radix tree of routes. parse_segments turns a normalised pattern into
 * static, parameter and catch-all segments. insert_segments walks or grows the tree for those
 * segments, splitting nodes so that static text with a common start shares one prefix, and stores
 * a handler id in a per-method slot. match_node walks the tree depth first, trying static
 * children, then the parameter child, then the catch-all. It records parameter positions in Params
 * as it goes and pops them again when it backtracks. Matching folds only ASCII letters, both in
 * the scalar path and in the SSE2 path.
 */
#include "router/node.hpp"

#include <algorithm>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>

#include "text/ascii.hpp"
#endif

namespace quarn::router {

Node::Node() = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

namespace {

constexpr char fold(char c) noexcept {
    return text::to_lower(c);
}

#ifdef __SSE2__
// Signed compares leave bytes >= 0x80 alone: they are negative and below 'A'.
inline __m128i fold16(__m128i x) noexcept {
    // Lanes holding 'A'..'Z' become all-ones in the mask, and OR-ing 0x20 into just those lanes
    // lowercases them, so 'Q' (0x51) becomes 'q' (0x71).
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('A' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('Z' + 1)));
    return _mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}
#endif

Node make_static(std::string_view text) {
    Node n;
    n.prefix = std::string(text);
    return n;
}

// Keeps the first `at` bytes in `child` and moves everything else into its only child.
void split(Node& child, std::size_t at) {
    // The new node takes over everything past `at`: the rest of the text, the children, the
    // handlers and the parameter and catch-all links. Routes that ran through `child` now run
    // through `tail` unchanged.
    Node tail;
    tail.prefix = child.prefix.substr(at);
    tail.children = std::move(child.children);
    tail.handlers = std::exchange(child.handlers, {});
    tail.param_child = std::move(child.param_child);
    tail.catch_all = std::move(child.catch_all);
    tail.param_name = std::exchange(child.param_name, std::nullopt);
    tail.catch_all_name = std::exchange(child.catch_all_name, std::nullopt);
    // For example, "users" split at 2 leaves "us" with one child "ers", and that child holds all
    // that "users" held.
    child.prefix.resize(at);
    child.children.clear();
    child.children.push_back(std::move(tail));
}

// Returns the node where the next segment continues (or whose slot takes the handler).
Node& insert_static(Node& node, std::string_view text) {
    // Children are compared on their exact first byte, without folding. front() relies on
    // parse_segments never yielding empty static text.
    auto it = std::find_if(node.children.begin(), node.children.end(),
                           [&](const Node& c) { return c.prefix.front() == text.front(); });
    if (it == node.children.end()) {
        node.children.push_back(make_static(text));
        return node.children.back();
    }
    Node& child = *it;
    // For example, with child "users" and text "usage", common is 2. The child splits into "us"
    // over "ers", and "age" is added as a second child of "us".
    const auto [p_end, t_end] =
        std::mismatch(child.prefix.begin(), child.prefix.end(), text.begin(), text.end());
    const auto common = static_cast<std::size_t>(p_end - child.prefix.begin());
    if (common < child.prefix.size()) split(child, common);
    // Text that ends inside or exactly at the child's prefix (such as "us" against "users") stops
    // at the node that the split left.
    if (common == text.size()) return child;
    // The child's existing children are deliberately not searched.
    child.children.push_back(make_static(text.substr(common)));
    return child.children.back();
}

}  // namespace

// For example, "users/{id}/files/{rest:path}" gives Static "users/", Param "id", Static "/files/"
// and CatchAll "rest". The name is everything before the first colon. Braces with no colon, or
// with text after the colon that does not start with "path", make a plain parameter.
std::vector<Segment> parse_segments(std::string_view pattern) {
    std::vector<Segment> out;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        const std::size_t open = pattern.find('{', pos);
        if (open == std::string_view::npos) break;
        // The search for "}" starts at the "{", so "{a{b}" yields a parameter named "a{b".
        const std::size_t close = pattern.find('}', open);
        // An unclosed "{" is kept, with everything after it, as static text.
        if (close == std::string_view::npos) break;
        if (open > pos)
            out.push_back({std::string(pattern.substr(pos, open - pos)), {}, Kind::Static});
        const std::string_view inner = pattern.substr(open + 1, close - open - 1);
        const std::size_t colon = inner.find(':');
        Segment seg;
        seg.kind = Kind::Param;
        seg.name = std::string(inner.substr(0, colon));
        if (colon != std::string_view::npos && inner.substr(colon + 1).starts_with("path")) {
            seg.kind = Kind::CatchAll;
        }
        out.push_back(std::move(seg));
        pos = close + 1;
    }
    if (pos < pattern.size()) out.push_back({std::string(pattern.substr(pos)), {}, Kind::Static});
    return out;
}

void insert_segments(Node& node, std::span<const Segment> segments, std::size_t method,
                     std::uint32_t handler_id) {
    Node* at = &node;
    for (const Segment& seg : segments) {
        switch (seg.kind) {
            case Kind::Param:
                // All parameters at one position share a single child. If "{id}" comes first and
                // "{uid}" comes later at the same place, both routes record their value under
                // "id".
                if (!at->param_child) {
                    at->param_child = std::make_unique<ParamNode>();
                    at->param_child->name = seg.name;
                    at->param_child->node.param_name = seg.name;
                    at->param_child->node.kind = Kind::Param;
                }
                at = &at->param_child->node;
                break;
            case Kind::CatchAll:
                if (!at->catch_all) {
                    at->catch_all = std::make_unique<Node>();
                    at->catch_all->catch_all_name = seg.name;
                    at->catch_all->kind = Kind::CatchAll;
                }
                // Nothing can follow a catch-all.
                at->catch_all->handlers[method] = handler_id;
                return;
            case Kind::Static:
                at = &insert_static(*at, seg.text);
                break;
        }
    }
    // Registering the same method and path again overwrites the earlier id without any error.
    at->handlers[method] = handler_id;
}

namespace {

std::optional<std::uint32_t> handler_for(const Node& node, std::size_t method) noexcept {
    // kAnyMethod equals the array size, so it must never index handlers. For any method, the first
    // filled slot in index order is taken.
    if (method != kAnyMethod) return node.handlers[method];
    for (const auto& id : node.handlers) {
        if (id) return id;
    }
    return std::nullopt;
}

// A catch-all matches an empty rest ("files/{p:path}" matches "/files/"), but the
// normalised path has lost the slash before it: accept the catch-all of `node` itself, or
// of its "/" child, with an empty value at `offset`.
std::optional<std::uint32_t> match_empty_catch_all(const Node& node, std::uint32_t offset,
                                                   Params& params, std::size_t method) {
    // The node's own catch-all comes before the catch-all of a "/" child.
    const Node* holder = node.catch_all ? &node : nullptr;
    if (holder == nullptr) {
        for (const Node& child : node.children) {
            if (child.prefix == "/" && child.catch_all) holder = &child;
        }
    }
    if (holder == nullptr) return std::nullopt;
    // When Params is full, nothing is recorded and `pushed` is false. The pop is then skipped, so
    // it cannot remove an entry that belongs to an enclosing match.
    const bool pushed = params.push(*holder->catch_all->catch_all_name, offset, 0);
    if (auto id = handler_for(*holder->catch_all, method)) return id;
    if (pushed) params.pop_back();
    return std::nullopt;
}

// `rest` is used up exactly at the end of `node`.
std::optional<std::uint32_t> match_end(const Node& node, std::uint32_t offset, Params& params,
                                       std::size_t method) {
    if (auto id = handler_for(node, method)) return id;
    return match_empty_catch_all(node, offset, params, method);
}

}  // namespace

std::optional<std::uint32_t> match_node(const Node& node, std::string_view rest,
                                        std::uint32_t offset, Params& params, std::size_t method) {
    // A parameter node has an empty prefix, so it always passes this test and is matched only on
    // its children and slots.
    if (!prefix_matches_ci(rest, node.prefix)) {
        // "files" against "files/" whose catch-all takes the (stripped) empty rest.
        if (node.catch_all && rest.size() + 1 == node.prefix.size() && node.prefix.back() == '/' &&
            prefix_matches_ci(node.prefix, rest)) {
            const bool pushed = params.push(*node.catch_all->catch_all_name,
                                            offset + static_cast<std::uint32_t>(rest.size()), 0);
            if (auto id = handler_for(*node.catch_all, method)) return id;
            if (pushed) params.pop_back();
        }
        return std::nullopt;
    }
    if (rest.size() == node.prefix.size()) {
        return match_end(node, offset + static_cast<std::uint32_t>(rest.size()), params, method);
    }

    const std::string_view tail = rest.substr(node.prefix.size());
    const auto tail_offset = static_cast<std::uint32_t>(offset + node.prefix.size());

    // Static children are tried first, and the first full match wins. So for the path "users/me",
    // the route "users/me" beats "users/{id}".
    for (const Node& child : node.children) {
        // Siblings start with different characters: most are ruled out by the first one.
        if (!tail.empty() && fold(tail.front()) != fold(child.prefix.front())) continue;
        if (auto id = match_node(child, tail, tail_offset, params, method)) return id;
    }

    if (node.param_child) {
        // The value runs to the next "/" or to the end of tail. For tail "42/files" the value is
        // "42" with length 2, and matching goes on with "/files" at the parameter node. A tail
        // that starts with "/" gives an empty value, so the parameter is skipped.
        const std::string_view value = tail.substr(0, tail.find('/'));
        if (!value.empty()) {
            const Node& pnode = node.param_child->node;
            const auto len = static_cast<std::uint32_t>(value.size());
            const bool pushed = params.push(node.param_child->name, tail_offset, len);
            std::optional<std::uint32_t> id;
            // A value that uses up the whole tail leaves no text to match. The parameter node must
            // then hold a handler itself, or a catch-all that accepts an empty value.
            if (value.size() == tail.size()) {
                id = match_end(pnode, tail_offset + len, params, method);
            } else {
                id = match_node(pnode, tail.substr(len), tail_offset + len, params, method);
            }
            if (id) return id;
            if (pushed) params.pop_back();
        }
    }

    // As a last resort, the catch-all takes the whole tail, slashes included; for tail "a/b/c" the
    // value is "a/b/c".
    if (node.catch_all) {
        const bool pushed = params.push(*node.catch_all->catch_all_name, tail_offset,
                                        static_cast<std::uint32_t>(tail.size()));
        if (auto id = handler_for(*node.catch_all, method)) return id;
        if (pushed) params.pop_back();
    }
    return std::nullopt;
}

bool prefix_matches_ci(std::string_view text, std::string_view prefix) noexcept {
    // This size check keeps every read of `text`, including the 16-byte loads, inside its bounds.
    if (text.size() < prefix.size()) return false;
    const char* a = text.data();
    const char* b = prefix.data();
    const std::size_t n = prefix.size();
    std::size_t i = 0;
#ifdef __SSE2__
    // Each vector step compares 16 folded bytes, and all 16 lanes must agree (mask 0xFFFF). The
    // scalar loop then finishes the last 0 to 15 bytes, or checks every byte when SSE2 is not
    // available.
    if (n >= 16) {
        for (; i + 16 <= n; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(fold16(x), fold16(y))) != 0xFFFF) return false;
        }
    }
#endif
    for (; i < n; ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace quarn::router
