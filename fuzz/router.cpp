// Route patterns and request paths. Lines up to the first empty one are routes, the rest
// are paths to look up; each line starts with a letter naming its method. Beyond not
// crashing: a route without parameters matches its own text, a route whose parameters are
// each followed by "/" or the end matches its text with values put in, and every parameter
// of a match lies inside the path.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pieces.hpp"
#include "router/tree.hpp"

namespace {

using quarn::http::Method;
namespace router = quarn::router;

Method method_of(char c) {
    switch (c) {
        case 'G':
            return Method::Get;
        case 'P':
            return Method::Post;
        case 'U':
            return Method::Put;
        case 'D':
            return Method::Delete;
        case 'A':
            return Method::Patch;
        case 'H':
            return Method::Head;
        case 'O':
            return Method::Options;
        case 'T':
            return Method::Trace;
        case 'C':
            return Method::Connect;
        default:
            return static_cast<Method>(static_cast<unsigned char>(c) % quarn::http::kMethodCount);
    }
}

struct Line {
    Method method;
    std::string_view text;
};

[[noreturn]] void fail(const char* what, std::string_view pattern, std::string_view path) {
    std::fprintf(stderr, "%s: route '%.*s', path '%.*s'\n", what, static_cast<int>(pattern.size()),
                 pattern.data(), static_cast<int>(path.size()), path.data());
    std::abort();
}

router::MatchResult check_match(const router::Router& r, Method method, std::string_view path,
                                std::string_view pattern) {
    router::MatchResult m = r.match_route(method, path);
    const std::string_view normalised = router::normalized_view(path);
    if (m.found) {
        for (const router::Param& p : m.params) {
            if (p.start > normalised.size() || p.length > normalised.size() - p.start)
                fail("parameter outside the path", pattern, path);
        }
        if (!r.matches_any_method(path)) fail("matched, but not for any method", pattern, path);
    } else if (!m.params.empty()) {
        fail("parameters left after a failed match", pattern, path);
    }
    return m;
}

// The pattern's text with a value in place of each parameter, when the parameters are
// where a value cannot run into the text after it; empty when they are not.
std::optional<std::string> filled(std::string_view pattern) {
    const std::vector<router::Segment> segments =
        router::parse_segments(router::normalized_view(pattern));
    std::string out = "/";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const router::Segment& s = segments[i];
        if (s.kind == router::Kind::Static) {
            out += s.text;
        } else if (s.kind == router::Kind::CatchAll) {
            return out + "x/y/";  // nothing after a catch-all counts
        } else {
            const bool last = i + 1 == segments.size();
            if (!last && !(segments[i + 1].kind == router::Kind::Static &&
                           segments[i + 1].text.starts_with('/')))
                return std::nullopt;
            out += "v";
        }
    }
    // Slashes around it, which normalising takes off again.
    return out + "/";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = quarn::fuzz::text(data, size);
    std::vector<Line> routes;
    std::vector<Line> paths;
    bool in_paths = false;
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        if (line.empty()) {
            in_paths = true;
            continue;
        }
        (in_paths ? paths : routes).push_back({method_of(line.front()), line.substr(1)});
    }

    router::Router r;
    std::uint32_t id = 0;
    for (const Line& route : routes) {
        if (!r.add_route(route.method, route.text, id++)) fail("route refused", route.text, {});
    }
    r.freeze();
    if (r.add_route(Method::Get, "/late", id)) fail("route added after freeze", "/late", {});

    for (const Line& route : routes) {
        if (route.text.find('{') == std::string_view::npos) {
            if (!check_match(r, route.method, route.text, route.text).found)
                fail("a route without parameters does not match its own text", route.text,
                     route.text);
        } else if (auto path = filled(route.text)) {
            if (!check_match(r, route.method, *path, route.text).found)
                fail("a route does not match its text with values in", route.text, *path);
        }
    }
    for (const Line& path : paths) {
        check_match(r, path.method, path.text, {});
    }
    return 0;
}
