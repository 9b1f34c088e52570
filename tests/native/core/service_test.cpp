/*
 * Tests QuarnService routing and dispatch, the concurrency limit, target_path and native_response,
 * using in-memory requests and no network. Each service.call coroutine is run to completion on a
 * private io_context by run_task. The Fixture registers two GET routes, /items/{id} and /users, in
 * a frozen router. Its RecordingHandler records each call it receives and answers 201 with JSON,
 * so a 201 shows the handler was reached and a 404 shows the native answer was used. body_of
 * drains a response body, and header_of finds a header by exact name.
 */
#include "core/service.hpp"

#include <gtest/gtest.h>

#include <exception>

namespace quarn::core {
namespace {

// ctx.run() returns once the task finishes; the completion handler stores either the value or the
// exception. A stored exception is rethrown, so a failing coroutine fails the test instead of
// returning a default value.
template <class T>
T run_task(Task<T> task) {
    asio::io_context ctx;
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) out.emplace(std::move(value));
    });
    ctx.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

// Polling continues while the stream yields chunks; any other state ends the loop. A null body
// yields an empty string.
std::string body_of(Response& r) {
    std::string out;
    while (r.body) {
        auto p = r.body->poll();
        if (p.state != BodyStream::Poll::Chunk) break;
        out.append(p.chunk.view());
    }
    return out;
}

std::string header_of(const Response& r, std::string_view name) {
    for (const auto& h : r.head.headers) {
        if (h.name == name) return h.value;
    }
    return "<none>";
}

struct Call {
    http::Method method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;
    // The method text exactly as sent, such as PURGE, checked where the routing policy lets
    // unrouted methods through.
    std::string raw_method;
};

class RecordingHandler final : public RequestHandler {
public:
    Task<Response> handle(Request& request, http::Method method, std::string_view path,
                          const router::Params& params, const std::optional<tcp::endpoint>& remote,
                          const std::optional<tcp::endpoint>&) override {
        Call call{method, std::string(path), {}, request.head.method};
        // Param values are read from the normalised path, so the path is normalised the same way
        // here before each value is taken.
        const std::string normalised = router::normalize_path(path);
        for (const auto& p : params)
            call.params.emplace_back(p.name, p.value(normalised));
        calls.push_back(std::move(call));
        // Every Fixture service is built with a remote endpoint, so the handler must receive one.
        EXPECT_TRUE(remote.has_value());
        co_return native_response(http::HttpResponse(201).json(R"({"ok":true})"));
    }
    std::vector<Call> calls;
};

struct Fixture {
    Fixture() {
        auto r = std::make_shared<router::Router>();
        EXPECT_TRUE(r->add_route(http::Method::Get, "/items/{id}", 1));
        EXPECT_TRUE(r->add_route(http::Method::Get, "/users", 2));
        r->freeze();
        router = r;
    }
    // A new service is built per call, but router and handler are shared, so handler->calls grows
    // across calls on one Fixture.
    Response call(std::string method, std::string target) {
        QuarnService service(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4242), std::nullopt,
                             router, handler);
        Request request;
        request.head.method = std::move(method);
        request.head.target = std::move(target);
        return run_task(service.call(request));
    }
    std::shared_ptr<const router::Router> router;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
};

TEST(QuarnService, UnmatchedRequestsGetTheNative404WithoutTheHandler) {
    Fixture f;
    // The cases cover an unknown path, a wrong method on a known path, a path missing its
    // parameter, an unknown method on a matching path, and a lower-case method name.
    for (auto [method, target] : {std::pair{"GET", "/nope"},
                                  {"POST", "/users"},
                                  {"GET", "/items"},
                                  {"PROPFIND", "/items/7"},  // never served as GET
                                  {"get", "/items/8"}}) {    // methods are case-sensitive
        Response r = f.call(method, target);
        EXPECT_EQ(r.head.status, 404) << target;
        EXPECT_EQ(header_of(r, "content-type"), "application/json");
        EXPECT_EQ(body_of(r), R"({"detail":"Not Found"})");
    }
    EXPECT_TRUE(f.handler->calls.empty());
}

TEST(QuarnService, UnroutedWebSocketHandshakeIsForbidden) {
    Fixture f;
    Request request;
    request.head.method = "GET";
    request.head.target = "/nope";
    // An Upgrade request to a path with no route gets a bodiless 403 with connection: close, not
    // the JSON 404.
    request.head.headers = {{"Upgrade", "WebSocket"}, {"Connection", "Upgrade"}};
    QuarnService service(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4242), std::nullopt,
                         f.router, f.handler);
    Response r = run_task(service.call(request));
    EXPECT_EQ(r.head.status, 403);
    EXPECT_EQ(header_of(r, "connection"), "close");
    EXPECT_EQ(body_of(r), "");
    EXPECT_TRUE(f.handler->calls.empty());
}

