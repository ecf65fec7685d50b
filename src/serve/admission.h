#pragma once
// Serve mode's own admission, ahead of the bridge's checks. A loopback port is open to
// every local program and to every page any local server shows, so serve mode takes
// only requests that a page of its own origin (or the user typing its address) makes.

#include <optional>

#include "app/bridge.h"

namespace vel::serve {

// The answer refusing `request`, or nothing when serve mode takes it. `port` is the
// port the server listens on.
std::optional<app::HttpResponse> refusal(const app::HttpRequest& request, int port);

}  // namespace vel::serve
