// Serve mode's HTTP/1.1 reading: the head of a request off the socket (request line,
// headers, length, keep-alive), and the answer written back.

#include "check.h"
#include "serve/http1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vel::fuzz::text(data, size);
  auto end = vel::serve::headEnd(in);
  if (!end) return 0;
  FUZZ_CHECK(*end <= in.size() && in.substr(0, *end).ends_with("\r\n\r\n"), in);
  auto head = vel::serve::parseHead(in);
  if (!head) return 0;
  FUZZ_CHECK(head->head_size == *end, in);
  FUZZ_CHECK(!head->method.empty(), in);
  for (char c : head->method) FUZZ_CHECK(c > ' ' && c < 0x7f, head->method);
  FUZZ_CHECK(head->path.starts_with("/") || head->path == "*", head->path);
  FUZZ_CHECK(head->raw_query.find_first_of(" \r\n") == std::string::npos, head->raw_query);
  FUZZ_CHECK(head->minor == 0 || head->minor == 1, in);
  for (const auto& [name, value] : head->headers.all()) {
    FUZZ_CHECK(!name.empty() && name.find_first_of(": \t\r\n") == std::string::npos, name);
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos, value);
  }
  // The same head with more bytes behind it reads the same.
  std::string more(in);
  more += "GET / HTTP/1.1\r\n\r\n";
  auto again = vel::serve::parseHead(more);
  FUZZ_CHECK(again && again->method == head->method && again->path == head->path &&
                 again->content_length == head->content_length && again->close == head->close,
             in);

  // An answer with the request's own words as its header value and body is written
  // with its length, and nothing of it splits the header lines.
  vel::app::HttpResponse r;
  r.status = 200;
  r.headers.add("X-Echo", head->path);
  r.body = head->raw_query;
  std::string out = vel::serve::writeResponse(r, head->method == "HEAD", head->close);
  FUZZ_CHECK(out.starts_with("HTTP/1.1 200 "), out);
  size_t blank = out.find("\r\n\r\n");
  FUZZ_CHECK(blank != std::string::npos, out);
  if (head->method != "HEAD") FUZZ_CHECK(out.substr(blank + 4) == r.body, out);
  return 0;
}
