#pragma once
// Serve mode: the bridge handler on a loopback HTTP/1.1 server, for a normal browser
// and for browser tests.
//
// Every local program can connect to a loopback port, and every page of another
// local server is the same site as this one and shares its cookies (cookies and
// sites do not tell ports apart). So the page's per-run secret is handed over
// without either: the launch URL carries a one-time token in its fragment, which a
// browser never sends; the page trades it once, with POST /launch, for the secret
// and keeps that in the tab's sessionStorage (scoped by origin, port included).
// /bootstrap.js carries no secret here. Requests marked same-site are refused.
//
// Connections are read on one event-driven thread (serve/loop.h); a request reaches
// one of the workers only once it has arrived whole, so slow clients hold none.

#include <chrono>
#include <memory>
#include <string>

#include "app/bridge.h"
#include "core/result.h"

namespace vel::serve {

// The port tried first when none is asked for, so the page's origin (and with it
// the language it stored) stays the same from one run to the next.
inline constexpr int kDefaultPort = 47615;

struct Options {
  int port = 0;             // 0: kDefaultPort, or any free port when that one is taken
  bool port_given = false;  // the port was asked for explicitly: no fallback
  // From its first byte, a request (head and body) must arrive whole within this.
  std::chrono::milliseconds request_time{10000};
  // Connections one client address may hold (see serve/loop.h).
  size_t per_client = 128;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(std::shared_ptr<const app::Handler> handler,
                                               Options options);
  virtual ~Server() = default;

  virtual int port() const = 0;
  // http://127.0.0.1:PORT/#launch=TOKEN
  virtual std::string launchURL() const = 0;
  // Stops accepting, finishes the requests in flight; idempotent.
  virtual void Stop() = 0;
};

}  // namespace vel::serve
