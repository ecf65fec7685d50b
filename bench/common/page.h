#pragma once
// The way a browser gets into the program in serve mode: the launch line on stdout, the
// page and /bootstrap.js, then the one-time launch token of the URL's fragment traded
// for the page's session with POST /launch.

#include <chrono>
#include <string>

#include "child.h"

namespace bench {

struct PageSession {
  int port = 0;
  std::string session;  // the per-run secret from POST /launch
  std::chrono::steady_clock::time_point printed, bootstrap_at, traded_at;
};

// Reads the launch line of `program` and signs the page in; dies on anything unexpected.
// With `indexPage`, the index page is fetched too, before /bootstrap.js, as a browser
// does.
PageSession openPage(Child& program, bool indexPage, int receiveLimitSeconds = 10);

}  // namespace bench
