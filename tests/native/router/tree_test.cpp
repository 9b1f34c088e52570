/*
 * Tests the router's radix tree: path normalisation, splitting patterns into static, parameter and
 * catch-all segments, and a table of lookups against small route sets. It also covers the tree
 * shape after prefix splits, the rule that routes are added before freeze and matched only after
 * it, the cap on captured parameters and parallel lookups on a frozen router. Further tests cover
 * the fixed Params buffer and the case-insensitive prefix compare, checked against a byte-by-byte
 * reference. Parameter positions are offsets into the normalised path, so expected values are
 * always sliced from normalized_view of the request.
 */
#include "router/tree.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "http/method.hpp"
#include "router/node.hpp"
#include "router/params.hpp"

namespace quarn::router {
namespace {

using http::Method;

// An id of 0 means no match in the table below, so routes use nonzero ids.
struct Route {
    Method method;
    std::string_view pattern;
    std::uint32_t id;
};

// start is an offset into the normalised path, which has lost its leading slash: in "/users/42"
// the value "42" starts at 6.
struct Captured {
    std::string_view name;
    std::uint32_t start;
    std::string_view value;
};

// A failed ASSERT ends only this helper, not the calling test.
void add_all(Router& router, const std::vector<Route>& routes) {
    for (const Route& r : routes) {
        ASSERT_TRUE(router.add_route(r.method, r.pattern, r.id).has_value()) << r.pattern;
    }
}

// Param values are slices of the normalised path, so the raw request is normalised the same way
// before each value is read.
void expect_params(const MatchResult& result, std::string_view request,
                   const std::vector<Captured>& want) {
    ASSERT_EQ(result.params.size(), want.size());
    const std::string_view normalised = normalized_view(request);
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(result.params[i].name, want[i].name);
        EXPECT_EQ(result.params[i].start, want[i].start);
        EXPECT_EQ(result.params[i].value(normalised), want[i].value);
    }
}

// ---------------------------------------------------------------------------------------------
// Normalisation and parsing

TEST(NormalizePathTest, Table) {
    // One leading and one trailing slash are removed and nothing else, so "//" and "/a//" each
    // keep one slash; percent escapes are left alone. The pointer checks confirm that
    // normalized_view returns a window into its argument rather than new storage.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"", ""},       {"/", ""},      {"x", "x"},       {"//", "/"}, {"/a/", "a"},
        {"/a//", "a/"}, {"a/b", "a/b"}, {"/a/b/", "a/b"}, {"a/", "a"}, {"/A%2F", "A%2F"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(normalize_path(in), out);
        const std::string_view view = normalized_view(in);
        EXPECT_EQ(view, out);
        if (!view.empty()) {
            EXPECT_GE(view.data(), in.data());
            EXPECT_LE(view.data() + view.size(), in.data() + in.size());
        }
    }
}

// A brace pair makes a parameter, and a converter starting with "path" makes a catch-all, so
// "paths" counts but "pat" does not. Only the text after the first colon is read as the converter,
// other converters are dropped, and an unclosed brace stays literal text.
TEST(ParseSegmentsTest, Table) {
    struct Want {
        Kind kind;
        std::string_view text_or_name;
    };
    const std::vector<std::pair<std::string_view, std::vector<Want>>> cases = {
        {"", {}},
        {"users", {{Kind::Static, "users"}}},
        {"users/{id}", {{Kind::Static, "users/"}, {Kind::Param, "id"}}},
        {"{name}.{ext}", {{Kind::Param, "name"}, {Kind::Static, "."}, {Kind::Param, "ext"}}},
        {"files/{p:path}", {{Kind::Static, "files/"}, {Kind::CatchAll, "p"}}},
        {"{p:paths}", {{Kind::CatchAll, "p"}}},
        {"{p:pat}", {{Kind::Param, "p"}}},
        {"{id:int}/x", {{Kind::Param, "id"}, {Kind::Static, "/x"}}},
        {"{a:b:path}", {{Kind::Param, "a"}}},
        {"a/{b", {{Kind::Static, "a/{b"}}},
        {"a/{b}/{c", {{Kind::Static, "a/"}, {Kind::Param, "b"}, {Kind::Static, "/{c"}}},
    };
    for (const auto& [pattern, want] : cases) {
        SCOPED_TRACE(pattern);
        const std::vector<Segment> got = parse_segments(pattern);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].kind, want[i].kind);
            // Static segments carry their text and the others their name, so the field compared
            // depends on the expected kind.
            EXPECT_EQ(want[i].kind == Kind::Static ? got[i].text : got[i].name,
                      want[i].text_or_name);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Matching table

struct MatchCase {
    std::string_view label;
    std::vector<Route> routes;
    Method method;
    std::string_view request;
    std::uint32_t id;  // 0: not found
    std::vector<Captured> params;
};

// GoogleTest calls this to name a failing case, printing the label instead of the raw bytes of the
// struct.
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.label;
}

