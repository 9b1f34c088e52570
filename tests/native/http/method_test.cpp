/*
 * Checks the HTTP method enum's fixed order, its upper-case names, and both lookups from text. One
 * lookup is the exact-name lookup. The other is the case-insensitive parser, which reports a
 * failure as an error that holds the rejected text.
 */
#include "http/method.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace quarn::http {
namespace {

TEST(Method, IndexesAndNamesAreFixed) {
    const std::pair<Method, std::string_view> table[] = {
        {Method::Get, "GET"},         {Method::Post, "POST"},   {Method::Put, "PUT"},
        {Method::Delete, "DELETE"},   {Method::Patch, "PATCH"}, {Method::Head, "HEAD"},
        {Method::Options, "OPTIONS"}, {Method::Trace, "TRACE"}, {Method::Connect, "CONNECT"},
    };
    // Each entry's position in the table is its expected index, so the table pins every
    // enumerator's index from 0 to 8, and reordering the enum fails here.
    for (std::size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(index(table[i].first), i);
        EXPECT_EQ(name(table[i].first), table[i].second);
        EXPECT_EQ(method_from_name(table[i].second), table[i].first);
    }
    std::ostringstream os;
    // Streaming prints the name, so casting index 8 back to Method must print the last entry of
    // the table.
    os << static_cast<Method>(8);
    EXPECT_EQ(os.str(), "CONNECT");
}

TEST(Method, ParseIgnoresCaseAndKeepsTheGivenTextInErrors) {
    struct Case {
        std::string_view text;
        std::optional<Method> want;
    };
    const Case cases[] = {
        {"get", Method::Get},
        {"Patch", Method::Patch},
        {"oPtIoNs", Method::Options},
        {"CONNECT", Method::Connect},
        // Unicode upper-casing turns these into POST and OPTIONS.
        {"po\xC5\xBFt", Method::Post},
        {"opt\xC4\xB1ons", Method::Options},
        {"FETCH", std::nullopt},
        {"", std::nullopt},
        {"GET ", std::nullopt},
        {"GETT", std::nullopt},
    };
    // The rejected cases include a trailing space and an extra letter, so parsing must match the
    // whole text rather than a prefix. The error message must repeat the input exactly, even when
    // it is empty.
    for (const auto& c : cases) {
        auto got = parse_method(c.text);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error(), "Unsupported HTTP method: " + std::string(c.text));
        }
    }
}

}  // namespace
}  // namespace quarn::http