TEST(QuarnService, MatchedRequestsReachTheHandler) {
    Fixture f;
    struct Case {
        const char* method;
        const char* target;
        const char* want_path;
        const char* want_id;
    };
    // The query is dropped, a trailing slash stays in the path yet still matches, and an
    // absolute-form target is reduced to its path before matching.
    const Case cases[] = {
        {"GET", "/items/5?x=1", "/items/5", "5"},
        {"GET", "/items/5/", "/items/5/", "5"},
        {"GET", "http://example.com/items/9?q", "/items/9", "9"},
        // Routes match the decoded path; a "%" without two hex digits stays.
        {"GET", "/items/a%20b", "/items/a b", "a b"},
        {"GET", "/items/caf%C3%A9", "/items/caf\xC3\xA9", "caf\xC3\xA9"},
        {"GET", "/%69tems/%zz%4", "/items/%zz%4", "%zz%4"},
    };
    for (const auto& c : cases) {
        Response r = f.call(c.method, c.target);
        EXPECT_EQ(r.head.status, 201) << c.target;
        ASSERT_FALSE(f.handler->calls.empty());
        const Call& call = f.handler->calls.back();
        EXPECT_EQ(call.method, http::Method::Get) << c.target;
        EXPECT_EQ(call.path, c.want_path);
        ASSERT_EQ(call.params.size(), 1u) << c.target;
        EXPECT_EQ(call.params[0], (std::pair<std::string, std::string>{"id", c.want_id}));
    }
}

TEST(QuarnService, RoutingPolicyDecidesWhatReachesTheHandler) {
    struct Case {
        RoutingPolicy policy;
        const char* method;
        const char* target;
        bool reaches;
        std::size_t params;
    };
    // From the cases: the first field, as in other, lets a known path with an unrouted method
    // through; the second, as in all, lets every request through, unknown paths included; none
    // lets neither.
    const RoutingPolicy none{}, other{true, false}, all{false, true};
    const Case cases[] = {
        {other, "POST", "/users", true, 0},       // the application's 405
        {other, "OPTIONS", "/items/3", true, 0},  // a CORS preflight
        {other, "PURGE", "/items/3", true, 0},    // with its own name, in the request head
        {other, "GET", "/nope", false, 0},
        {other, "PURGE", "/nope", false, 0},
        {none, "POST", "/users", false, 0},
        {all, "GET", "/nope", true, 0},
        {all, "PURGE", "/nope", true, 0},
        {all, "GET", "/items/4", true, 1},  // matched routes still give their params
    };
    for (const auto& c : cases) {
        // A fresh Fixture per case, so calls[0] is always this case's call.
        Fixture f;
        Request request;
        request.head.method = c.method;
        request.head.target = c.target;
        QuarnService service(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4242), std::nullopt,
                             f.router, f.handler, c.policy);
        Response r = run_task(service.call(request));
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        EXPECT_EQ(r.head.status, c.reaches ? 201 : 404);
        ASSERT_EQ(f.handler->calls.size(), c.reaches ? 1u : 0u);
        if (c.reaches) {
            EXPECT_EQ(f.handler->calls[0].raw_method, c.method);
            EXPECT_EQ(f.handler->calls[0].params.size(), c.params);
        }
    }
}

TEST(QuarnService, TargetPath) {
    // The query is dropped, an empty target gives "/", "*" is kept, authority-form gives "/", and
    // an absolute URL with no path gives "/" even when its query holds a "/".
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b?x=1", "/a/b"},
        {"/", "/"},
        {"", "/"},
        {"/?q", "/"},
        {"*", "*"},
        {"host:443", "/"},
        {"http://h", "/"},
        {"http://h?q=/x", "/"},
        {"http://h/p?q", "/p"},
    };
    for (auto [target, path] : cases)
        EXPECT_EQ(target_path(target), path) << target;
}

}  // namespace
}  // namespace quarn::core

namespace quarn::core {
namespace {

// Requests under way count from the call until their response body is gone; open
// connections count too (the caller's own among them).
TEST(QuarnService, BeyondTheConcurrencyLimitRequestsGet503) {
    Fixture f;
    auto connections = std::make_shared<std::atomic<std::size_t>>(1);
    // The test's numbers fit a rule that admits a call while requests under way plus open
    // connections stay within 2. For example, 1 + 1 = 2 is admitted, while 2 + 1 and 0 + 3 are
    // refused.
    ConcurrencyLimit limit(2, connections);
    QuarnService service(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4242), std::nullopt,
                         f.router, f.handler, {}, &limit);
    auto call = [&](std::string target) {
        Request request;
        request.head.method = "GET";
        request.head.target = std::move(target);
        return run_task(service.call(request));
    };
    Response first = call("/users");
    Response second = call("/nope");  // a native answer is a request under way too
    EXPECT_EQ(first.head.status, 201);
    EXPECT_EQ(second.head.status, 404);
    // Both bodies are still held, so both requests still count.
    EXPECT_EQ(limit.under_way(), 2u);

