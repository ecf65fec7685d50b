#pragma once
// The local bridge: the one door between the pages and the program. A plain
// function object from a request record to a response record; the transports
// (the window's URI scheme, serve mode's loopback HTTP server) only move bytes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/embed.h"

namespace vel::app {

class Service;

// Bodies above this size are refused; transports read at most kMaxBody + 1 bytes.
inline constexpr size_t kMaxBody = 32768;

// Header names compare without regard to case; the first value of a name counts.
class Headers {
 public:
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);  // replaces every value of the name
  // The first value, or empty.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct HttpRequest {
  std::string method;     // "GET", "POST", ...
  std::string path;       // decoded URL path, starting with "/"
  std::string raw_query;  // without the "?"
  Headers headers;        // "Host" carries the authority the request was made to
  std::string body;       // the first kMaxBody + 1 bytes at most
  bool body_cut = false;  // the transport stopped reading: the body is larger
  Context ctx;            // ends when the transport gives up on the request
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;  // empty for HEAD
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual HttpResponse serve(const HttpRequest& request) const = 0;
};

// Host names the bridge accepts besides the loopback ones: the window's scheme host.
inline constexpr std::string_view kShellHost = "app";

// Sets the headers every answer of the bridge carries: no caching, no type sniffing,
// no referrer, same-origin resources only, and the pages' content security policy.
void securityHeaders(Headers& h);

}  // namespace vel::app
