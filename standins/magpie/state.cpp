/*
 * Loads and saves state.json and reads settings.json, which is never written here. Readers call
 * loadState without a lock, since each save replaces the file whole. Writers go through
 * updateState, which holds a StateLock across load, change and save so that no update is lost.
 */
#include "standins/magpie/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace vel::standins::magpie {

namespace {

constexpr size_t kStateLimit = 16 << 20;
constexpr size_t kSettingsLimit = 4 << 20;

std::string withoutBom(std::string text) {
  if (core::startsWith(text, "\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

// settings.json as an object; nullopt when it is missing.
Result<std::optional<json::Value>> readSettings(const Paths& paths) {
  auto text = core::readFileLimited(paths.settings, kSettingsLimit);
  if (!text) {
    if (core::notExist(text.error())) return std::optional<json::Value>();
    return fail(text.error());
  }
  std::string body = withoutBom(std::move(*text));
  // A blank file counts as an empty object, whereas a missing one gives nullopt.
  if (core::trim(body).empty()) return std::optional<json::Value>(json::Value::object());
  auto v = json::parse(body);
  if (!v || !v->is_object()) return fail(err("settings.json is not a JSON object"));
  return std::optional<json::Value>(std::move(*v));
}

}  // namespace

Provider* State::provider(std::string_view id) {
  for (auto& p : providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

Group* State::group(std::string_view id) {
  for (auto& g : groups) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

Result<State> loadState(const Paths& paths) {
  State state;
  auto text = core::readFileLimited(paths.state, kStateLimit);
  if (!text) {
    // Only a missing file means an empty state. Other read errors are passed on, so an update
    // cannot overwrite a state it failed to read.
    if (core::notExist(text.error())) return state;
    return fail(text.error());
  }
  if (Error e = json::decodeText(*text, state, json::Unknown::ignore)) {
    return fail(wrap("state.json is damaged: %w", e));
  }
  return state;
}

// The folder and file are for the owner only, because the state holds provider keys.
Error saveState(const Paths& paths, const State& state) {
  TRY(core::makeDirs(paths.config_dir, 0700));
  return core::writeFileAtomic(paths.state, json::toValue(state).dump(2) + "\n", 0600, ".state-");
}

Result<StateLock> StateLock::take(const Paths& paths) {
  TRY(core::makeDirs(paths.config_dir, 0700));
  // The lock has its own file because state.json is replaced on save, and a lock on the old file
  // would not cover the new one.
  int fd = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(core::sysError("open", paths.lock, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close may change errno.
    int code = errno;
    ::close(fd);
    return fail(core::sysError("lock", paths.lock, code));
  }
  return StateLock(fd);
}

// Closing the descriptor releases the lock. A moved-from object holds -1 and closes nothing.
StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

int gatewayPort(const Paths& paths) {
  auto settings = readSettings(paths);
  if (!settings || !*settings) return kDefaultPort;
  const json::Value& s = **settings;
  auto it = s.find("port");
  if (it == s.end() || !it->is_number()) return kDefaultPort;
  double port = it->get<double>();
  // Written as a negated range so that NaN also gives the default. A fraction is cut off: 8080.7
  // becomes 8080.
  if (!(port > 0 && port < 65536)) return kDefaultPort;
  return static_cast<int>(std::trunc(port));
}

// Unlike gatewayPort, this reports unreadable settings. An empty result means that no model is
// set.
Result<std::string> imageModel(const Paths& paths) {
  auto settings = TRY(readSettings(paths));
  if (!settings) return std::string();
  auto it = settings->find("imageGen");
  if (it == settings->end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(err("imageGen in settings.json is not a string"));
  return core::trim(it->get<std::string>());
}

}  // namespace vel::standins::magpie
