#pragma once
// Serve mode's own reading and writing of HTTP/1.1 messages. The loop frames a
// request with `headEnd` and `parseHead` before any worker sees it; a worker answers
// it with `writeResponse`. Only what a browser and the test clients send is taken:
// origin-form targets, Content-Length bodies, CRLF line ends; anything else is a
// plain 400, decided before a handler runs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge.h"
#include "core/result.h"

namespace vel::serve {

// One request's head as it arrived.
struct RequestHead {
  std::string method;
  std::string path;       // percent-decoded, starting with "/" (or "*" for OPTIONS *)
  std::string raw_query;  // without the "?"
  app::Headers headers;   // names as sent
  int minor = 1;          // HTTP/1.<minor>
  size_t head_size = 0;   // bytes up to and including the blank line
  size_t content_length = 0;
  // After this request the connection ends: the client said so, or speaks HTTP/1.0
  // without asking to keep it.
  bool close = false;
};

// The offset just past the blank line that ends the head at the start of `buffer`,
// or nullopt while it has not arrived.
std::optional<size_t> headEnd(std::string_view buffer);

// Reads the head at the start of `buffer`, which holds it whole (`headEnd` found its
// end). The error says why the request is refused.
Result<RequestHead> parseHead(std::string_view buffer);

// The bytes of an answer: status line, the answer's headers, its length (left out
// where the status or a HEAD request carries no body) and, when `close`, a
// "Connection: close"; then the body unless the request was HEAD.
std::string writeResponse(const app::HttpResponse& response, bool head, bool close);

}  // namespace vel::serve