const std::vector<Route> kUsers = {{Method::Get, "/users", 1}, {Method::Get, "/users/{id}", 2}};
const std::vector<Route> kApi = {{Method::Get, "/api/users", 1},
                                 {Method::Get, "/api/items/{id}", 2}};
// The two static routes share "a/b/" while the parameter route branches at the second segment, so
// "/a/b/d" must leave the static branch and retry through {x}.
const std::vector<Route> kBacktrack = {
    {Method::Get, "/a/b/c", 1}, {Method::Get, "/a/b/e", 3}, {Method::Get, "/a/{x}/d", 2}};
const std::vector<Route> kParamOrRest = {{Method::Get, "/{x}/y", 1},
                                         {Method::Get, "/{rest:path}", 2}};
// "/abcdef" is added twice with different ids on top of the shorter "/abc".
const std::vector<Route> kSiblings = {
    {Method::Get, "/abc", 1}, {Method::Get, "/abcdef", 2}, {Method::Get, "/abcdef", 3}};
// The prefix runs well past 16 bytes, so the cases below can differ after the first sixteen bytes
// or only in the last byte.
const std::vector<Route> kLong = {{Method::Get, "/this-is-a-very-long-static-route-name", 1}};
// Both patterns share their first byte after the slash, so inserting the second one splits the
// tree inside a multi-byte sequence.
const std::vector<Route> kUtf8 = {{Method::Get,
                                   "/\xC3\xA9"
                                   "1",
                                   1},
                                  {Method::Get,
                                   "/\xC3\xA8"
                                   "2",
                                   2}};

