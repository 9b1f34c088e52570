#include <gtest/gtest.h>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>
#include <string>

#include "http/protocol_response.hpp"
#include "http/response.hpp"

namespace quarn::http {
namespace {

// A minimal synchronous write stream over a string stream.
struct Sink {
    std::ostringstream& os;
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
        ec = {};
        std::size_t n = 0;
        for (auto b : boost::beast::buffers_range_ref(buffers)) {
            os.write(static_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
            n += b.size();
        }
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        boost::beast::error_code ec;
        return write_some(buffers, ec);
    }
};

// Serialises the response exactly as a connection would put it on the wire.
std::string wire(HttpResponse r) {
    auto res = into_protocol_response(std::move(r));
    std::ostringstream os;
    boost::beast::http::response_serializer<BytesBody> sr(res);
    boost::beast::error_code ec;
    Sink sink{os};
    boost::beast::http::write(sink, sr, ec);
    EXPECT_FALSE(ec) << ec.message();
    return os.str();
}

TEST(HttpResponse, FixedResponses) {
    auto nf = HttpResponse::not_found();
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body.view(), R"({"detail":"Not Found"})");
    EXPECT_EQ(nf.body.data(), kNotFoundBody.data()) << "static body must not be copied";
    ASSERT_EQ(nf.headers.size(), 1u);
    EXPECT_EQ(nf.headers[0], (Header{"content-type", "application/json"}));

    auto ie = HttpResponse::internal_error();
    EXPECT_EQ(ie.status, 500);
    EXPECT_EQ(ie.body.size(), 34u);
    EXPECT_EQ(kConversionFailureBody.size(), 21u);

    HttpResponse plain(204);
    EXPECT_EQ(plain.status, 204);
    EXPECT_TRUE(plain.headers.empty());
    EXPECT_TRUE(plain.body.empty());
}

TEST(HttpResponse, NotFoundOnTheWire) {
    EXPECT_EQ(wire(HttpResponse::not_found()),
              "HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\n"
              "Content-Length: 22\r\n\r\n{\"detail\":\"Not Found\"}");
}

TEST(HttpResponse, JsonAppendsContentTypeAndKeepsEarlierHeaders) {
    std::string body = R"({"a":1})";
    auto r = HttpResponse(200).header("content-type", "text/plain").json(body);
    body[2] = 'X';  // the response holds its own copy
    const std::string out = wire(std::move(r));
    EXPECT_NE(out.find("content-type: text/plain\r\ncontent-type: application/json\r\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\n{\"a\":1}")) << out;
}

TEST(HttpResponse, UnsendableResponsesBecomeAPlain500) {
    const std::string plain500 =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 21\r\n\r\nInternal Server Error";
    struct Case {
        const char* what;
        HttpResponse response;
    };
    Case cases[] = {
        {"status 99", HttpResponse(99).json("{}")},
        {"status 1000", HttpResponse(1000).json("{}")},
        {"line feed in a value", HttpResponse(200).header("x-ok", "1").header("x-bad", "a\nb")},
        {"carriage return in a value", HttpResponse(200).header("x-bad", "a\rb")},
        {"NUL in a value", HttpResponse(200).header("x-bad", std::string_view("a\0b", 3))},
        {"space in a name", HttpResponse(200).header("x bad", "1")},
        {"colon in a name", HttpResponse(200).header("x:bad", "1")},
        {"empty name", HttpResponse(200).header("", "1")},
    };
    for (auto& c : cases)
        EXPECT_EQ(wire(std::move(c.response)), plain500) << c.what;
}

TEST(HttpResponse, AcceptedEdgesOfTheHeaderGrammar) {
    auto out = wire(HttpResponse(999)
                        .header("X-Tab_ok!", "a\tb")
                        .header("x-latin1", "caf\xE9")
                        .header("x-empty", ""));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 999 ")) << out;
    EXPECT_NE(out.find("X-Tab_ok!: a\tb\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("x-latin1: caf\xE9\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("x-empty: \r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos) << out;
}

TEST(HttpResponse, BodilessStatusesFrameNoBody) {
    for (std::uint16_t status : {100, 204, 304}) {
        auto out = wire(HttpResponse(status).json("{}"));
        EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
        EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
    }
}

}  // namespace
}  // namespace quarn::http
