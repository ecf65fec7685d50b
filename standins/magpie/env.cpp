/*
 * Turns the process environment into the file locations and test knobs that the commands receive
 * as plain values. Lookups go through getEnv, which keeps an unset variable apart from an empty
 * one; callers merge the two with value_or where the difference does not matter. Finding the paths
 * can fail, whereas the knobs fall back to defaults on unset or malformed input. Nothing is
 * cached, so each call reads the environment again.
 */
#include "standins/magpie/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/files.h"
#include "core/text.h"
#include "standins/common/stamp.h"

namespace vel::standins::magpie {

namespace {

// Unset, malformed and negative values all give 0, meaning no delay. Larger ones are capped at one
// day, 86,400,000 ms, which fits an int, so the cast cannot overflow.
int millisKnob(const char* name) {
  auto v = getEnv(name);
  auto ms = v ? core::parseInt64(core::trim(*v)) : std::nullopt;
  if (!ms || *ms < 0) return 0;
  return static_cast<int>(std::min<int64_t>(*ms, 24 * 3600 * 1000));
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    // Trailing blanks leave start at the end of the text, and this test keeps them from adding an
    // empty word.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// The version the stand-in site stamped on this copy of the program, if any.
std::optional<std::string> ownStamp() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end > 0) {
    // Only the last kStampTail bytes are read; a program shorter than that is read from offset 0.
    off_t from = std::max<off_t>(0, end - static_cast<off_t>(kStampTail));
    std::string tail(static_cast<size_t>(end - from), '\0');
    ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
    // A short read counts as no stamp, since part of the tail would be zero filler.
    if (n == static_cast<ssize_t>(tail.size())) found = stampedVersion(tail);
  }
  ::close(fd);
  return found;
}

}  // namespace

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<Paths> findPaths() {
  Paths p;
  p.home = getEnv("HOME").value_or("");
  if (p.home.empty()) p.home = getEnv("USERPROFILE").value_or("");
  std::string xdg = getEnv("XDG_CONFIG_HOME").value_or("");
  // A relative XDG_CONFIG_HOME is ignored, not an error, and the home folder is tried next.
  if (core::isAbsPath(xdg)) {
    p.config_home = core::cleanPath(xdg);
  } else if (core::isAbsPath(p.home)) {
    p.config_home = core::joinPath(p.home, ".config");
  } else {
    return fail(err("cannot find the configuration folder: set HOME or XDG_CONFIG_HOME"));
  }
  p.config_dir = core::joinPath(p.config_home, "magpie");
  p.settings = core::joinPath(p.config_dir, "settings.json");
  p.state = core::joinPath(p.config_dir, "state.json");
  p.lock = core::joinPath(p.config_dir, ".state.lock");
  return p;
}

Knobs Knobs::fromEnvironment() {
  Knobs k;
  k.delay_ms = millisKnob("VELLOR_STANDIN_MAGPIE_DELAY_MS");
  k.fail = words(getEnv("VELLOR_STANDIN_MAGPIE_FAIL").value_or(""));
  k.fail_message = getEnv("VELLOR_STANDIN_MAGPIE_FAIL_MESSAGE").value_or("");
  k.last_line = getEnv("VELLOR_STANDIN_MAGPIE_LAST_LINE");
  // The knob wins over the stamp, and the stamp over the built-in kVersion. A blank knob counts as
  // unset.
  if (auto v = getEnv("VELLOR_STANDIN_MAGPIE_VERSION"); v && !core::trim(*v).empty()) {
    k.version = core::trim(*v);
  } else if (auto stamped = ownStamp()) {
    k.version = *stamped;
  }
  k.models_delay_ms = millisKnob("VELLOR_STANDIN_MAGPIE_MODELS_DELAY_MS");
  if (auto v = getEnv("VELLOR_STANDIN_MAGPIE_SERVE_EXIT"); v && !v->empty()) k.serve_exit = v;
  // Kept optional, so a variable set to nothing stays distinct from one that is not set.
  k.agents = getEnv("VELLOR_STANDIN_MAGPIE_AGENTS");
  k.subscriptions = getEnv("VELLOR_STANDIN_MAGPIE_SUBSCRIPTIONS").value_or("");
  for (const auto& id :
       core::split(getEnv("VELLOR_STANDIN_MAGPIE_REFUSE_AGENTS").value_or(""), ',')) {
    if (!core::trim(id).empty()) k.refuse_agents.push_back(core::trim(id));
  }
  k.image_file = getEnv("VELLOR_STANDIN_MAGPIE_IMAGE_FILE").value_or("");
  return k;
}

// A prefix match: failing words "group add" match the arguments "group add x" but not "group". An
// empty list must match nothing, or every command would fail by default.
bool Knobs::failsOn(const std::vector<std::string>& args) const {
  if (fail.empty() || args.size() < fail.size()) return false;
  for (size_t i = 0; i < fail.size(); ++i) {
    if (args[i] != fail[i]) return false;
  }
  return true;
}

std::string Knobs::failure() const {
  if (!fail_message.empty()) return fail_message;
  return "simulated failure of " + core::join(fail, " ");
}

int64_t nowMillis() {
  using namespace std::chrono;
  // Wall-clock time, which can jump when the system clock is set, so it does not suit measuring
  // intervals.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vel::standins::magpie