// Worked offsets: "/files/" normalises to "files", so an empty catch-all rest starts at its end,
// 5, and "/u/7/" becomes "u/7", putting id at 2 and the empty rest at 3. A parameter takes its
// whole piece up to the next slash, so "{name}.json" cannot match "x.json", and an empty piece
// never fills one. A static match that fails deeper backs off to the parameter, and a parameter
// that fails or has no handler backs off to the catch-all.
const std::vector<MatchCase> kMatchCases = {
    {"StaticExact", kUsers, Method::Get, "/users", 1, {}},
    {"StaticTrailingSlash", kUsers, Method::Get, "/users/", 1, {}},
    {"ParamCaptured", kUsers, Method::Get, "/users/42", 2, {{"id", 6, "42"}}},
    {"StaticCaseInsensitiveValueKeepsCase",
     kUsers,
     Method::Get,
     "/USERS/AbC",
     2,
     {{"id", 6, "AbC"}}},
    {"OtherMethodIsNotFound", kUsers, Method::Post, "/users/42", 0, {}},
    {"UnknownPath", kUsers, Method::Get, "/nope", 0, {}},
    {"EmptyValueSkipsParam", {{Method::Get, "/users/{id}/x", 1}}, Method::Get, "/users//x", 0, {}},
    {"AfterSplitParam", kApi, Method::Get, "/api/items/7", 2, {{"id", 10, "7"}}},
    {"AfterSplitMovedHandler", kApi, Method::Get, "/api/users", 1, {}},
    {"AfterSplitNoMatch", kApi, Method::Get, "/api/7", 0, {}},
    {"CatchAll",
     {{Method::Get, "/files/{p:path}", 1}},
     Method::Get,
     "/files/a/b/c",
     1,
     {{"p", 6, "a/b/c"}}},
    // An empty rest matches, with or without the slash the normalised path has lost.
    {"CatchAllEmptyRest",
     {{Method::Get, "/files/{p:path}", 1}},
     Method::Get,
     "/files/",
     1,
     {{"p", 5, ""}}},
    {"CatchAllEmptyRestNoSlash",
     {{Method::Get, "/files/{p:path}", 1}},
     Method::Get,
     "/files",
     1,
     {{"p", 5, ""}}},
    {"CatchAllEmptyRestAfterSplit",
     {{Method::Get, "/files/{p:path}", 1}, {Method::Get, "/files", 2}, {Method::Post, "/fil", 3}},
     Method::Get,
     "/files/",
     2,
     {}},
    {"CatchAllEmptyRestBelowStaticSibling",
     {{Method::Post, "/files", 2}, {Method::Get, "/files/{p:path}", 1}},
     Method::Get,
     "/files/",
     1,
     {{"p", 5, ""}}},
    {"CatchAllEmptyRestAfterParam",
     {{Method::Get, "/u/{id}/{p:path}", 1}},
     Method::Get,
     "/u/7/",
     1,
     {{"id", 2, "7"}, {"p", 3, ""}}},
    {"CatchAllEmptyRestOtherMethod",
     {{Method::Get, "/files/{p:path}", 1}},
     Method::Post,
     "/files/",
     0,
     {}},
    {"CatchAllPrefixStillNeeded",
     {{Method::Get, "/files/{p:path}", 1}},
     Method::Get,
     "/file",
     0,
     {}},
    {"SegmentsAfterCatchAllIgnored",
     {{Method::Get, "/f/{r:path}/tail", 1}},
     Method::Get,
     "/f/a",
     1,
     {{"r", 2, "a"}}},
    {"RootCatchAllTakesRoot",
     {{Method::Get, "/{path:path}", 1}},
     Method::Get,
     "/",
     1,
     {{"path", 0, ""}}},
    {"ConverterDoesNotRestrict",
     {{Method::Get, "/items/{id:int}", 1}},
     Method::Get,
     "/items/abc",
     1,
     {{"id", 6, "abc"}}},
    {"FirstParamNameKept",
     {{Method::Get, "/x/{a}", 1}, {Method::Get, "/x/{b}/y", 2}},
     Method::Get,
     "/x/1/y",
     2,
     {{"a", 2, "1"}}},
    {"Overwrite", {{Method::Get, "/a", 1}, {Method::Get, "/a", 2}}, Method::Get, "/a", 2, {}},
    {"SiblingShadowed", kSiblings, Method::Get, "/abcdef", 2, {}},
    {"SiblingParentKept", kSiblings, Method::Get, "/abc", 1, {}},
    {"ParamTakesWholePiece", {{Method::Get, "/{name}.json", 1}}, Method::Get, "/x.json", 0, {}},
    {"BacktrackToParam", kBacktrack, Method::Get, "/a/b/d", 2, {{"x", 2, "b"}}},
    {"BacktrackStaticStillWins", kBacktrack, Method::Get, "/a/b/e", 3, {}},
    {"ParamBeforeCatchAll", kParamOrRest, Method::Get, "/a/y", 1, {{"x", 0, "a"}}},
    {"ParamFailsDeeperToCatchAll", kParamOrRest, Method::Get, "/a/z", 2, {{"rest", 0, "a/z"}}},
    {"ParamWithoutHandlerToCatchAll", kParamOrRest, Method::Get, "/a", 2, {{"rest", 0, "a"}}},
    {"LongPrefixCaseInsensitive",
     kLong,
     Method::Get,
     "/THIS-IS-A-VERY-LONG-STATIC-ROUTE-NAME",
     1,
     {}},
    {"LongPrefixByteAfterSixteenthDiffers",
     kLong,
     Method::Get,
     "/this-is-a-very-lXng-static-route-name",
     0,
     {}},
    {"LongPrefixTailDiffers", kLong, Method::Get, "/this-is-a-very-long-static-route-namf", 0, {}},
    {"Utf8SplitFirst",
     kUtf8,
     Method::Get,
     "/\xC3\xA9"
     "1",
     1,
     {}},
    {"Utf8SplitSecond",
     kUtf8,
     Method::Get,
     "/\xC3\xA8"
     "2",
     2,
     {}},
    {"Utf8SplitCrossed",
     kUtf8,
     Method::Get,
     "/\xC3\xA9"
     "2",
     0,
     {}},
};

