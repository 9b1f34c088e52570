// HTTP/1.1 on the wire, in-process: the bytes a client sends, the bytes it gets back and
// whether the server ended the connection, for each row whether the request arrives whole
// or one byte per read.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "protocol_exchange.hpp"

namespace quarn::protocol_test {
namespace {

// The answer to a plain GET /. The value of date is written as *, since responses are compared
// only after their date values are masked.
const std::string kOk =
    "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ndate: *\r\ncontent-length: 2\r\n\r\nok";

// A 200 whose content-length is worked out from the body: ok_with("hello") gives content-length: 5
// followed by hello.
std::string ok_with(std::string_view body) {
    return "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ndate: *\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// What the connection answers itself when it refuses a request, before it closes.
std::string refusal(std::string_view status_line, std::string_view type, std::string_view body) {
    // Header order differs from kOk: content-length, connection: close and date come after an
    // optional content-type.
    std::string out = "HTTP/1.1 " + std::string(status_line) + "\r\n";
    // content-type is written only when a type is given. The 501 and 505 rows pass an empty type
    // and an empty body, which leaves content-length: 0, connection: close and date.
    if (!type.empty()) out += "content-type: " + std::string(type) + "\r\n";
    out += "content-length: " + std::to_string(body.size()) +
           "\r\nconnection: close\r\ndate: *\r\n\r\n" + std::string(body);
    return out;
}

// The answer to any framing the server refuses as malformed.
const std::string kBadRequest =
    refusal("400 Bad Request", "text/plain; charset=utf-8", "Invalid HTTP request received.");

// One exchange: the bytes sent, the exact bytes expected back and whether the server closed first.
struct Row {
    const char* name;
    std::string request;
    std::string response;  // date values masked
    bool closed;           // the server ended the connection before the client did
};

// Failures name the row, not its bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// One chunk as the server frames it: the size 1000 is hex for 4096, then that many bytes and a
// CRLF. The /stream/2 row expects two such chunks and then the last chunk.
const std::string kChunk4096 = "1000\r\n" + std::string(4096, 'z') + "\r\n";

// Each row runs twice, once whole and once a byte per read. Pipelined rows check that answers come
// back in request order. Refusal rows check that nothing after the refused request is served. In
// the short-body row, x-reply-content-length: 10 declares 10 bytes while only body (4 bytes)
// follows, so the connection is closed instead of serving the second GET.
const Row kRows[] = {
    {"a kept-alive request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", kOk, false},
    {"pipelined requests answered in order",
     "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
     "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
     "GET /status/204 HTTP/1.1\r\nHost: x\r\n\r\n",
     kOk + ok_with("hello") +
         "HTTP/1.1 204 No Content\r\ncontent-type: text/plain\r\ndate: *\r\n\r\n",
     false},
    {"a chunked request body",
     "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
     ok_with("hello world"), false},
    {"chunk extensions and trailers are read past",
     "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5;name=value\r\nhello\r\n0\r\nx-trailer: 1\r\n\r\n"
     "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
     ok_with("hello") + kOk, false},
    {"a body the handler leaves unread is skipped",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
     "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
     kOk + kOk, false},
    {"a fed body", "POST /fed HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789",
     ok_with("10"), false},
    {"100-continue comes before the response",
     "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
     "HTTP/1.1 100 Continue\r\n\r\n" + ok_with("hi"), false},
    {"HEAD gets the length without the body", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ndate: *\r\ncontent-length: 2\r\n\r\n", false},
    {"a body of unknown length goes chunked", "GET /stream/2 HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 200 OK\r\ndate: *\r\ntransfer-encoding: chunked\r\n\r\n" + kChunk4096 + kChunk4096 +
         "0\r\n\r\n",
     false},
    {"a declared length the body does not fill ends the connection",
     "GET /status/200 HTTP/1.1\r\nHost: x\r\nx-reply-content-length: 10\r\n\r\n"
     "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ndate: *\r\ncontent-length: 10\r\n\r\nbody",
     true},
    {"HTTP/1.0 closes after its response", "GET / HTTP/1.0\r\n\r\n",
     "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ndate: *\r\ncontent-length: 2\r\n"
     "connection: close\r\n\r\nok",
     true},
    {"HTTP/1.0 with keep-alive stays open",
     "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n",
     "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ndate: *\r\ncontent-length: 2\r\n"
     "connection: keep-alive\r\n\r\nok"
     "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ndate: *\r\ncontent-length: 2\r\n"
     "connection: close\r\n\r\nok",
     true},
    {"connection: close is the last request served",
     "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ndate: *\r\ncontent-length: 2\r\n"
     "connection: close\r\n\r\nok",
     true},
    // Refused framing: answered by the connection, which then closes; what follows the
    // refused request is never served.
    {"a malformed request line", "GARBAGE\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequest,
     true},
    {"a header line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", kBadRequest,
     true},
    {"a bad request after a good one",
     "GET / HTTP/1.1\r\nHost: x\r\n\r\nBAD\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
     kOk + kBadRequest, true},
    {"content-length beside transfer-encoding",
     "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\n\r\n",
     kBadRequest, true},
    {"two different content-lengths",
     "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
     kBadRequest, true},
    {"a transfer coding that does not end in chunked",
     "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", kBadRequest, true},
    {"a transfer coding we cannot undo",
     "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
     refusal("501 Not Implemented", "", ""), true},
    {"a chunk size that is not hex",
     "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
     kBadRequest, true},
    {"a chunk longer than its size",
     "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n",
     kBadRequest, true},
    {"a declared body over the limit",
     "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n",
     refusal("413 Request Entity Too Large", "application/json",
             R"({"detail":"Request body too large"})"),
     true},
    {"a version we do not speak", "GET / HTTP/3.0\r\nHost: x\r\n\r\n",
     refusal("505 HTTP Version Not Supported", "", ""), true},
};

// Parameterised over each row paired with a split.
class Http1Exchange : public ::testing::TestWithParam<std::tuple<Row, Split>> {};

TEST_P(Http1Exchange, AnswersAsTheRowSays) {
    const auto& [row, split] = GetParam();
    // run sends the request to an in-process server in the given split and gathers every byte sent
    // back and whether the server closed the connection.
    const support::Exchange seen = run(row.request, split);
    EXPECT_EQ(mask_dates(seen.received), row.response);
    EXPECT_EQ(seen.closed, row.closed);
}

// Combine pairs every row with both splits, so each row yields two test instances.
INSTANTIATE_TEST_SUITE_P(Rows, Http1Exchange,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::Values(Split::whole, Split::bytes)),
                         row_name<Row>);

}  // namespace
}  // namespace quarn::protocol_test
