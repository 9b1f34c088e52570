/*
 * Tests prepare_head, which fills a reusable Head with the fields, status, body framing and
 * keep-alive decision for a response. It works from the application's status, headers and body
 * size, the request's protocol, method and keep-alive state, and the server's default headers.
 * Each table case goes through check, which masks the date the head generates and compares the
 * fields as text. The global operator new is replaced, so the last test can count the allocations
 * made while an already-used Head is prepared again.
 */
#include "http/head.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "http/text.hpp"

// Counts the allocations made while a test asks for it.
namespace {
// Set only around the calls under measurement, so gtest's own allocations are not counted.
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

// Replaces the global allocator for the whole test binary. A zero-sized request still gets a
// distinct pointer from malloc(1), and a failure throws as the standard operator new must.
void* operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form also goes to free, to match the malloc above.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace quarn::http {
namespace {

// Stands for the date the head adds itself.
constexpr std::string_view kNow = "<now>";

// A default Framing is what the expected values use for "no body follows", as with HEAD, 204, 304
// and 1xx.
constexpr Framing kNone{};
constexpr Framing kChunked{Framing::Chunked};
constexpr Framing kUntilClose{Framing::UntilClose};
constexpr Framing kFrames{Framing::Frames};
// Example: length(5) is {Framing::Length, 5}, the framing for a body of five bytes.
constexpr Framing length(std::uint64_t n) {
    return {Framing::Length, n};
}

const std::vector<Header> kServer = {{"server", "quarn"}};

struct Case {
    const char* what;
    // The defaults describe a kept-alive HTTP/1.1 GET with an empty body of known size, so each
    // case states only what it changes.
    Protocol protocol = Protocol::Http11;
    bool head_request = false;
    bool keep_alive = true;  // as the request and the server see it
    std::vector<Header> defaults = {};
    std::uint16_t status = 200;
    std::vector<Header> headers = {};
    // nullopt means a streamed body of unknown size, which selects chunked, until-close or
    // DATA-frame framing depending on the protocol.
    std::optional<std::uint64_t> body_size = 0;
    // Expected:
    std::vector<Field> fields = {};
    Framing framing = {};
    // The keep-alive decision after the application's Connection header and the framing are
    // applied, which can differ from keep_alive above.
    bool keeps = true;
};

// Renders one "name: value" per line, so a mismatch shows the whole list in the failure message.
std::string describe(const std::vector<Field>& fields) {
    std::string out;
    for (const Field& f : fields) {
        out.append(f.name).append(": ").append(f.value).append("\n");
    }
    return out;
}

void check(const Case& c) {
    SCOPED_TRACE(c.what);
    Head head;
    prepare_head(head, {c.status, c.headers, c.body_size},
                 {c.protocol, c.head_request, c.keep_alive}, c.defaults);
    // Copied so the date can be masked without touching the head.
    std::vector<Field> got(head.fields.begin(), head.fields.end());
    for (Field& f : got) {
        // Compared by address, not by text: only a value pointing at the buffer that http_date
        // returns counts as generated, so an application's own Date keeps its text.
        if (f.value.data() == http_date().data()) f.value = kNow;
    }
    EXPECT_EQ(describe(got), describe(c.fields));
    EXPECT_EQ(head.status, c.status);
    // Framing's two parts are printed by hand, since the failure message otherwise cannot show
    // them.
    EXPECT_EQ(head.framing, c.framing)
        << "kind " << int(head.framing.kind) << ", length " << head.framing.length;
    EXPECT_EQ(head.keep_alive, c.keeps);
}

// In HTTP/1 the application's headers keep their order, then the date is added, then the framing's
// own content-length or transfer-encoding. An application's valid Content-Length is moved to that
// last place, as "x-after" shows.
TEST(PrepareHead, Http1Framing) {
    const Case cases[] = {
        {.what = "known size",
         .headers = {{"content-type", "text/plain"}},
         .body_size = 5,
         .fields = {{"content-type", "text/plain"}, {"date", kNow}, {"content-length", "5"}},
         .framing = length(5)},
        {.what = "no body",
         .fields = {{"date", kNow}, {"content-length", "0"}},
         .framing = length(0)},
        {.what = "streamed body: chunked",
         .body_size = std::nullopt,
         .fields = {{"date", kNow}, {"transfer-encoding", "chunked"}},
         .framing = kChunked},
        {.what = "the application's length wins over the known size",
         .headers = {{"Content-Length", "10"}},
         .body_size = 3,
         .fields = {{"date", kNow}, {"content-length", "10"}},
         .framing = length(10)},
        {.what = "the application's length frames a streamed body",
         .headers = {{"content-length", "7"}, {"x-after", "1"}},
         .body_size = std::nullopt,
         .fields = {{"x-after", "1"}, {"date", kNow}, {"content-length", "7"}},
         .framing = length(7)},
        {.what = "only the first valid length counts",
         .headers = {{"content-length", "abc"},
                     {"content-length", "-1"},
                     {"content-length", "4"},
                     {"content-length", "9"}},
         .body_size = std::nullopt,
         .fields = {{"date", kNow}, {"content-length", "4"}},
         .framing = length(4)},
        {.what = "the application's transfer-encoding goes: the framing is ours",
         .headers = {{"Transfer-Encoding", "gzip, chunked"}},
         .body_size = std::nullopt,
         .fields = {{"date", kNow}, {"transfer-encoding", "chunked"}},
         .framing = kChunked},
        {.what = "HEAD with a known size",
         .head_request = true,
         .body_size = 5,
         .fields = {{"date", kNow}, {"content-length", "5"}},
         .framing = kNone},
        {.what = "HEAD with the application's length",
         .head_request = true,
         .headers = {{"content-length", "50"}},
         .fields = {{"date", kNow}, {"content-length", "50"}},
         .framing = kNone},
        {.what = "HEAD with a streamed body: neither length nor chunks",
         .head_request = true,
         .body_size = std::nullopt,
         .fields = {{"date", kNow}},
         .framing = kNone},
        {.what = "204: no length",
         .status = 204,
         .headers = {{"content-length", "0"}, {"content-type", "text/plain"}},
         .fields = {{"content-type", "text/plain"}, {"date", kNow}},
         .framing = kNone},
        {.what = "304: no length, the application's dropped",
         .status = 304,
         .headers = {{"etag", "\"x\""}, {"content-length", "12"}},
         .body_size = 12,
         .fields = {{"etag", "\"x\""}, {"date", kNow}},
         .framing = kNone},
        {.what = "1xx other than 101",
         .defaults = kServer,
         .status = 103,
         .headers = {{"link", "</a.css>; rel=preload"}, {"content-length", "3"}},
         .fields = {{"server", "quarn"}, {"link", "</a.css>; rel=preload"}, {"date", kNow}},
         .framing = kNone},
        {.what = "101: exactly the headers given",
         .keep_alive = false,  // upgrading
         .defaults = kServer,
         .status = 101,
         .headers = {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"content-length", "0"}},
         .fields = {{"upgrade", "websocket"}, {"connection", "Upgrade"}},
         .framing = kNone,
         .keeps = false},
    };
    for (const Case& c : cases)
        check(c);
}

// HTTP/1.1 keeps alive silently, while HTTP/1.0 needs an explicit keep-alive. A close from either
// side is said in a single Connection field.
TEST(PrepareHead, Http1KeepAlive) {
    const Case cases[] = {
        {.what = "HTTP/1.1 kept alive says nothing",
         .body_size = 1,
         .fields = {{"date", kNow}, {"content-length", "1"}},
         .framing = length(1)},
        {.what = "HTTP/1.0 kept alive says so",
         .protocol = Protocol::Http10,
         .body_size = 2,
         .fields = {{"date", kNow}, {"content-length", "2"}, {"connection", "keep-alive"}},
         .framing = length(2)},
        {.what = "HTTP/1.0 not kept alive",
         .protocol = Protocol::Http10,
         .keep_alive = false,
         .body_size = 2,
         .fields = {{"date", kNow}, {"content-length", "2"}, {"connection", "close"}},
         .framing = length(2),
         .keeps = false},
        {.what = "HTTP/1.0 streamed body: until the connection closes",
         .protocol = Protocol::Http10,
         .body_size = std::nullopt,
         .fields = {{"date", kNow}, {"connection", "close"}},
         .framing = kUntilClose,
         .keeps = false},
        {.what = "HTTP/1.0 HEAD with a streamed body stays kept alive",
         .protocol = Protocol::Http10,
         .head_request = true,
         .body_size = std::nullopt,
         .fields = {{"date", kNow}, {"connection", "keep-alive"}},
         .framing = kNone},
        {.what = "the client (or the server) closes",
         .keep_alive = false,
         .body_size = 1,
         .fields = {{"date", kNow}, {"content-length", "1"}, {"connection", "close"}},
         .framing = length(1),
         .keeps = false},
        {.what = "the application closes, said once",
         .headers = {{"Connection", "keep-alive, Close"}},
         .body_size = 1,
         .fields = {{"Connection", "keep-alive, Close"}, {"date", kNow}, {"content-length", "1"}},
         .framing = length(1),
         .keeps = false},
        {.what = "the application and the client both close, said once",
         .keep_alive = false,
         .headers = {{"connection", "close"}},
         .fields = {{"connection", "close"}, {"date", kNow}, {"content-length", "0"}},
         .framing = length(0),
         .keeps = false},
        {.what = "an application's connection header without close keeps",
         .headers = {{"connection", "x-token"}},
         .fields = {{"connection", "x-token"}, {"date", kNow}, {"content-length", "0"}},
         .framing = length(0)},
        {.what = "a 101 that closes says nothing",
         .status = 101,
         .headers = {{"connection", "close"}},
         .fields = {{"connection", "close"}},
         .framing = kNone,
         .keeps = false},
    };
    for (const Case& c : cases)
        check(c);
}

// Defaults come before the application's headers, and an application's Date, in any case, stands
// in place of the generated one.
TEST(PrepareHead, DefaultHeadersAndDate) {
    const Case cases[] = {
        {.what = "default headers first",
         .defaults = {{"server", "quarn"}, {"x-a", "1"}},
         .headers = {{"content-type", "a"}},
         .fields = {{"server", "quarn"},
                    {"x-a", "1"},
                    {"content-type", "a"},
                    {"date", kNow},
                    {"content-length", "0"}},
         .framing = length(0)},
        {.what = "the application's own date replaces ours",
         .headers = {{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}},
         .fields = {{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"content-length", "0"}},
         .framing = length(0)},
        {.what = "an application's header of a default's name goes beside it",
         .defaults = kServer,
         .headers = {{"server", "app"}},
         .fields =
             {{"server", "quarn"}, {"server", "app"}, {"date", kNow}, {"content-length", "0"}},
         .framing = length(0)},
        {.what = "HTTP/2: default headers first, date unless given",
         .protocol = Protocol::Http2,
         .defaults = kServer,
         .headers = {{"date", "yesterday"}},
         .fields = {{"server", "quarn"}, {"date", "yesterday"}, {"content-length", "0"}},
         .framing = length(0)},
    };
    for (const Case& c : cases)
        check(c);
}

// HTTP/2 drops connection-specific, pseudo and invalid headers. A streamed body uses DATA frames,
// and unlike HTTP/1 an application's valid content-length stays where it was given.
TEST(PrepareHead, Http2) {
    const Case cases[] = {
        {.what = "known size",
         .protocol = Protocol::Http2,
         .headers = {{"content-type", "text/plain"}},
         .body_size = 3,
         .fields = {{"content-type", "text/plain"}, {"date", kNow}, {"content-length", "3"}},
         .framing = length(3)},
        {.what = "streamed body: DATA frames",
         .protocol = Protocol::Http2,
         .body_size = std::nullopt,
         .fields = {{"date", kNow}},
         .framing = kFrames},
        {.what = "connection-specific headers are forbidden",
         .protocol = Protocol::Http2,
         .keep_alive = false,
         .headers = {{"Connection", "close"},
                     {"keep-alive", "timeout=5"},
                     {"Transfer-Encoding", "chunked"},
                     {"upgrade", "h2c"},
                     {"proxy-connection", "x"},
                     {"x-ok", "1"}},
         .fields = {{"x-ok", "1"}, {"date", kNow}, {"content-length", "0"}},
         .framing = length(0),
         .keeps = false},
        {.what = "pseudo-headers, invalid names and values are left out",
         .protocol = Protocol::Http2,
         .headers = {{":path", "/"},
                     {"", "v"},
                     {"bad name", "1"},
                     {"x-bad", "a\nb"},
                     {"x-nul", std::string("a\0b", 3)},
                     {"x-tab", "a\tb"}},
         .fields = {{"x-tab", "a\tb"}, {"date", kNow}, {"content-length", "0"}},
         .framing = length(0)},
        {.what = "the application's first valid length stays in its place",
         .protocol = Protocol::Http2,
         .headers = {{"content-length", "x"},
                     {"content-length", "5"},
                     {"x-a", "1"},
                     {"content-length", "6"}},
         .body_size = std::nullopt,
         .fields = {{"content-length", "5"}, {"x-a", "1"}, {"date", kNow}},
         .framing = length(5)},
        {.what = "HEAD with a known size",
         .protocol = Protocol::Http2,
         .head_request = true,
         .body_size = 4,
         .fields = {{"date", kNow}, {"content-length", "4"}},
         .framing = kNone},
        {.what = "HEAD with a streamed body",
         .protocol = Protocol::Http2,
         .head_request = true,
         .body_size = std::nullopt,
         .fields = {{"date", kNow}},
         .framing = kNone},
        {.what = "204: no length",
         .protocol = Protocol::Http2,
         .status = 204,
         .headers = {{"content-length", "0"}},
         .fields = {{"date", kNow}},
         .framing = kNone},
        {.what = "304: the application's length stays, nothing follows",
         .protocol = Protocol::Http2,
         .status = 304,
         .headers = {{"etag", "\"x\""}, {"content-length", "12"}},
         .body_size = 12,
         .fields = {{"etag", "\"x\""}, {"content-length", "12"}, {"date", kNow}},
         .framing = kNone},
    };
    for (const Case& c : cases)
        check(c);
}

// 40 application headers plus one default, the date and content-length make 43 fields, with the
// application's headers in positions 1 to 40.
TEST(PrepareHead, ManyHeadersKeepTheirOrder) {
    std::vector<Header> headers;
    for (int i = 0; i < 40; ++i)
        headers.push_back({"x-" + std::to_string(i), std::to_string(i)});
    Head head;
    // {} uses RequestFacts' defaults, which the content-length field shows to be a framed HTTP/1
    // response.
    prepare_head(head, {200, headers, 0}, {}, kServer);
    ASSERT_EQ(head.fields.size(), 43u);
    EXPECT_EQ(head.fields[0], (Field{"server", "quarn"}));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(head.fields[i + 1], (Field{headers[i].name, headers[i].value}));
    EXPECT_EQ(head.fields[41].name, "date");
    EXPECT_EQ(head.fields[42], (Field{"content-length", "0"}));
}

// After a first call has grown the head's storage, later calls with no more headers must reuse it,
// including a different status, a streamed body and a new length.
TEST(PrepareHead, AReusedHeadAllocatesNothing) {
    Head head;
    const std::vector<Header> headers = {{"content-type", "application/json"}, {"x-a", "1"}};
    const std::vector<Header> defaults = kServer;
    const RequestFacts request{Protocol::Http11, false, true};
    prepare_head(head, {200, headers, 1234}, request, defaults);  // the room is made here
    // Reset only after the first call, since its allocations are expected.
    allocations = 0;
    counting = true;
    prepare_head(head, {404, headers, std::nullopt}, request, defaults);
    // "99" is shorter than "1234", so formatting it fits in the room the first call made.
    prepare_head(head, {200, headers, 99}, request, defaults);
    counting = false;
    // Checked after counting is off, so the comparison's own allocations are not counted.
    EXPECT_EQ(allocations, 0);
    // The last call's fields replace the earlier ones completely: chunking from the 404 call
    // leaves no trace, and the date is the current http_date().
    EXPECT_EQ(describe({head.fields.begin(), head.fields.end()}),
              describe({{"server", "quarn"},
                        {"content-type", "application/json"},
                        {"x-a", "1"},
                        {"date", http_date()},
                        {"content-length", "99"}}));
}

}  // namespace
}  // namespace quarn::http