class MatchTest : public testing::TestWithParam<MatchCase> {};

// Each case gets a fresh router, so routes from one case never leak into another.
TEST_P(MatchTest, Matches) {
    const MatchCase& c = GetParam();
    Router router;
    add_all(router, c.routes);
    router.freeze();
    const MatchResult result = router.match_route(c.method, c.request);
    EXPECT_EQ(result.found, c.id != 0);
    EXPECT_EQ(result.handler_id, c.id);
    expect_params(result, c.request, c.params);
}

// GoogleTest accepts only letters, digits and underscores in test names, so each label must be
// unique and written in that form.
INSTANTIATE_TEST_SUITE_P(Table, MatchTest, testing::ValuesIn(kMatchCases),
                         [](const testing::TestParamInfo<MatchCase>& info) {
                             return std::string(info.param.label);
                         });

// ---------------------------------------------------------------------------------------------
// Router behaviour beyond single lookups

TEST(RouterTest, SplitReshapesTree) {
    Router router;
    add_all(router, kApi);
    router.freeze();
    // The leading slash is gone from the stored prefix, and "api/" holds no handler of its own.
    // Its children keep insertion order, and the parameter hangs off "items/" as a separate
    // param_child rather than among the static children.
    const auto root = router.lookup_root();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->children.size(), 1u);
    const Node& api = root->children[0];
    EXPECT_EQ(api.prefix, "api/");
    EXPECT_FALSE(api.handlers[http::index(Method::Get)].has_value());
    ASSERT_EQ(api.children.size(), 2u);
    EXPECT_EQ(api.children[0].prefix, "users");
    EXPECT_EQ(api.children[0].handlers[http::index(Method::Get)], 1u);
    EXPECT_EQ(api.children[1].prefix, "items/");
    ASSERT_NE(api.children[1].param_child, nullptr);
    EXPECT_EQ(api.children[1].param_child->node.kind, Kind::Param);
    EXPECT_EQ(api.children[1].param_child->node.param_name, "id");
}

// On insertion, the first byte that picks a child is compared exactly, so "abc" and "Abd" become
// two siblings instead of sharing "a". Lookups still fold case and reach each route.
TEST(RouterTest, FirstByteOfStaticChildComparedExactly) {
    Router router;
    add_all(router, {{Method::Get, "/abc", 1}, {Method::Get, "/Abd", 2}});
    router.freeze();
    const auto root = router.lookup_root();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->children.size(), 2u);
    EXPECT_EQ(root->children[0].prefix, "abc");
    EXPECT_EQ(root->children[1].prefix, "Abd");
    EXPECT_EQ(router.match_route(Method::Get, "/ABC").handler_id, 1u);
    EXPECT_EQ(router.match_route(Method::Get, "/abd").handler_id, 2u);
}

// Every method gets its own catch-all id, 100 plus its index, and only GET has the explicit "/"
// route.
TEST(RouterTest, RootCatchAllServesEveryMethod) {
    Router router;
    for (std::uint32_t m = 0; m < http::kMethodCount; ++m) {
        ASSERT_TRUE(router.add_route(static_cast<Method>(m), "/{path:path}", 100 + m));
    }
    ASSERT_TRUE(router.add_route(Method::Get, "/", 7));
    router.freeze();
    for (std::uint32_t m = 0; m < http::kMethodCount; ++m) {
        const auto method = static_cast<Method>(m);
        SCOPED_TRACE(method);
        const MatchResult any = router.match_route(method, "/x/Y");
        EXPECT_TRUE(any.found);
        EXPECT_EQ(any.handler_id, 100 + m);
        expect_params(any, "/x/Y", {{"path", 0, "x/Y"}});

        // "/" is the GET route; other methods fall to the catch-all with an empty rest.
        const MatchResult root = router.match_route(method, "/");
        EXPECT_TRUE(root.found);
        EXPECT_EQ(root.handler_id, method == Method::Get ? 7u : 100 + m);
        EXPECT_EQ(root.params.size(), method == Method::Get ? 0u : 1u);
    }
}

