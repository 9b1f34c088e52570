// The HTTP/1 parsing steps with a request arriving in every possible cut: one byte per
// read, and each split into two reads. Whatever the cuts, the same body comes out and the
// request ends where it ends (in a build with assertions, Beast's own checks run too).

#include "core/http1/http1_parser.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::core::http1 {
namespace {

namespace bhttp = boost::beast::http;

struct Outcome {
    std::string body;
    bool done = false;
    error_code error;
};

void append(boost::beast::flat_buffer& buffer, std::string_view bytes) {
    auto space = buffer.prepare(bytes.size());
    std::memcpy(space.data(), bytes.data(), bytes.size());
    buffer.commit(bytes.size());
}

// One request whose bytes arrive as `reads`; what is left over stays in `buffer`.
Outcome parse(const std::vector<std::string_view>& reads, boost::beast::flat_buffer& buffer) {
    HeadArena arena;
    Parser parser(std::piecewise_construct, std::make_tuple(),
                  std::make_tuple(HeadAllocator<char>(&arena)));
    set_limits(parser, 0);
    Outcome out;
    std::size_t next = 0;
    char chunk[64];
    while (!parser.is_header_done()) {
        out.error = parse_head(parser, buffer);
        if (out.error != bhttp::error::need_more) break;
        if (next == reads.size()) return out;
        append(buffer, reads[next++]);
    }
    if (out.error) return out;
    while (!parser.is_done()) {
        const std::size_t n = parse_body(parser, buffer, chunk, sizeof chunk, out.error);
        if (out.error) return out;
        out.body.append(chunk, n);
        if (n > 0 || parser.is_done()) continue;
        if (next == reads.size()) {
            out.error = parse_eof(parser);
            return out;
        }
        append(buffer, reads[next++]);
    }
    out.done = true;
    return out;
}

struct Case {
    std::string_view name;
    std::string_view request;
    std::string_view body;
    std::string_view after;  // the next request's bytes, left in the buffer
};

const Case kCases[] = {
    {"length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "hello", ""},
    {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     "hello", ""},
    {"only the last chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "",
     ""},
    {"trailers", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: 1\r\n\r\n",
     "a", ""},
    {"extensions",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nab\r\n0;z\r\n\r\n", "ab", ""},
    {"pipelined after chunks",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /next", "abc",
     "GET /next"},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Http1ParserTest : public testing::TestWithParam<Case> {};

TEST_P(Http1ParserTest, SameBodyWhereverTheReadsAreCut) {
    const Case& c = GetParam();
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.request.size(); ++i)
        bytes.push_back(c.request.substr(i, 1));
    std::vector<std::vector<std::string_view>> cuts{bytes};
    for (std::size_t at = 1; at < c.request.size(); ++at)
        cuts.push_back({c.request.substr(0, at), c.request.substr(at)});
    for (const auto& reads : cuts) {
        boost::beast::flat_buffer buffer;
        const Outcome out = parse(reads, buffer);
        const std::string left(static_cast<const char*>(buffer.data().data()), buffer.size());
        ASSERT_FALSE(out.error) << out.error.message() << " with " << reads.size() << " reads";
        EXPECT_TRUE(out.done);
        EXPECT_EQ(out.body, c.body) << reads.size() << " reads";
        // What follows the request is left for the next one, once it has all arrived.
        if (reads.size() == 2 && reads[0].size() < c.request.size() - c.after.size()) {
            EXPECT_EQ(left, c.after) << "cut at " << reads[0].size();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, Http1ParserTest, testing::ValuesIn(kCases), [](const auto& info) {
    std::string name(info.param.name);
    for (char& ch : name)
        if (ch == ' ') ch = '_';
    return name;
});

}  // namespace
}  // namespace quarn::core::http1
