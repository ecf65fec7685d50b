#pragma once
// URLs as Go's net/url reads them: scheme, user information, host (with port),
// path, raw query and fragment; plus query parsing and form encoding.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vel::core {

struct Url {
  std::string scheme;  // lower-cased
  std::string opaque;  // "mailto:x" style URLs
  bool has_user = false;
  std::string user;  // decoded user information ("name" or "name:password")
  std::string host;  // host with port, as written ("[::1]:8080")
  std::string path;  // decoded path
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;
  bool has_fragment = false;

  // Host without port and without IPv6 brackets.
  std::string hostname() const;
  std::string port() const;
  // Written back out.
  std::string toString() const;
};

Result<Url> parseUrl(std::string_view raw);

// Query values in the order they came, per key (Go's url.Values).
using QueryValues = std::map<std::string, std::vector<std::string>>;
QueryValues parseQuery(std::string_view rawQuery);
// The first value of `key`, or empty.
std::string firstValue(const QueryValues& q, std::string_view key);
// Form encoding with keys in alphabetical order: "a=1&b=x+y".
std::string encodeQuery(const QueryValues& q);

std::string queryEscape(std::string_view s);  // form encoding: space as "+"
std::string pathEscape(std::string_view s);   // path segment: space as "%20"
Result<std::string> queryUnescape(std::string_view s);

// Splits "host:port" (with brackets for IPv6) as Go's net.SplitHostPort does.
struct HostPort {
  std::string host;  // without IPv6 brackets
  std::string port;  // may be empty ("host:")
};
[[nodiscard]] std::optional<HostPort> splitHostPort(std::string_view hostport);

}  // namespace vel::core
