#include "serve/http1.h"

#include <cstring>
#include <vector>

#include "core/text.h"

namespace vel::serve {
namespace {

constexpr std::string_view kEnd = "\r\n\r\n";

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Visible characters of a request target: no spaces, controls or bytes above ASCII
// (a browser sends those escaped).
bool isTargetChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f;
}

// A field value may hold tabs and visible bytes, but no other controls: a bare CR
// or a NUL there is how one request is smuggled inside another.
bool isFieldValue(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<size_t> lengthValue(std::string_view v) {
  if (v.empty() || v.size() > 18) return std::nullopt;
  size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with its %XX escapes decoded; a broken escape, or one that decodes to a
// NUL, refuses the request rather than leave the handler to guess.
std::optional<std::string> decodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Whether a Connection header's comma-separated options name `option`.
bool names(std::string_view value, std::string_view option) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view one = trimSpace(value.substr(0, comma));
    if (core::toLower(one) == option) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

Error bad(std::string_view why) {
  return err(std::string(why));
}

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

}  // namespace

std::optional<size_t> headEnd(std::string_view buffer) {
  size_t at = buffer.find(kEnd);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kEnd.size();
}

Result<RequestHead> parseHead(std::string_view buffer) {
  RequestHead head;
  auto end = headEnd(buffer);
  if (!end) return fail(bad("no end of head"));
  head.head_size = *end;
  std::string_view text = buffer.substr(0, *end - kEnd.size());

  // 1. The request line: METHOD SP target SP HTTP/1.x
  size_t lineEnd = text.find("\r\n");
  std::string_view line = text.substr(0, lineEnd);
  std::string_view rest =
      lineEnd == std::string_view::npos ? std::string_view() : text.substr(lineEnd + 2);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail(bad("malformed request line"));
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return fail(bad("malformed method"));
  if (version == "HTTP/1.1") {
    head.minor = 1;
  } else if (version == "HTTP/1.0") {
    head.minor = 0;
  } else {
    return fail(bad("unsupported version"));
  }
  if (target.empty()) return fail(bad("empty target"));
  for (char c : target) {
    if (!isTargetChar(c)) return fail(bad("malformed target"));
  }
  head.method = std::string(method);
  if (target == "*") {
    if (method != "OPTIONS") return fail(bad("malformed target"));
    head.path.assign(1, '*');  // (not = "*": g++ 12 warns wrongly of an overlap)
  } else {
    // Origin form only: this server is nobody's proxy.
    if (target.front() != '/') return fail(bad("malformed target"));
    size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (size_t hash = rawPath.find('#'); hash != std::string_view::npos) {
      return fail(bad("malformed target"));
    }
    auto path = decodePath(rawPath);
    if (!path) return fail(bad("malformed escape in path"));
    head.path = std::move(*path);
    if (q != std::string_view::npos) head.raw_query = std::string(target.substr(q + 1));
  }

  // 2. The header fields, one per line; folded lines are obsolete and refused.
  bool haveLength = false;
  bool keepAlive = false, close = false;
  while (!rest.empty()) {
    size_t next = rest.find("\r\n");
    std::string_view field = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
    if (field.empty()) return fail(bad("empty header line"));
    if (field.front() == ' ' || field.front() == '\t') return fail(bad("folded header"));
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return fail(bad("header without a colon"));
    std::string_view name = field.substr(0, colon);
    std::string_view value = trimSpace(field.substr(colon + 1));
    if (!isToken(name)) return fail(bad("malformed header name"));
    if (!isFieldValue(value)) return fail(bad("malformed header value"));
    std::string lower = core::toLower(name);
    // A body whose end only a chunked reading finds is not taken: browsers send the
    // page's calls with a length.
    if (lower == "transfer-encoding") return fail(bad("transfer coding"));
    if (lower == "content-length") {
      auto n = lengthValue(value);
      if (!n || (haveLength && *n != head.content_length)) return fail(bad("malformed length"));
      head.content_length = *n;
      haveLength = true;
    } else if (lower == "connection") {
      close = close || names(value, "close");
      keepAlive = keepAlive || names(value, "keep-alive");
    }
    head.headers.add(std::string(name), std::string(value));
  }
  head.close = close || (head.minor == 0 && !keepAlive);
  return head;
}

std::string writeResponse(const app::HttpResponse& response, bool head, bool close) {
  int status = response.status;
  // These never carry a body, whatever the handler put there.
  bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  bool withBody = !bodiless && !head;
  std::vector<std::string_view> parts;
  std::string statusLine =
      core::format("HTTP/1.1 %d %s\r\n", static_cast<int64_t>(status), reasonOf(status));
  parts.push_back(statusLine);
  for (const auto& [name, value] : response.headers.all()) {
    // The framing is this writer's alone, and nothing may break a line.
    if (!isToken(name) || !isFieldValue(value)) continue;
    std::string lower = core::toLower(name);
    if (lower == "content-length" || lower == "connection") continue;
    parts.insert(parts.end(), {name, ": ", value, "\r\n"});
  }
  std::string length =
      core::format("Content-Length: %d\r\n", static_cast<int64_t>(response.body.size()));
  if (withBody) parts.push_back(length);
  if (close) parts.push_back("Connection: close\r\n");
  parts.push_back("\r\n");
  if (withBody) parts.push_back(response.body);

  size_t size = 0;
  for (auto p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (auto p : parts) out.append(p.data(), p.size());
  return out;
}

}  // namespace vel::serve
