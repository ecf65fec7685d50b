#include "serve/admission.h"

#include "app/messages.h"
#include "core/text.h"
#include "core/url.h"

namespace vel::serve {
namespace {

const char kUnsupportedType[] = "unsupported media type";

app::HttpResponse plain(int status, std::string_view text) {
  app::HttpResponse res;
  app::securityHeaders(res.headers);
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text) + "\n";
  return res;
}

// Every value of a header, in the order they came.
std::vector<std::string> valuesOf(const app::Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  std::string wanted = core::toLower(name);
  for (const auto& [k, v] : headers.all()) {
    if (core::toLower(k) == wanted) out.push_back(v);
  }
  return out;
}

// The host name of the one Host header (port and IPv6 brackets removed), or nothing:
// a request naming two hosts is made to confuse whoever reads the other one.
std::optional<std::string> hostOf(const app::Headers& headers) {
  auto values = valuesOf(headers, "Host");
  if (values.size() != 1) return std::nullopt;
  auto split = core::splitHostPort(values[0]);
  return core::toLower(split ? split->host : values[0]);
}

// Serve mode answers loopback names only; the window's own host name belongs to the
// window, and no browser asks a loopback port for it but a rebinding one.
bool hostAllowed(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// An Origin, when sent, must be this server's own: scheme http, the host the request
// names, and this server's port.
bool originAllowed(const app::Headers& headers, const std::string& host, int port) {
  auto values = valuesOf(headers, "Origin");
  if (values.empty()) return true;
  if (values.size() > 1) return false;
  if (values[0].empty()) return true;
  auto u = core::parseUrl(values[0]);
  if (!u || u->scheme != "http" || u->has_user || !u->opaque.empty()) return false;
  if (!(u->path.empty() || u->path == "/") || !u->raw_query.empty() || u->has_fragment)
    return false;
  return core::toLower(u->hostname()) == host && u->port() == std::to_string(port);
}

// A browser marks its own requests: same-origin for the page's calls, none for an
// address the user typed. Same-site is any other port on this host, so another
// local server's page; cross-site is anything further. No header: not a browser.
bool fetchSiteAllowed(const app::Headers& headers) {
  auto values = valuesOf(headers, "Sec-Fetch-Site");
  if (values.empty()) return true;
  if (values.size() > 1) return false;
  return values[0] == "same-origin" || values[0] == "none";
}

// A body is taken as JSON only: a form or a "simple" cross-origin request cannot
// send that type without the browser asking first.
bool bodyTypeAllowed(const app::HttpRequest& request) {
  if (request.body.empty() && !request.body_cut) return true;
  auto values = valuesOf(request.headers, "Content-Type");
  if (values.size() != 1) return false;
  std::string type = values[0].substr(0, values[0].find(';'));
  return core::toLower(core::trim(type)) == "application/json";
}

}  // namespace

std::optional<app::HttpResponse> refusal(const app::HttpRequest& request, int port) {
  auto host = hostOf(request.headers);
  if (!host || !hostAllowed(*host)) return plain(403, app::msg::kHostRefused);
  if (!originAllowed(request.headers, *host, port)) return plain(403, app::msg::kOriginRefused);
  if (!fetchSiteAllowed(request.headers)) return plain(403, app::msg::kCrossSiteRefused);
  if (!bodyTypeAllowed(request)) return plain(415, kUnsupportedType);
  return std::nullopt;
}

}  // namespace vel::serve
