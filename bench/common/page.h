#pragma once
// The way a browser gets into the program in serve mode: the launch line on stdout, the
// one-time launch token traded for the cookie, then /bootstrap.js for the page's session.

#include <chrono>
#include <string>

#include "child.h"

namespace bench {

struct PageSession {
  int port = 0;
  std::string cookie;   // "vellor_launch=..."
  std::string session;  // the per-run secret from /bootstrap.js
  std::chrono::steady_clock::time_point printed, cookie_at, bootstrap_at;
};

// Reads the launch line of `program` and signs the page in; dies on anything unexpected.
// With `indexPage`, the index page is fetched too, between the cookie and /bootstrap.js
// where a browser fetches it.
PageSession openPage(Child& program, bool indexPage, int receiveLimitSeconds = 10);

}  // namespace bench
