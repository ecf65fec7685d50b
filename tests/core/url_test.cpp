/*
 * Checks how a URL is taken apart and how query strings are decoded and encoded.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace vel::core {
namespace {

TEST(Url, ParsesPartsAsGoDoes) {
  // One address exercises several rules: the scheme is lowered, the path is decoded from "a%20b",
  // and the query stays raw.
  auto u = parseUrl("HTTP://user:pw@127.0.0.1:8080/a%20b?x=1&x=2#frag").value();
  EXPECT_EQ(u.scheme, "http");
  EXPECT_TRUE(u.has_user);
  EXPECT_EQ(u.user, "user:pw");
  EXPECT_EQ(u.host, "127.0.0.1:8080");
  EXPECT_EQ(u.hostname(), "127.0.0.1");
  EXPECT_EQ(u.port(), "8080");
  EXPECT_EQ(u.path, "/a b");
  EXPECT_EQ(u.raw_query, "x=1&x=2");
  EXPECT_EQ(u.fragment, "frag");
  EXPECT_EQ(parseUrl("http://[::1]:9/").value().hostname(), "::1");
  // A bare word has no scheme and still parses, with an empty host.
  EXPECT_EQ(parseUrl("null").value().host, "");
  EXPECT_FALSE(parseUrl("http://host:port/"));
  EXPECT_FALSE(parseUrl(":nope"));
  EXPECT_EQ(parseUrl("mailto:a@b").value().opaque, "a@b");
}

TEST(Url, QueryFirstValueAndSortedEncoding) {
  auto q = parseQuery("b=2&a=x+y&b=3&c=%E4%B8%AD");
  EXPECT_EQ(firstValue(q, "b"), "2");
  EXPECT_EQ(firstValue(q, "a"), "x y");
  EXPECT_EQ(firstValue(q, "c"), "中");
  // Keys come out sorted, not in the order given. The plus in the value becomes %2B, since a bare
  // plus would decode to a space.
  EXPECT_EQ(encodeQuery({{"lang", {"en"}}, {"from", {"app"}}, {"email", {"a+b@c.d"}}}),
            "email=a%2Bb%40c.d&from=app&lang=en");
}

}  // namespace
}  // namespace vel::core
