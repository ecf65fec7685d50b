// velloran-standin-site: the stand-in relay site as a program, for browser tests and
// manual runs. Prints "listening on http://127.0.0.1:PORT" first, serves until SIGINT
// or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/text.h"
#include "standins/site/server.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: velloran-standin-site --port N [--scenario FILE] [--control] "
               "[--magpie-program FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vel::standins::site::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      auto port = vel::core::parseInt64(argv[++i]);
      if (!port || *port < 0 || *port > 65535) return usage();
      options.port = int(*port);
    } else if (arg == "--scenario" && i + 1 < argc) {
      options.scenario = argv[++i];
      if (options.scenario.empty() || vel::core::trim(options.scenario)[0] == '{') return usage();
    } else if (arg == "--control") {
      options.control = true;
    } else if (arg == "--magpie-program" && i + 1 < argc) {
      options.magpie_program = argv[++i];
    } else {
      return usage();
    }
  }

  // Block the stop signals before any thread starts, then wait for them here. A shell
  // starting us with "&" leaves SIGINT ignored, and an ignored signal never reaches
  // sigwait, so take the defaults back first.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vel::standins::site::Server server;
  auto port = server.Start(options);
  if (!port) {
    std::fprintf(stderr, "velloran-standin-site: %s\n", port.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.baseUrl().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}
