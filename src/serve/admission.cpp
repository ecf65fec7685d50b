#include "serve/admission.h"

#include "app/messages.h"
#include "core/text.h"

namespace vel::serve {
namespace {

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
  for (const auto& [k, v] : headers.all()) {
    if (core::toLower(k) == core::toLower(std::string(name))) out.push_back(v);
  }
  return out;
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

}  // namespace

std::optional<app::HttpResponse> refusal(const app::HttpRequest& request, int port) {
  (void)port;
  if (!fetchSiteAllowed(request.headers)) return plain(403, app::msg::kCrossSiteRefused);
  return std::nullopt;
}

}  // namespace vel::serve
