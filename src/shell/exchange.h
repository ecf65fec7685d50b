#pragma once
// Between the web view's scheme requests and the bridge's records. Kept free of
// WebKit so the translation can be tested on its own.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge.h"
#include "core/result.h"

namespace vel::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The bridge's request for a scheme request: the method (GET when none is given), the
// decoded path, the raw query, and the request's headers with Host replaced by the
// URI's authority, so the bridge's host check sees where the page really asked.
// Body and context are the caller's.
Result<app::HttpRequest> bridgeRequest(std::string_view method, std::string_view uri,
                                       const HeaderList& headers);

// The MIME type to declare: the bridge's Content-Type when it gave one; otherwise a
// type recognised from the body's first bytes (the guide's WebP pictures come without
// one, and every answer says nosniff); empty when nothing was recognised.
std::string responseContentType(const app::HttpResponse& response);

// A plain-text answer of the transport's own (before the bridge exists, or when the
// handler could not run).
app::HttpResponse plainResponse(int status, std::string_view text);

// The replaceable handler slot. Empty, it answers 404 like the bridge's own not-found.
class HandlerSlot : public app::Handler {
 public:
  void set(std::shared_ptr<const app::Handler> handler);
  app::HttpResponse serve(const app::HttpRequest& request) const override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const app::Handler> handler_;  // guarded by mu_
};

}  // namespace vel::shell
