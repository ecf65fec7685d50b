// Wiring Claude Desktop to the gateway: a gateway profile of our own in its
// configuration library, applied in place of whatever profile was applied before,
// which `claude-desktop default` puts back.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "standins/magpie/catalog.h"
#include "standins/magpie/commands.h"
#include "standins/magpie/state.h"

namespace vel::standins::magpie {

namespace {

constexpr char kProfileId[] = "magpie";
constexpr size_t kConfigLimit = 4 << 20;

struct Library {
  std::string dir;
  std::string meta;
  std::string profile;
};

Library libraryOf(const Paths& paths) {
  Library lib;
  lib.dir = core::joinPath(paths.config_home, "Claude-3p", "configLibrary");
  lib.meta = core::joinPath(lib.dir, "_meta.json");
  lib.profile = core::joinPath(lib.dir, std::string(kProfileId) + ".json");
  return lib;
}

// A JSON object from Claude Desktop's library; nullopt when the file is missing.
// Anything else that is not an object is left alone rather than overwritten.
Result<std::optional<json::Value>> readObject(const std::string& path) {
  // A file above 4 MiB (4 << 20 bytes) is not taken in whole. Only "does not exist" becomes
  // nullopt; other read errors go back to the caller, so an unreadable file is never mistaken for
  // a missing one.
  auto text = core::readFileLimited(path, kConfigLimit);
  if (!text) {
    if (core::notExist(text.error())) return std::optional<json::Value>();
    return fail(text.error());
  }
  if (core::startsWith(*text, "\xEF\xBB\xBF")) text->erase(0, 3);
  auto v = json::parse(*text);
  // An empty file fails here too, since empty text is not JSON, so it is not treated like a
  // missing one.
  if (!v || !v->is_object()) {
    return fail(
        err("Claude Desktop's " + core::baseName(path) + " is not a JSON object; left it alone"));
  }
  return std::optional<json::Value>(std::move(*v));
}

// Replaced whole; a file that exists keeps its mode.
Error writeObject(const std::string& path, const json::Value& v) {
  // A new file gets 0600, because the profile carries the gateway key. The mask 07777 keeps the
  // permission bits and drops the file type that st_mode also holds.
  struct stat st {};
  unsigned mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  // The replace handler turns invalid UTF-8 into the replacement character, where the default
  // handler would throw.
  return core::writeFileAtomic(
      path, v.dump(2, ' ', false, json::Value::error_handler_t::replace) + "\n", mode, ".magpie-");
}

json::Value claudeRows(const State& state, const Knobs& knobs) {
  json::Value rows = json::Value::array();
  for (const auto& m : servedModels(state, knobs, Pending::hide)) {
    // The text may stand anywhere in the id, so "acme/claude-x" is kept and "acme/other" is
    // dropped. Groups are left out whatever their id.
    if (m.owned_by == "group" || m.id.find("claude-") == std::string::npos) continue;
    rows.push_back(json::Value{{"name", m.id}, {"labelOverride", m.display_name}});
  }
  return rows;
}

// Both library files are read before either is written, so one that cannot be parsed ends the
// command with the library untouched. Keys not set here survive, because each object is edited and
// written back.
Result<std::string> wire(const Invocation& inv) {
  Library lib = libraryOf(inv.paths);
  return updateState(inv.paths, [&](State& state) -> Result<std::string> {
    auto meta = TRY(readObject(lib.meta));
    auto existing = TRY(readObject(lib.profile));

    // A profile that is already ours keeps its model list: whoever edited it since
    // (the user, the desktop program) meant it.
    json::Value profile = existing ? *existing : json::Value::object();
    if (!existing) profile["inferenceModels"] = claudeRows(state, inv.knobs);
    profile["inferenceProvider"] = "gateway";
    // Set on every run, also in an existing profile, so running the command again after a port
    // change brings the address up to date.
    profile["inferenceGatewayBaseUrl"] =
        "http://127.0.0.1:" + std::to_string(gatewayPort(inv.paths));
    profile["inferenceGatewayApiKey"] = kDesktopKey;

    json::Value newMeta = meta ? *meta : json::Value::object();
    auto applied = newMeta.find("appliedId");
    std::string current = applied != newMeta.end() && applied->is_string()
                              ? applied->get<std::string>()
                              : std::string();
    // What came before is recorded only when another profile is applied. With "work" applied, the
    // first run stores "work"; a second run finds "magpie" and skips this. Without the test it
    // would store our own id, and going back would lead to the profile just removed.
    if (current != kProfileId) {
      state.desktop.had_meta = meta.has_value();
      state.desktop.previous = current;
    }
    newMeta["appliedId"] = kProfileId;

    TRY(core::makeDirs(lib.dir, 0700));
    // The profile goes first, so the metadata never names a profile that has not been written yet.
    TRY(writeObject(lib.profile, profile));
    TRY(writeObject(lib.meta, newMeta));
    state.desktop.wired = true;
    return std::string("Claude Desktop now uses the magpie gateway\n");
  });
}

// Undoes wire from what it recorded in state.desktop. The metadata is changed only while it still
// names our profile; if another was chosen since, that choice stands and just our profile file is
// removed.
Result<std::string> unwire(const Invocation& inv) {
  Library lib = libraryOf(inv.paths);
  return updateState(inv.paths, [&](State& state) -> Result<std::string> {
    if (!state.desktop.wired) return std::string("Claude Desktop already uses its own settings\n");
    auto meta = TRY(readObject(lib.meta));
    if (meta) {
      auto applied = meta->find("appliedId");
      bool ours = applied != meta->end() && applied->is_string() && *applied == kProfileId;
      // There was no metadata file before wiring, so the way back is to remove it. ENOENT counts
      // as success, as the file being gone is the result wanted.
      if (ours && !state.desktop.had_meta) {
        if (std::remove(lib.meta.c_str()) != 0 && errno != ENOENT) {
          return fail(core::sysError("remove", lib.meta, errno));
        }
      } else if (ours) {
        // An empty id here means the file existed but had no usable appliedId, so the key is
        // erased rather than set to an empty string.
        if (state.desktop.previous.empty()) {
          meta->erase("appliedId");
        } else {
          (*meta)["appliedId"] = state.desktop.previous;
        }
        TRY(writeObject(lib.meta, *meta));
      }
    }
    // Removed after the metadata has let go of it, so appliedId does not point at a deleted file
    // in between.
    if (std::remove(lib.profile.c_str()) != 0 && errno != ENOENT) {
      return fail(core::sysError("remove", lib.profile, errno));
    }
    // Clearing the whole record makes a second call stop at the wired test above and lets the next
    // wire record afresh.
    state.desktop = Desktop{};
    return std::string("Claude Desktop is back on its own settings\n");
  });
}

}  // namespace

// args[0] is the command word itself, so one argument asks for the status. That answer comes from
// our state file, not from Claude Desktop's library.
Result<std::string> claudeDesktopCommand(const Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() == 1) {
    State state = TRY(loadState(inv.paths));
    return std::string(state.desktop.wired ? "Claude Desktop: magpie gateway\n"
                                           : "Claude Desktop: its own settings\n");
  }
  if (a.size() == 3 && a[1] == "provider") {
    if (a[2] != "magpie") return fail(err("unknown Claude Desktop provider " + core::quote(a[2])));
    return wire(inv);
  }
  if (a.size() == 2 && a[1] == "default") return unwire(inv);
  return fail(err("usage: magpie claude-desktop [provider magpie | default]"));
}

}  // namespace vel::standins::magpie
