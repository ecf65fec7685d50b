/*
 * Checks requestComplete() on plain byte strings, without a connection: each row is what has
 * arrived so far, and the answer says whether to wait, hand the request on or give up.
 */
#include "serve/loop.h"

#include <gtest/gtest.h>

namespace vel::serve {
namespace {

// When the loop hands a request on: only once it is whole, the body up to the limit.
TEST(ServeLoop, RequestCompleteness) {
  // Small limits let short rows cross them. A POST declaring 99 bytes is complete once 10 body
  // bytes are there and incomplete with 9, while a GET declaring 99 is bad at once.
  constexpr size_t kHead = 256, kBody = 10;
  // Longer than kHead by itself, so the head is over the limit whether or not its closing blank
  // line has come.
  const std::string big(300, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    Completeness want;
  };
  // The bad lengths come with enough body to look finished: "2x" is followed by two bytes, and the
  // pair 2 and 3 by three, so a parser that stopped at the digit or picked either length would
  // wrongly answer complete.
  const Case cases[] = {
      {"nothing yet", "", Completeness::incomplete},
      {"half a head", "GET / HTTP/1.1\r\nHost: a\r\n", Completeness::incomplete},
      {"a whole GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Completeness::complete},
      {"a GET and the next one's start", "GET / HTTP/1.1\r\n\r\nGET /x", Completeness::complete},
      {"a POST waiting for its body", "POST /l HTTP/1.1\r\nContent-Length: 4\r\n\r\n{}",
       Completeness::incomplete},
      {"a whole POST", "POST /l HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}", Completeness::complete},
      {"a POST over the limit, up to it",
       "POST /l HTTP/1.1\r\nContent-Length: 99\r\n\r\n" + std::string(10, 'a'),
       Completeness::complete},
      {"a POST over the limit, short of it",
       "POST /l HTTP/1.1\r\nContent-Length: 99\r\n\r\n" + std::string(9, 'a'),
       Completeness::incomplete},
      {"a GET with a body over the limit", "GET / HTTP/1.1\r\nContent-Length: 99\r\n\r\n",
       Completeness::bad},
      {"a head over the limit, unfinished", "GET /" + big, Completeness::bad},
      {"a head over the limit, finished", "GET /" + big + " HTTP/1.1\r\n\r\n", Completeness::bad},
      {"a chunked body", "POST /l HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       Completeness::bad},
      {"a length that is no number", "POST /l HTTP/1.1\r\nContent-Length: 2x\r\n\r\n{}",
       Completeness::bad},
      {"a negative length", "POST /l HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Completeness::bad},
      {"two lengths that differ",
       "POST /l HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", Completeness::bad},
      {"the same length twice",
       "POST /l HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       Completeness::complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The head limit goes before the body limit; both are sizes, so swapping them would still
    // compile.
    EXPECT_EQ(requestComplete(c.bytes, kHead, kBody), c.want);
  }
}

}  // namespace
}  // namespace vel::serve
