#pragma once
// The velloran:// scheme on a web context: each request's method, headers and capped
// body go to the dispatcher, and its answer comes back as a full HTTP response.
// Main thread only.

#include <memory>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace vel::shell {

class Dispatcher;

class Scheme : public std::enable_shared_from_this<Scheme> {
 public:
  // Registers the scheme on `context` as secure and CORS-enabled. The context keeps
  // the scheme alive; call detach() before the dispatcher goes.
  static std::shared_ptr<Scheme> install(WebKitWebContext* context, Dispatcher& dispatcher);

  // From now on new requests fail at once; those already with the dispatcher are
  // answered by it.
  void detach() { dispatcher_ = nullptr; }

  explicit Scheme(Dispatcher& dispatcher) : dispatcher_(&dispatcher) {}

 private:
  static void onRequest(WebKitURISchemeRequest* request, void* data);
  void accept(WebKitURISchemeRequest* request);

  Dispatcher* dispatcher_;  // null once detached
};

}  // namespace vel::shell