// The path is matched with no method, so a route for any method counts. "/items" fails because a
// parameter needs a value, and "/files/" passes through the empty catch-all rest.
TEST(RouterTest, MatchesAnyMethod) {
    Router router;
    ASSERT_TRUE(router.add_route(Method::Post, "/items/{id}", 1));
    ASSERT_TRUE(router.add_route(Method::Delete, "/files/{p:path}", 2));
    EXPECT_FALSE(router.matches_any_method("/items/1"));  // not before freeze
    router.freeze();
    const std::vector<std::pair<std::string_view, bool>> cases = {
        {"/items/1", true}, {"/ITEMS/1/", true},  {"/items", false}, {"/items/1/x", false},
        {"/files/", true},  {"/files/a/b", true}, {"/", false},      {"/nope", false},
    };
    for (const auto& [path, want] : cases) {
        EXPECT_EQ(router.matches_any_method(path), want) << path;
    }
}

// has_route gives the same answers before and after freeze, ignores a trailing slash on either the
// pattern or the request, and looks only at the given method.
TEST(RouterTest, HasRouteAnswersBeforeAndAfterFreezeForItsMethodOnly) {
    Router router;
    ASSERT_TRUE(router.add_route(Method::Get, "/api/{version}/hello/", 1));
    ASSERT_TRUE(router.add_route(Method::Post, "/files/{p:path}", 2));
    const std::vector<std::tuple<Method, std::string_view, bool>> cases = {
        {Method::Get, "/api/v1/hello", true},   {Method::Get, "/API/v2/hello/", true},
        {Method::Head, "/api/v1/hello", false}, {Method::Get, "/api/v1", false},
        {Method::Post, "/files/", true},        {Method::Get, "/files/a", false},
    };
    for (const bool frozen : {false, true}) {
        // The same router is checked unfrozen first, then frozen in place and checked again.
        if (frozen) router.freeze();
        for (const auto& [method, path, want] : cases) {
            EXPECT_EQ(router.has_route(method, path), want) << path << " frozen " << frozen;
        }
    }
}

// Added routes stay invisible until freeze: no root is published and every lookup fails.
TEST(RouterTest, NothingMatchesBeforeFreeze) {
    Router router;
    add_all(router, kUsers);
    ASSERT_TRUE(router.add_route(Method::Get, "/", 3));
    EXPECT_EQ(router.lookup_root(), nullptr);
    for (const std::string_view path : {"/", "/users", "/users/1"}) {
        EXPECT_FALSE(router.match_route(Method::Get, path).found) << path;
    }
    router.freeze();
    for (const std::string_view path : {"/", "/users", "/users/1"}) {
        EXPECT_TRUE(router.match_route(Method::Get, path).found) << path;
    }
}

// Both the overwrite and the new path are refused with the same message. The second freeze does no
// harm, and the published root is the very same object with its single child.
TEST(RouterTest, AddAfterFreezeFailsAndChangesNothing) {
    Router router;
    ASSERT_TRUE(router.add_route(Method::Get, "/a", 1));
    router.freeze();
    const auto root = router.lookup_root();

    for (const Route& r : std::vector<Route>{{Method::Get, "/a", 9}, {Method::Get, "/b", 2}}) {
        const auto added = router.add_route(r.method, r.pattern, r.id);
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error(), "Router is frozen and cannot accept new routes");
    }
    router.freeze();

    EXPECT_EQ(router.lookup_root(), root);
    EXPECT_EQ(root->children.size(), 1u);
    EXPECT_EQ(router.match_route(Method::Get, "/a").handler_id, 1u);
    EXPECT_FALSE(router.match_route(Method::Get, "/b").found);
}

