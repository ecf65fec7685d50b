// Serves the page's requests for the custom scheme by turning each into a bridge request and its
// answer into a WebKit response. A request enters through the registered callback, is translated,
// has its body read up to a cap, and goes to the dispatcher, whose callback finishes it. Every
// path finishes the request once, with a response or an error. The shared state is the dispatcher
// pointer, checked on arrival and again after the body is read.
#define G_LOG_DOMAIN "velloran-shell"
#include "shell/scheme.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include "shell/body.h"
#include "shell/dispatch.h"
#include "shell/exchange.h"
#include "shell/shell.h"

namespace vel::shell {

namespace {

void finishError(WebKitURISchemeRequest* request, GQuark domain, int code,
                 const std::string& text) {
  GError* error = g_error_new_literal(domain, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finishResponse(WebKitURISchemeRequest* request, const app::HttpResponse& answer) {
  // The bytes are copied, so WebKit can go on reading the stream after `answer` is gone.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  g_object_unref(stream);
  // The reason phrase comes from the status number: 404 gives "Not Found".
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        soup_status_get_phrase(static_cast<guint>(answer.status)));
  // Without a declared type WebKit sniffs, within what the answer's nosniff allows.
  if (std::string type = responseContentType(answer); !type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers.all()) {
    // Appending keeps repeated names as separate headers, where replacing would leave only the
    // last.
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

HeaderList headersOf(WebKitURISchemeRequest* request) {
  HeaderList list;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
          static_cast<HeaderList*>(data)->emplace_back(name, value);
        },
        &list);
  }
  return list;
}

}  // namespace

// The context's share of the scheme is a heap-allocated shared_ptr passed as callback data; WebKit
// deletes it through the destroy function, and the caller gets a second share.
std::shared_ptr<Scheme> Scheme::install(WebKitWebContext* context, Dispatcher& dispatcher) {
  auto scheme = std::make_shared<Scheme>(dispatcher);
  std::string name(kScheme);
  webkit_web_context_register_uri_scheme(
      context, name.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) { Scheme::onRequest(request, data); },
      new std::shared_ptr<Scheme>(scheme),
      [](gpointer data) { delete static_cast<std::shared_ptr<Scheme>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  return scheme;
}

void Scheme::onRequest(WebKitURISchemeRequest* request, void* data) {
  (*static_cast<std::shared_ptr<Scheme>*>(data))->accept(request);
}

void Scheme::accept(WebKitURISchemeRequest* request) {
  if (!dispatcher_) {
    finishError(request, G_IO_ERROR, G_IO_ERROR_CLOSED, "the window is closing");
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A missing method is passed as empty, which the translation treats as GET.
  auto translated = bridgeRequest(method ? method : "", webkit_uri_scheme_request_get_uri(request),
                                  headersOf(request));
  if (!translated) {
    // A request that cannot be translated gets a real HTTP answer, so the page sees status 400
    // rather than a failed load.
    finishResponse(request, plainResponse(400, "bad request"));
    return;
  }
  // The request may be dropped by the page (navigation, closing) while the bridge
  // works; our reference keeps it valid until it is finished.
  g_object_ref(request);
  // Held by the body callback, so the scheme outlives a pending read even if the context lets go
  // of it.
  auto self = shared_from_this();
  // Each way out of this callback must release the reference taken above exactly once; on the last
  // path the dispatcher's callback does it.
  auto deliver = [self, request, call = std::move(*translated)](Result<Body> body) mutable {
    if (!body) {
      finishError(request, G_IO_ERROR, G_IO_ERROR_FAILED, body.error().message());
      g_object_unref(request);
      return;
    }
    // detach() may have run while the body was being read, so the check made on arrival no longer
    // holds.
    if (!self->dispatcher_) {
      finishError(request, G_IO_ERROR, G_IO_ERROR_CLOSED, "the window is closing");
      g_object_unref(request);
      return;
    }
    call.body = std::move(body->bytes);
    call.body_cut = body->cut;
    // The answer needs only the request, not the scheme, so it can still be delivered after
    // detach().
    self->dispatcher_->dispatch(std::move(call), [request](app::HttpResponse answer) {
      finishResponse(request, answer);
      g_object_unref(request);
    });
  };
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);  // ours to unref
  if (!stream) {
    // Without a body the same path runs at once with an empty one.
    deliver(Body{});
    return;
  }
  // The cap is one byte above kMaxBody, so a body of exactly the limit can be told from a longer
  // one.
  readCapped(stream, app::kMaxBody + 1, std::move(deliver));
  g_object_unref(stream);
}

}  // namespace vel::shell
