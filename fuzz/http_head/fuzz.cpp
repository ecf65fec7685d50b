// Serve mode's reading of a request off the socket: whether the bytes so far hold
// one whole request (head and the body up to the bridge's limit), or can never be one.

#include "check.h"
#include "serve/loop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vel::serve::Completeness;
  std::string_view in = vel::fuzz::text(data, size);
  constexpr size_t kHead = 1024, kBody = 512;
  Completeness whole = vel::serve::requestComplete(in, kHead, kBody);
  if (whole == Completeness::complete) {
    // Its head ended within the limit, and more bytes behind it change nothing.
    size_t end = in.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos && end + 4 <= kHead, in);
    std::string more(in);
    more += "GET / HTTP/1.1\r\n\r\n";
    FUZZ_CHECK(vel::serve::requestComplete(more, kHead, kBody) == Completeness::complete, in);
  }
  // A request read in pieces is judged the same: no prefix of a whole request is bad,
  // and none of a bad one is complete.
  for (size_t cut : {size / 2, size > 0 ? size - 1 : 0}) {
    Completeness part = vel::serve::requestComplete(in.substr(0, cut), kHead, kBody);
    if (whole == Completeness::complete) FUZZ_CHECK(part != Completeness::bad, in);
    if (whole == Completeness::bad) FUZZ_CHECK(part != Completeness::complete, in);
  }
  return 0;
}