// The first route has 17 parameters and the second has 16 plus a catch-all. Captures stop at
// sixteen, so p17 is dropped while the match still succeeds.
TEST(RouterTest, ParamCapKeepsFirstSixteen) {
    std::string all17;
    std::string first16;
    std::string request17;
    for (int i = 1; i <= 17; ++i) {
        all17 += "/{p" + std::to_string(i) + "}";
        if (i <= 16) first16 += "/{p" + std::to_string(i) + "}";
        request17 += "/v" + std::to_string(i);
    }
    Router router;
    ASSERT_TRUE(router.add_route(Method::Get, all17, 5));
    ASSERT_TRUE(router.add_route(Method::Get, first16 + "/{rest:path}", 7));
    router.freeze();

    std::vector<Captured> sixteen;
    std::vector<std::string> names;
    std::vector<std::string> values;
    // Captured holds string_views into these strings, so reserving up front stops push_back from
    // reallocating and leaving the earlier views pointing at moved storage.
    names.reserve(16);
    values.reserve(16);
    // Each value is followed by one slash, so v1 to v9 take 3 bytes each and v10 onward take 4.
    // The starts run 0, 3, …, 24, then 27, 31 and so on up to 51 for v16.
    std::uint32_t offset = 0;
    for (int i = 1; i <= 16; ++i) {
        names.push_back("p" + std::to_string(i));
        values.push_back("v" + std::to_string(i));
        sixteen.push_back({names.back(), offset, values.back()});
        offset += static_cast<std::uint32_t>(values.back().size()) + 1;
    }

    // The second request fails below a full list and must fall back without losing p16.
    const std::vector<std::pair<std::string, std::uint32_t>> requests = {{request17, 5},
                                                                         {request17 + "/z", 7}};
    for (const auto& [request, id] : requests) {
        SCOPED_TRACE(request);
        const MatchResult result = router.match_route(Method::Get, request);
        EXPECT_TRUE(result.found);
        EXPECT_EQ(result.handler_id, id);
        expect_params(result, request, sixteen);
    }
}

// Lookups on a frozen router may run from several threads at once. Each thread runs 4000 of them,
// with the probes rotated so that threads hit different routes at the same time.
TEST(RouterTest, ConcurrentLookupsOnFrozenRouter) {
    Router router;
    add_all(router, kUsers);
    add_all(router, {{Method::Post, "/files/{p:path}", 3}});
    router.freeze();

    struct Probe {
        Method method;
        std::string_view path;
        std::uint32_t id;
        std::string_view value;
    };
    // The last probe sends the POST-only catch-all path as a GET, so it must miss.
    const std::array<Probe, 4> probes = {{{Method::Get, "/users", 1, ""},
                                          {Method::Get, "/users/77", 2, "77"},
                                          {Method::Post, "/files/a/b", 3, "a/b"},
                                          {Method::Get, "/files/a/b", 0, ""}}};
    // Each thread counts into its own slot, so the counters need no locking and are read only
    // after the joins.
    std::array<int, 4> failures{};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4000; ++i) {
                const Probe& p = probes[(t + static_cast<std::size_t>(i)) % probes.size()];
                const MatchResult r = router.match_route(p.method, p.path);
                const std::string_view got =
                    r.params.empty() ? "" : r.params[0].value(normalized_view(p.path));
                if (r.handler_id != p.id || r.found != (p.id != 0) || got != p.value) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures, (std::array<int, 4>{}));
}

// ---------------------------------------------------------------------------------------------
// Params

TEST(ParamsTest, ValueStaysInsideShorterText) {
    // A value is clamped to the text it is read from: start 6 and length 2 give "42" on the full
    // text, "4" when only 7 bytes are present, and an empty view at 6 bytes or fewer.
    const Param p{"id", 6, 2};
    const std::string full = "users/42";
    for (std::size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        // Exactly sized heap buffer so a sanitizer also sees any overread.
        const auto buf = std::make_unique<char[]>(n == 0 ? 1 : n);
        std::copy_n(full.data(), n, buf.get());
        const std::string_view text(buf.get(), n);
        const std::string_view v = p.value(text);
        EXPECT_EQ(v, full.substr(std::min<std::size_t>(6, n), n > 6 ? n - 6 : 0));
        if (!v.empty()) {
            EXPECT_GE(v.data(), text.data());
            EXPECT_LE(v.data() + v.size(), text.data() + text.size());
        }
    }
}

