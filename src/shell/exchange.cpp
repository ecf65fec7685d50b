/*
 * Converts between a web view's request parts and the bridge's HTTP types. bridgeRequest() builds
 * the request a handler serves, and responseContentType() settles the type of what comes back.
 * plainResponse() makes short text answers, which HandlerSlot also uses while it holds no handler.
 * The slot's mutex guards only the handler pointer, not the calls made through it.
 */
#include "shell/exchange.h"

#include <gio/gio.h>

#include <algorithm>

#include "core/text.h"

namespace vel::shell {

namespace {

// How much of a body the type guess looks at; magic numbers sit at the start.
constexpr size_t kSniffBytes = 512;

// GUri gives an IPv6 host without its brackets, so a colon in the host means they must be put
// back: host "::1" with port 8080 becomes "[::1]:8080". The port is -1 when the URI names none,
// and is then left out.
std::string authorityOf(GUri* uri) {
  const char* host = g_uri_get_host(uri);
  std::string authority = host ? host : "";
  if (authority.find(':') != std::string::npos) authority = "[" + authority + "]";
  if (int port = g_uri_get_port(uri); port >= 0) authority += ":" + std::to_string(port);
  return authority;
}

}  // namespace

Result<app::HttpRequest> bridgeRequest(std::string_view method, std::string_view uri,
                                       const HeaderList& headers) {
  std::string text(uri);
  GError* error = nullptr;
  // The path is decoded as the bridge expects; the query stays as sent.
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED_QUERY, &error);
  if (!parsed) {
    Error e = errorf("bad request URI %q: %s", text, error->message);
    g_error_free(error);
    return fail(e);
  }
  app::HttpRequest request;
  request.method = method.empty() ? "GET" : std::string(method);
  const char* path = g_uri_get_path(parsed);
  request.path = (path && *path) ? path : "/";
  if (const char* query = g_uri_get_query(parsed)) request.raw_query = query;
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  // Comes after the copied headers, so that the URI decides Host whatever the list held.
  request.headers.set("Host", authorityOf(parsed));
  g_uri_unref(parsed);
  return request;
}

// A declared type wins over a guess. An empty result means no type is known: the body is empty, or
// the guess was uncertain or merely generic.
std::string responseContentType(const app::HttpResponse& response) {
  if (std::string declared = response.headers.get("Content-Type"); !declared.empty()) {
    return declared;
  }
  if (response.body.empty()) return {};
  gboolean uncertain = FALSE;
  gchar* guessed =
      g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(response.body.data()),
                           std::min(response.body.size(), kSniffBytes), &uncertain);
  std::string mime;
  if (guessed && !uncertain) {
    if (gchar* m = g_content_type_get_mime_type(guessed)) {
      mime = m;
      g_free(m);
    }
  }
  g_free(guessed);
  // "Unknown binary" tells the web view nothing it could not find out itself.
  if (mime == "application/octet-stream") mime.clear();
  return mime;
}

app::HttpResponse plainResponse(int status, std::string_view text) {
  app::HttpResponse response;
  response.status = status;
  app::securityHeaders(response.headers);
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::string(text) + "\n";
  return response;
}

void HandlerSlot::set(std::shared_ptr<const app::Handler> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

app::HttpResponse HandlerSlot::serve(const app::HttpRequest& request) const {
  // The copy keeps the handler alive for this call even if set() replaces it meanwhile. Serving
  // outside the lock lets calls overlap and keeps set() from waiting on a slow one.
  std::shared_ptr<const app::Handler> handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (!handler) return plainResponse(404, "404 page not found");
  return handler->serve(request);
}

}  // namespace vel::shell
