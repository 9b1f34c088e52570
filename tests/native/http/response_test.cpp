/*
 * Checks the preset HTTP responses and the builder chain. The canned errors have a fixed status,
 * header list and body. json() appends a content-type header after any header set earlier and
 * stores its own copy of the body text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/response.hpp"

namespace quarn::http {
namespace {

TEST(HttpResponse, FixedResponses) {
    auto nf = HttpResponse::not_found();
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body.view(), R"({"detail":"Not Found"})");
    // Comparing data pointers shows that the 404 body views the static constant instead of holding
    // a copy of it.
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

TEST(HttpResponse, JsonAppendsContentTypeAndKeepsEarlierHeaders) {
    std::string body = R"({"a":1})";
    auto r = HttpResponse(200).header("content-type", "text/plain").json(body);
    body[2] = 'X';  // the response holds its own copy
    // Headers keep insertion order and are not merged by name, so two content-type entries stand
    // side by side.
    EXPECT_EQ(r.headers, (std::vector<Header>{{"content-type", "text/plain"},
                                              {"content-type", "application/json"}}));
    EXPECT_EQ(r.body.view(), R"({"a":1})");
}

}  // namespace
}  // namespace quarn::http