// push refuses an entry beyond kMaxParams without storing it. pop_back reopens one slot, and begin
// to end spans exactly the stored entries.
TEST(ParamsTest, FixedCapacity) {
    Params params;
    for (std::uint32_t i = 0; i < kMaxParams; ++i)
        EXPECT_TRUE(params.push("n", i, 1));
    EXPECT_FALSE(params.push("extra", 99, 1));
    ASSERT_EQ(params.size(), kMaxParams);
    EXPECT_EQ(params[kMaxParams - 1].start, kMaxParams - 1);
    params.pop_back();
    EXPECT_EQ(params.size(), kMaxParams - 1);
    EXPECT_TRUE(params.push("last", 42, 1));
    EXPECT_EQ(params[kMaxParams - 1].name, "last");
    EXPECT_EQ(std::distance(params.begin(), params.end()), static_cast<long>(kMaxParams));
    params.clear();
    EXPECT_TRUE(params.empty());
}

// ---------------------------------------------------------------------------------------------
// Case-insensitive prefix comparison

bool reference_prefix_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        // Only A to Z are folded, by adding 32; every other byte, including those from 0x80 up,
        // must match exactly.
        const auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
        if (lower(a) != lower(b)) return false;
    }
    return true;
}

// Each pair differs only in bit 0x20 yet holds no letter, so a compare that folded by that bit
// alone would equate them. The lengths sit around the 16- and 32-byte boundaries, and the
// positions cover start, middle and end. The Z/z check confirms that real letters still fold at
// each position.
TEST(PrefixMatchTest, NonLettersDifferingBy0x20AreDistinct) {
    const std::vector<std::pair<char, char>> pairs = {
        {'@', '`'}, {'[', '{'}, {'\x80', '\xA0'}, {'\xC0', '\xE0'}, {'-', '\x0D'}};
    for (const std::size_t len : {1u, 15u, 16u, 17u, 32u, 40u}) {
        for (const std::size_t pos : {std::size_t{0}, len / 2, len - 1}) {
            for (const auto& [x, y] : pairs) {
                std::string prefix(len, 'q');
                std::string text = prefix;
                prefix[pos] = x;
                text[pos] = y;
                EXPECT_FALSE(prefix_matches_ci(text, prefix)) << len << " " << pos << " " << x;
                text[pos] = x;
                EXPECT_TRUE(prefix_matches_ci(text, prefix)) << len << " " << pos << " " << x;
            }
            std::string prefix(len, 'q');
            std::string text = prefix;
            prefix[pos] = 'Z';
            text[pos] = 'z';
            EXPECT_TRUE(prefix_matches_ci(text, prefix)) << len << " " << pos;
        }
    }
}

TEST(PrefixMatchTest, AgreesWithScalarReference) {
    constexpr std::array<char, 16> kAlphabet = {'A', 'Z', '@',    '[',    'a',    'z',
                                                '`', '{', '\x80', '\xC0', '\xA0', '\xE0',
                                                'm', 'M', '/',    '\xFF'};
    // A fixed seed keeps every run on the same inputs.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::uniform_int_distribution<int> action(0, 9);
    int agreed_true = 0;
    int agreed_false = 0;
    for (std::size_t len = 0; len <= 70; ++len) {
        for (int round = 0; round < 60; ++round) {
            std::string prefix;
            for (std::size_t i = 0; i < len; ++i)
                prefix += kAlphabet[pick(rng)];
            std::string text = prefix;
            // Each byte has a one-in-ten chance of having bit 0x20 flipped and, on every third
            // round, another one-in-ten chance of being replaced.
            for (char& c : text) {
                const int a = action(rng);
                if (a == 0) c = static_cast<char>(c ^ 0x20);
                if (a == 1 && round % 3 == 0) c = kAlphabet[pick(rng)];
            }
            // Zero to three bytes are appended, and every seventh round drops the last byte, which
            // can leave the text shorter than the prefix.
            const int extra = action(rng) % 4;
            text.append(static_cast<std::size_t>(extra), 'x');
            if (round % 7 == 0 && !text.empty()) text.pop_back();
            const bool want = reference_prefix_ci(text, prefix);
            ASSERT_EQ(prefix_matches_ci(text, prefix), want) << "len " << len << " round " << round;
            ++(want ? agreed_true : agreed_false);
        }
    }
    // Both outcomes must have been exercised for the comparison to mean anything.
    EXPECT_GT(agreed_true, 100);
    EXPECT_GT(agreed_false, 100);
}

}  // namespace
}  // namespace quarn::router
