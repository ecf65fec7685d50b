#include "magpie/webkit.h"

#include <glob.h>
#include <unistd.h>

#include "core/text.h"

namespace vel::magpie {

namespace {

using namespace std::chrono_literals;

constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";
constexpr auto kLdconfigLimit = 10s;
// The whole cache listing, so that the library line is never in the dropped middle.
constexpr size_t kLdconfigOutput = 32u << 20;

// True when the program started, whatever its exit status: a start failure (not on
// PATH, not executable) is the only case where the next ldconfig is asked.
bool ran(const Error& e) {
  return !e || e.as<core::ExitError>() || e.as<core::TimeLimitError>();
}

bool anyMatch(const std::string& pattern) {
  glob_t g{};
  bool found = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

}  // namespace

bool hasWebKit(core::ProcessRunner& runner, const std::vector<std::string>& env,
               const std::string& root) {
  for (const char* program : {"ldconfig", "/sbin/ldconfig", "/usr/sbin/ldconfig"}) {
    core::Command cmd;
    cmd.program = program;
    cmd.args = {"-p"};
    cmd.env = env;
    cmd.limit = kLdconfigLimit;
    cmd.output_limit = kLdconfigOutput;
    auto out = runner.run(Context(), cmd);
    if (ran(out.error)) return out.value.output.find(kLibrary) != std::string::npos;
  }
  for (const char* dir : {"/usr/lib/*/", "/usr/lib64/", "/usr/lib/"}) {
    if (anyMatch(root + dir + kLibrary)) return true;
  }
  return false;
}

}  // namespace vel::magpie
