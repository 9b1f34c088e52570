/*
 * Keeps routes in a mutable builder tree while they are being added, and freeze() publishes them
 * once as an immutable shared root. add_route and freeze change the builder under the exclusive
 * lock. has_route reads under the shared lock, so it also works before freeze. match_route,
 * matches_any_method and lookup_root take no lock; they read root_ only after seeing frozen_ with
 * acquire order, which pairs with the release store that follows the swap in freeze().
 */
#include "router/tree.hpp"

#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace quarn::router {

namespace {
constexpr std::string_view kFrozenError = "Router is frozen and cannot accept new routes";
}  // namespace

// "/" and "" both give "", and "/a/b/" gives "a/b". "//" gives "/", because only one byte is left
// once the leading slash is gone.
std::string_view normalized_view(std::string_view path) noexcept {
    if (path.size() <= 1) return path == "/" ? path.substr(1) : path;
    if (path.front() == '/') path.remove_prefix(1);
    if (path.size() >= 2 && path.back() == '/') path.remove_suffix(1);
    return path;
}

std::string normalize_path(std::string_view path) {
    return std::string(normalized_view(path));
}

Router::Router() : root_(std::make_shared<const Node>()) {}

std::expected<void, std::string> Router::add_route(http::Method method, std::string_view path,
                                                   std::uint32_t handler_id) {
    if (frozen()) return std::unexpected(std::string(kFrozenError));
    // Parsing happens before the lock is taken, so the exclusive section covers only the change to
    // the tree.
    const std::vector<Segment> segments = parse_segments(normalized_view(path));
    std::unique_lock lock(builder_mutex_);
    // A concurrent freeze() may have taken the builder while we parsed.
    if (frozen_.load(std::memory_order_relaxed)) {
        return std::unexpected(std::string(kFrozenError));
    }
    insert_segments(builder_, segments, http::index(method), handler_id);
    return {};
}

void Router::freeze() {
    std::unique_lock lock(builder_mutex_);
    // A second freeze would swap in an empty tree under running readers.
    if (frozen_.load(std::memory_order_relaxed)) return;
    // The builder is left as an empty Node.
    root_ = std::make_shared<const Node>(std::exchange(builder_, Node{}));
    frozen_.store(true, std::memory_order_release);
}

MatchResult Router::match_route(http::Method method, std::string_view path) const {
    MatchResult result;
    if (!frozen()) return result;
    const std::string_view normalised = normalized_view(path);
    // Param offsets are 32-bit.
    if (normalised.size() > std::numeric_limits<std::uint32_t>::max()) return result;
    if (auto id = match_node(*root_, normalised, 0, result.params, http::index(method))) {
        result.handler_id = *id;
        result.found = true;
    } else {
        // A miss always hands back an empty parameter list.
        result.params.clear();
    }
    return result;
}

bool Router::matches_any_method(std::string_view path) const {
    if (!frozen()) return false;
    const std::string_view normalised = normalized_view(path);
    if (normalised.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    Params params;
    return match_node(*root_, normalised, 0, params, kAnyMethod).has_value();
}

bool Router::has_route(http::Method method, std::string_view path) const {
    std::shared_lock lock(builder_mutex_);
    // Before freeze the builder may still be changing, which is why this reader takes the shared
    // lock.
    const Node& root = frozen_.load(std::memory_order_acquire) ? *root_ : builder_;
    const std::string_view normalised = normalized_view(path);
    if (normalised.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    Params params;
    return match_node(root, normalised, 0, params, http::index(method)).has_value();
}

std::shared_ptr<const Node> Router::lookup_root() const {
    if (!frozen()) return nullptr;
    return root_;
}

}  // namespace quarn::router
