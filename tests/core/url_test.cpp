/*
 * Checks how URLs are split into parts, which hosts are refused, and that toString() output parses
 * back to the same parts. Query strings are tested separately, through parseQuery, firstValue and
 * encodeQuery. parseUrl returns a result that may hold an error; where a test calls value() on it
 * directly, the URL is expected to parse.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace vel::core {
namespace {

TEST(Url, ParsesPartsAsGoDoes) {
  // The scheme is lowered and the path decoded, but the query stays as written, since decoding it
  // before it is split could create new & and = signs.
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
  // A bare word is a relative path and not an error, so callers that need a host must check for an
  // empty one.
  EXPECT_EQ(parseUrl("null").value().host, "");
  EXPECT_FALSE(parseUrl("http://host:port/"));
  EXPECT_FALSE(parseUrl(":nope"));
  EXPECT_EQ(parseUrl("mailto:a@b").value().opaque, "a@b");
}

// A host holds only what a host name can: an escaped delimiter would name another
// host than the one written, and a blank or a stray bracket names none.
TEST(Url, HostsHoldOnlyHostCharacters) {
  struct Case {
    const char* name;
    const char* url;
    const char* host;  // nullptr: refused
  } cases[] = {
      {"blank", "http://127.0.0.1 :47615/", nullptr},
      {"control-free but braced", "http://a{b}.example/", nullptr},
      {"backslash", "http://127.0.0.1\\\\evil.example/", nullptr},
      {"escaped slash", "http://127.0.0.1%2Fevil.example/", nullptr},
      {"escaped colon", "http://127.0.0.1%3A47615/", nullptr},
      {"bracket inside a name", "http://127.0.0.1,476[15/", nullptr},
      {"escaped percent", "http://a%25b/", "a%b"},
      {"international name", "http://%E4%B8%AD.example/", "中.example"},
      {"raw international name", "http://中.example:8080/", "中.example:8080"},
      {"ipv6 with zone", "http://[fe80::1%25en0]:80/", "[fe80::1%25en0]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = parseUrl(c.url);
    // A null host marks a refusal, which differs from a URL that parses with an empty host.
    if (!c.host) {
      EXPECT_FALSE(u) << u->host;
      continue;
    }
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->host, c.host);
  }
}

// What is written back out reads as the same URL.
TEST(Url, WrittenFormReadsBack) {
  // Several rows change meaning if their escapes are lost: a%3Ab written as a:b would read as
  // scheme a, and /%2F written as // would start a host.
  for (const char* raw :
       {"http://a%25b/x", "1%C0ab%3Ac/d", "a%3Ab", "https://u:p%40@h:1/p%20q?x#f",
        "velloran://app/index.html", "//host/path", "/%2F", "/%2F%2Fx/y", "///x"}) {
    SCOPED_TRACE(raw);
    Url u = parseUrl(raw).value();
    // Parts are compared instead of the text, so toString() is free to spell an escape
    // differently.
    auto back = parseUrl(u.toString());
    ASSERT_TRUE(back) << u.toString() << ": " << back.error().message();
    EXPECT_EQ(back->scheme, u.scheme);
    EXPECT_EQ(back->host, u.host);
    EXPECT_EQ(back->path, u.path);
    EXPECT_EQ(back->user, u.user);
    EXPECT_EQ(back->fragment, u.fragment);
  }
}

TEST(Url, QueryFirstValueAndSortedEncoding) {
  auto q = parseQuery("b=2&a=x+y&b=3&c=%E4%B8%AD");
  // Both values of b are kept in order, so the first one, 2, wins over 3.
  EXPECT_EQ(firstValue(q, "b"), "2");
  EXPECT_EQ(firstValue(q, "a"), "x y");
  EXPECT_EQ(firstValue(q, "c"), "中");
  // Keys come out sorted whatever order they are given in. The + has to become %2B, because a
  // plain + reads back as a blank.
  EXPECT_EQ(encodeQuery({{"lang", {"en"}}, {"from", {"app"}}, {"email", {"a+b@c.d"}}}),
            "email=a%2Bb%40c.d&from=app&lang=en");
}

}  // namespace
}  // namespace vel::core
