/*
 * Feeds literal bytes to parseHead and app::HttpResponse values to writeResponse, with no socket
 * or server involved. The parsing tests split between heads that must give an error, one head
 * whose fields are compared one by one, and heads that differ in how the connection ends. The
 * writing test reuses a single response and changes only its status between calls, so headers and
 * body set at the start still matter at the end.
 */
#include "serve/http1.h"

#include <gtest/gtest.h>

namespace vel::serve {
namespace {

// Heads that must be refused before any handler runs: each is a way one request hides
// another, or names something other than a path of this server.
TEST(Http1, HostileHeadsAreRefused) {
  // The NUL sits inside the text, so a std::string made from the bare pointer would stop at it and
  // test a cut-off head instead. The table passes the length, with sizeof less one to drop the
  // terminator.
  static constexpr char kNul[] = "GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
  };
  // The 19-digit length would still fit in 64 bits, so it pins a limit on digits, not an overflow.
  // The last entry shows that a head without its blank line is an error too.
  const Case cases[] = {
      {"no version", "GET /\r\n\r\n"},
      {"HTTP/2 in text", "GET / HTTP/2.0\r\n\r\n"},
      {"lower-case version", "GET / http/1.1\r\n\r\n"},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n"},
      {"a space in the target", "GET /a b HTTP/1.1\r\n\r\n"},
      {"a tab in the target", "GET /a\tb HTTP/1.1\r\n\r\n"},
      {"a byte above ASCII in the target", "GET /\xc3\xa4 HTTP/1.1\r\n\r\n"},
      {"absolute form", "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n"},
      {"authority form", "CONNECT 127.0.0.1:80 HTTP/1.1\r\n\r\n"},
      {"asterisk for GET", "GET * HTTP/1.1\r\n\r\n"},
      {"a fragment", "GET /a#b HTTP/1.1\r\n\r\n"},
      {"a method with a slash", "G/T / HTTP/1.1\r\n\r\n"},
      {"a broken escape", "GET /a%2 HTTP/1.1\r\n\r\n"},
      {"a non-hex escape", "GET /a%zz HTTP/1.1\r\n\r\n"},
      {"an escaped NUL", "GET /a%00b HTTP/1.1\r\n\r\n"},
      {"a folded header", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n"},
      {"a space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n"},
      {"an empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n"},
      {"a bare CR in a value", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n"},
      {"a bare LF in a value", "GET / HTTP/1.1\r\nX-A: a\nb\r\n\r\n"},
      {"a NUL in a value", std::string(kNul, sizeof kNul - 1)},
      {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"a chunked body in other letters", "POST / HTTP/1.1\r\ntransfer-ENCODING: x\r\n\r\n"},
      {"a signed length", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\n"},
      {"a length with a space inside", "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n"},
      {"a list of lengths", "POST / HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\n"},
      {"a length past 18 digits", "POST / HTTP/1.1\r\nContent-Length: 1234567890123456789\r\n\r\n"},
      {"two lengths that differ",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n"},
      {"no blank line", "GET / HTTP/1.1\r\nHost: a\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = parseHead(c.head);
    // The streamed text is evaluated only when the expectation fails, which is when head holds a
    // value and can be dereferenced.
    EXPECT_FALSE(head) << "taken: " << head->path;
  }
}

TEST(Http1, ReadsTheHead) {
  std::string bytes =
      "POST /local/a%2Fb%20c?x=1&y=%20 HTTP/1.1\r\nHost: 127.0.0.1:5\r\n"
      "Content-Length:  7 \r\nX-Empty:\r\nX-Tab:\tv\t\r\n\r\n{\"a\":1}GET /next";
  auto head = parseHead(bytes);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->method, "POST");
  // Escapes are decoded in the path, so %2F becomes a real slash, while the query keeps its %20 as
  // sent.
  EXPECT_EQ(head->path, "/local/a/b c");
  EXPECT_EQ(head->raw_query, "x=1&y=%20");
  EXPECT_EQ(head->headers.get("host"), "127.0.0.1:5");
  EXPECT_EQ(head->headers.get("X-Empty"), "");
  EXPECT_TRUE(head->headers.has("X-Empty"));
  EXPECT_EQ(head->headers.get("X-Tab"), "v");
  EXPECT_EQ(head->content_length, 7u);
  // head_size is the offset just past the blank line. The seven bytes from there are the body, and
  // "GET /next" stays behind as the start of another request.
  EXPECT_EQ(bytes.substr(head->head_size, 7), "{\"a\":1}");
  EXPECT_FALSE(head->close);

  // The asterisk is taken here for OPTIONS, though the same target is refused for GET.
  auto star = parseHead("OPTIONS * HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->path, "*");
}

// Whether the connection ends after the answer: HTTP/1.1 keeps it unless told, 1.0
// ends it unless asked to keep it.
TEST(Http1, ConnectionEnds) {
  struct Case {
    const char* name;
    std::string head;
    bool close;
  };
  // Options match as whole words in either letter case: "Close" in a list counts, "closed" does
  // not. When both are given, close beats keep-alive.
  const Case cases[] = {
      {"1.1", "GET / HTTP/1.1\r\n\r\n", false},
      {"1.1 close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {"1.1 close among others", "GET / HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", true},
      {"1.1 a lookalike", "GET / HTTP/1.1\r\nConnection: closed\r\n\r\n", false},
      {"1.0", "GET / HTTP/1.0\r\n\r\n", true},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = parseHead(c.head);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->close, c.close);
  }
}

TEST(Http1, WritesTheAnswer) {
  app::HttpResponse res;
  res.status = 200;
  res.headers.add("Content-Type", "text/plain");
  res.headers.add("Content-Length", "999");          // the writer's own
  res.headers.add("X-Split", "a\r\nSet-Cookie: b");  // never written
  res.body = "hello";
  EXPECT_EQ(writeResponse(res, false, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
  // With both flags set, the body and its Content-Length are left out and Connection: close is
  // added.
  EXPECT_EQ(writeResponse(res, true, true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
  // The body is still "hello", yet a 304 drops it and the length even with both flags false.
  res.status = 304;
  EXPECT_EQ(writeResponse(res, false, false),
            "HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain\r\n\r\n");
  // 599 has no standard reason phrase, so the writer falls back to "Status"; that line is 21 bytes
  // with its CRLF.
  res.status = 599;
  EXPECT_EQ(writeResponse(res, false, false).substr(0, 21), "HTTP/1.1 599 Status\r\n");
}

}  // namespace
}  // namespace vel::serve
