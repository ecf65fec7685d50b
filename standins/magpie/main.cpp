// velloran-standin-magpie: a working substitute for the outside gateway program,
// answering its command line, settings.json and loopback gateway so the desktop
// program can be tested against a real process.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "standins/magpie/commands.h"
#include "standins/magpie/gateway.h"
#include "standins/magpie/hold.h"

namespace {

using vel::standins::magpie::Invocation;

// Output and failure share one stream order: what the caller shows is the last line
// of everything printed, so stdout is flushed before stderr is written.
void print(FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', to);
  std::fflush(to);
}

int finish(const Invocation& inv, int status) {
  if (inv.knobs.last_line) print(stdout, *inv.knobs.last_line);
  return status;
}

constexpr char kUsage[] =
    "usage: magpie <command>\n"
    "  version | serve | tray | gui [page]\n"
    "  import -y <magpie://import?...> | provider [ls | set <id> k=v... | rm <id>]\n"
    "  ls | <tool> <model>|default\n"
    "  group [<id> | add <id> k=v... | set <id> k=v... | rm <id>]\n"
    "  library [instructions [set <file> | agents <ids>] | mcp [add|agents|rm ...]]\n"
    "  claude-desktop [provider magpie | default]";

}  // namespace

int main(int argc, char** argv) {
  using namespace vel::standins::magpie;
  Invocation inv;
  inv.args.assign(argv + 1, argv + argc);
  inv.knobs = Knobs::fromEnvironment();
  if (inv.knobs.delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(inv.knobs.delay_ms));
  }
  if (inv.args.empty()) {
    print(stderr, kUsage);
    return 2;
  }
  if (inv.knobs.failsOn(inv.args)) {
    print(stderr, inv.knobs.failure());
    return finish(inv, 1);
  }
  holdIfAsked(inv.args);
  auto paths = findPaths();
  if (!paths) {
    print(stderr, paths.error().message());
    return finish(inv, 1);
  }
  inv.paths = *paths;

  const std::string& cmd = inv.args[0];
  if (cmd == "serve" || cmd == "tray") {
    if (inv.args.size() != 1) {
      print(stderr, "usage: magpie " + cmd);
      return 2;
    }
    return serveGateway(inv);
  }
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    print(stdout, kUsage);
    return finish(inv, 0);
  }
  auto out = runCommand(inv);
  if (!out) {
    print(stderr, out.error().message());
    return finish(inv, 1);
  }
  if (!out->empty()) print(stdout, *out);
  return finish(inv, 0);
}