    Response refused = call("/users");
    EXPECT_EQ(refused.head.status, 503);
    EXPECT_EQ(header_of(refused, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header_of(refused, "connection"), "close");
    EXPECT_EQ(body_of(refused), "Service Unavailable");
    EXPECT_EQ(f.handler->calls.size(), 1u);
    // The refused call adds nothing to the count and never reaches the handler.
    EXPECT_EQ(limit.under_way(), 2u);

    // Dropping the body is what ends the request and frees its place.
    first.body.reset();
    EXPECT_EQ(limit.under_way(), 1u);
    // The temporary Response is destroyed at the end of this statement, so the count is back to 1
    // on the next line.
    EXPECT_EQ(call("/users").head.status, 201);  // its body dropped at once
    EXPECT_EQ(limit.under_way(), 1u);
    second.body.reset();
    EXPECT_EQ(limit.under_way(), 0u);

    connections->store(2);
    EXPECT_EQ(call("/users").head.status, 201);
    connections->store(3);
    // Three connections fill the limit with nothing under way, and connection counts never enter
    // under_way.
    EXPECT_EQ(call("/users").head.status, 503);
    EXPECT_EQ(limit.under_way(), 0u);
}

TEST(NativeResponse, CarriesTheResponse) {
    using H = std::vector<http::Header>;
    const H json = {{"content-type", "application/json"}};
    struct Case {
        const char* what;
        http::HttpResponse response;
        H headers;
        bool has_body;
        std::string body;
    };
    // Status 100, 204 and 304 keep their headers, content-type included, but carry no body. 999 is
    // still a status the wire accepts.
    Case cases[] = {
        {"not found", http::HttpResponse::not_found(), json, true, R"({"detail":"Not Found"})"},
        {"repeated headers stay in order",
         http::HttpResponse(200).header("x-a", "1").header("x-a", "2").json("{}"),
         H{{"x-a", "1"}, {"x-a", "2"}, {"content-type", "application/json"}}, true, "{}"},
        {"edges of the header grammar",
         http::HttpResponse(999)
             .header("X-Tab_ok!", "a\tb")
             .header("x-latin1", "caf\xE9")
             .header("x-empty", ""),
         H{{"X-Tab_ok!", "a\tb"}, {"x-latin1", "caf\xE9"}, {"x-empty", ""}}, true, ""},
        {"100: no body", http::HttpResponse(100).json("{}"), json, false, ""},
        {"204: no body", http::HttpResponse(204).json("{}"), json, false, ""},
        {"304: no body", http::HttpResponse(304).json("{}"), json, false, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Read before the move empties c.response.
        const std::uint16_t status = c.response.status;
        Response r = native_response(std::move(c.response));
        EXPECT_EQ(r.head.status, status);
        EXPECT_EQ(r.head.headers, c.headers);
        EXPECT_EQ(r.body != nullptr, c.has_body);
        EXPECT_EQ(body_of(r), c.body);
    }
}

TEST(NativeResponse, WhatTheWireCannotCarryBecomesAPlain500) {
    struct Case {
        const char* what;
        http::HttpResponse response;
    };
    // Statuses outside 100 to 999, CR, LF or NUL in a header value, and a space, colon or empty
    // string as a header name all replace the whole response.
    Case cases[] = {
        {"status 99", http::HttpResponse(99).json("{}")},
        {"status 1000", http::HttpResponse(1000).json("{}")},
        {"line feed in a value",
         http::HttpResponse(200).header("x-ok", "1").header("x-bad", "a\nb")},
        {"carriage return in a value", http::HttpResponse(200).header("x-bad", "a\rb")},
        {"NUL in a value", http::HttpResponse(200).header("x-bad", std::string_view("a\0b", 3))},
        {"space in a name", http::HttpResponse(200).header("x bad", "1")},
        {"colon in a name", http::HttpResponse(200).header("x:bad", "1")},
        {"empty name", http::HttpResponse(200).header("", "1")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response r = native_response(std::move(c.response));
        EXPECT_EQ(r.head.status, 500);
        // Nothing from the original survives: no headers, and a fixed plain body.
        EXPECT_TRUE(r.head.headers.empty());
        EXPECT_EQ(body_of(r), "Internal Server Error");
    }
}

}  // namespace
}  // namespace quarn::core
