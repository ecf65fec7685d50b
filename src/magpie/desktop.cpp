// Claude Desktop on Magpie's gateway: Magpie wires it, and this program rewrites the
// applied profile's model list so that it offers the user's site Claude models under
// English names. A receipt in Magpie's configuration directory remembers what each
// profile held before, so that the change can be undone exactly.
//
// Crash safety. The receipt is always written before the profiles it describes, and a
// profile is backed up before it changes; every file is replaced whole. So whatever
// moment the program is stopped at, each profile holds either its list from before or
// the one the receipt says was written, and a later setup or undo knows which:
//   - whether Claude Desktop was wired before the first setup is recorded before
//     Magpie is asked to wire it;
//   - while a new list replaces one written earlier, the receipt knows both;
//   - an undo forgets the profiles before it asks Magpie to unwire, so that a stop in
//     between leaves only the unwiring to do.

#include "magpie/desktop.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "magpie/environment.h"
#include "magpie/harness.h"
#include "magpie/last_line.h"
#include "magpie/messages.h"
#include "magpie/provider.h"

#ifndef VEL_MAGPIE_DESKTOP_KEY
#error "VEL_MAGPIE_DESKTOP_KEY is a build setting (src/magpie/CMakeLists.txt)"
#endif

namespace vel::magpie {

namespace {

using namespace std::chrono_literals;

// Magpie puts this key into the profiles it wires, and serves Claude Desktop's own
// model list to it. Never shown: it only travels to Magpie's loopback gateway.
constexpr std::string_view kDesktopKey = VEL_MAGPIE_DESKTOP_KEY;
constexpr auto kDesktopCommandLimit = 30s;
constexpr size_t kDesktopFileLimit = 8 << 20;
constexpr const char* kTempPrefix = ".velloran-config-";
constexpr const char* kModels = "inferenceModels";
constexpr std::string_view kOneMillion = "[1m]";
// The product's name as the Chinese texts write it; Claude Desktop shows it in Latin.
constexpr std::string_view kProductName = "Velloran";
constexpr std::string_view kLatinName = "velloran";

// A JSON object of Claude Desktop's: its members as they were, its bytes and mode.
struct DesktopFile {
  json::Value object;
  std::string bytes;
  unsigned mode = 0600;
};

Result<DesktopFile> readDesktopObject(const std::string& path) {
  DesktopFile file;
  // A missing file stays recognisable (core::notExist) to the callers that skip it.
  file.bytes = TRY(core::readFileLimited(path, kDesktopFileLimit + 1));
  std::string_view text = file.bytes;
  if (core::startsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  // Anything but one whole object (too large to read whole, say) is left alone.
  std::optional<json::Value> parsed;
  if (file.bytes.size() <= kDesktopFileLimit) {
    if (auto v = json::parse(text)) parsed = std::move(*v);
  }
  if (!parsed || !parsed->is_object()) {
    return fail(errorf(msg::kDesktopNotJSON, core::baseName(path)));
  }
  file.object = std::move(*parsed);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) file.mode = st.st_mode & 07777;
  return file;
}

// Two-space indentation with the top-level keys in sorted order, as Claude Desktop
// writes its files; the values inside keep their own order.
std::string desktopText(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& entry : object.items()) keys.push_back(entry.key());
  std::sort(keys.begin(), keys.end());
  json::Value sorted = json::Value::object();
  for (const auto& k : keys) sorted[k] = object.at(k);
  return sorted.dump(2, ' ', false, json::Value::error_handler_t::replace) + "\n";
}

// Both present and alike when written compactly. Absent is like nothing.
bool sameJSON(const std::optional<json::Value>& a, const std::optional<json::Value>& b) {
  return a && b && json::dump(*a) == json::dump(*b);
}

std::optional<json::Value> modelsOf(const json::Value& profile) {
  auto it = profile.find(kModels);
  if (it == profile.end()) return std::nullopt;
  return *it;
}

std::string textMember(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- the receipt ----

struct ProfileReceipt {
  std::string path;
  std::optional<json::Value> before;  // inferenceModels before the first change
  std::optional<json::Value> wrote;   // what this program last wrote
  // What it wrote before that, while the profile may still hold it.
  std::optional<json::Value> earlier;
};

struct Receipt {
  std::string model;
  bool wiring_saved = false;
  bool was_wired = false;
  std::vector<ProfileReceipt> profiles;
};

json::Value receiptValue(const Receipt& r) {
  json::Value v = json::Value::object();
  v["model"] = r.model;
  v["wiring_saved"] = r.wiring_saved;
  v["was_wired"] = r.was_wired;
  if (r.profiles.empty()) {
    v["profiles"] = nullptr;
    return v;
  }
  json::Value list = json::Value::array();
  for (const auto& p : r.profiles) {
    json::Value entry = json::Value::object();
    entry["path"] = p.path;
    // A value of null is a value: only absence leaves the member out.
    if (p.before) entry["before"] = *p.before;
    if (p.wrote) entry["wrote"] = *p.wrote;
    if (p.earlier) entry["earlier"] = *p.earlier;
    list.push_back(std::move(entry));
  }
  v["profiles"] = std::move(list);
  return v;
}

std::optional<Receipt> receiptFrom(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  Receipt r;
  auto text = [&](const char* key, std::string& to) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    to = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& to) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    to = it->get<bool>();
    return true;
  };
  if (!text("model", r.model) || !flag("wiring_saved", r.wiring_saved) ||
      !flag("was_wired", r.was_wired)) {
    return std::nullopt;
  }
  auto list = v.find("profiles");
  if (list == v.end() || list->is_null()) return r;
  if (!list->is_array()) return std::nullopt;
  for (const auto& entry : *list) {
    if (!entry.is_object()) return std::nullopt;
    ProfileReceipt p;
    auto path = entry.find("path");
    if (path == entry.end() || !path->is_string() || path->get<std::string>().empty()) {
      return std::nullopt;
    }
    p.path = path->get<std::string>();
    if (auto it = entry.find("before"); it != entry.end()) p.before = *it;
    if (auto it = entry.find("wrote"); it != entry.end()) p.wrote = *it;
    if (auto it = entry.find("earlier"); it != entry.end()) p.earlier = *it;
    r.profiles.push_back(std::move(p));
  }
  return r;
}

struct ReadReceipt {
  Receipt receipt;
  bool exists = false;
  unsigned mode = 0600;
};

// A missing receipt is an empty one; one that cannot be read is never overwritten.
Result<ReadReceipt> readReceipt(const std::string& path) {
  ReadReceipt out;
  if (path.empty()) return fail(err(msg::kDesktopReceiptUnreadable));
  auto file = readDesktopObject(path);
  if (!file) {
    if (core::notExist(file.error())) return out;
    return fail(Error::make<core::TextError>(msg::kDesktopReceiptUnreadable, file.error()));
  }
  auto receipt = receiptFrom(file->object);
  if (!receipt) return fail(err(msg::kDesktopReceiptUnreadable));
  out.receipt = std::move(*receipt);
  out.exists = true;
  out.mode = file->mode;
  return out;
}

ProfileReceipt* entryOf(Receipt& r, const std::string& path) {
  for (auto& p : r.profiles) {
    if (p.path == path) return &p;
  }
  return nullptr;
}

// True when `current` is a list this program wrote into the profile.
bool ours(const ProfileReceipt& entry, const std::optional<json::Value>& current) {
  return sameJSON(current, entry.wrote) || sameJSON(current, entry.earlier);
}

json::Value rowsValue(const std::vector<DesktopModelRow>& rows) {
  json::Value list = json::Value::array();
  for (const auto& r : rows) {
    json::Value row = json::Value::object();
    row["name"] = r.name;
    row["labelOverride"] = r.label;
    if (r.supports1m) row["supports1m"] = true;
    if (!r.family.empty()) row["anthropicFamilyTier"] = r.family;
    list.push_back(std::move(row));
  }
  return list;
}

std::string withoutMarker(std::string model) {
  if (core::endsWith(model, kOneMillion)) model.resize(model.size() - kOneMillion.size());
  return model;
}

bool bareName(const std::string& id) {
  return !id.empty() && id.find('/') == std::string::npos && id.find('\\') == std::string::npos;
}

// Whether a folder whose applied profile cannot be named stops the caller.
enum class BadApplied { refuse, skip };

// The applied profile of every library that has one.
Result<std::vector<std::string>> desktopProfiles(const std::vector<std::string>& libraries,
                                                 BadApplied bad) {
  std::vector<std::string> out;
  for (const auto& dir : libraries) {
    auto meta = readDesktopObject(core::joinPath(dir, "_meta.json"));
    if (!meta) {
      if (core::notExist(meta.error())) continue;
      return fail(meta.error());
    }
    std::string applied = textMember(meta->object, "appliedId");
    if (!bareName(applied)) {
      if (bad == BadApplied::skip) continue;
      return fail(err(msg::kDesktopBadApplied));
    }
    out.push_back(core::joinPath(dir, applied + ".json"));
  }
  return out;
}

}  // namespace

// ---- pure helpers ----------------------------------------------------------------

std::vector<std::string> claudeLibraries(Os goos, const std::vector<std::string>& env) {
  constexpr const char* kLibrary = "Claude-3p/configLibrary";
  std::string home = lookupEnv(env, "HOME");
  if (goos == Os::darwin) {
    if (!core::isAbsPath(home)) return {};
    return {core::joinPath(home, "Library/Application Support", kLibrary)};
  }
  if (goos == Os::windows) {
    std::string local = lookupEnv(env, "LOCALAPPDATA");
    if (!core::isAbsPath(local)) {
      std::string profile = lookupEnv(env, "USERPROFILE");
      if (!core::isAbsPath(profile)) return {};
      local = core::joinPath(profile, "AppData/Local");
    }
    std::vector<std::string> out = {core::joinPath(local, kLibrary)};
    // Store installs keep their library inside the package's own folder.
    std::vector<std::string> packages;
    std::error_code ec;
    std::string packagesDir = core::joinPath(local, "Packages");
    for (const auto& e : std::filesystem::directory_iterator(packagesDir, ec)) {
      std::string name = e.path().filename().string();
      if (core::startsWith(name, "Claude_") || core::startsWith(name, "AnthropicPBC.Claude_")) {
        packages.push_back(core::joinPath(packagesDir, name));
      }
    }
    std::sort(packages.begin(), packages.end());
    for (const auto& p : packages) out.push_back(core::joinPath(p, "LocalCache/Local", kLibrary));
    return out;
  }
  std::string config = lookupEnv(env, "XDG_CONFIG_HOME");
  if (!core::isAbsPath(config)) {
    if (!core::isAbsPath(home)) return {};
    config = core::joinPath(home, ".config");
  }
  return {core::joinPath(config, kLibrary)};
}

Result<std::vector<DesktopModelRow>> desktopRows(const std::vector<GatewayModel>& models,
                                                 const std::string& provider,
                                                 const std::string& selected) {
  // 1. Every Claude model of the user's site providers, over all groups and keys.
  const std::string prefix = providerNamespace(provider);
  std::vector<DesktopModelRow> rows;
  std::optional<size_t> chosen;
  for (const auto& m : models) {
    if (!core::startsWith(m.owned_by, prefix) || m.id.find("claude-") == std::string::npos) {
      continue;
    }
    // 2. An English channel name.
    DesktopModelRow row;
    row.name = m.id;
    row.label = core::replaceAll(m.display_name, kProductName, kLatinName);
    if (row.label.empty()) row.label = m.id;
    if (core::toLower(row.label).find(kLatinName) == std::string::npos) {
      row.label += " · velloran · " + m.owned_by;
    }
    row.supports1m = m.max_input_tokens >= 1000000 && !core::endsWith(m.id, kOneMillion);
    row.family = m.family;
    // 3. The selected model, the last listing of it under the provider itself.
    std::string base = withoutMarker(m.id);
    if (m.owned_by == provider &&
        (core::endsWith(base, "." + selected) || base == provider + "/" + selected)) {
      chosen = rows.size();
    }
    rows.push_back(std::move(row));
  }
  if (!chosen) return fail(err(msg::kDesktopModelNotListed));
  std::swap(rows[0], rows[*chosen]);
  return rows;
}

// ---- App -------------------------------------------------------------------------

std::vector<std::string> App::claudeLibraries() const {
  return magpie::claudeLibraries(goos_, env());
}

std::string App::receiptPath() const {
  std::string dir = configDir();
  return dir.empty() ? std::string() : core::joinPath(dir, kDesktopReceipt);
}

Error App::writeDesktop(const std::string& path, std::string_view data, unsigned mode) const {
  if (before_write_) before_write_(path);
  TRY(core::makeDirs(core::parentDir(path), 0700));
  return core::writeFileAtomic(path, data, mode, kTempPrefix);
}

Result<bool> App::claudeDesktopWired() {
  auto profiles = TRY(desktopProfiles(claudeLibraries(), BadApplied::skip));
  for (const auto& path : profiles) {
    auto file = readDesktopObject(path);
    if (!file) {
      if (core::notExist(file.error())) continue;
      return fail(file.error());
    }
    if (textMember(file->object, "inferenceProvider") == "gateway" &&
        textMember(file->object, "inferenceGatewayApiKey") == kDesktopKey) {
      return true;
    }
  }
  return false;
}

Result<std::vector<DesktopModelRow>> App::desktopModelRows(const Context& ctx,
                                                           const std::string& provider,
                                                           const std::string& selected) {
  auto list = gatewayModels(ctx, std::string(kDesktopKey));
  if (!list) {
    if (list.error().is(errNotRunning()) || ctx.err()) return fail(list.error());
    return fail(Error::make<core::TextError>(msg::kDesktopModelsUnreadable, list.error()));
  }
  return desktopRows(*list, provider, selected);
}

Error App::configureClaudeDesktop(const Context& ctx, const std::string& path,
                                  const std::string& model) {
  // 1. One of the user's site Claude models, served by Magpie.
  std::string chosen = withoutMarker(model);
  size_t slash = chosen.find('/');
  std::string provider = chosen.substr(0, slash);
  std::string name = slash == std::string::npos ? std::string() : chosen.substr(slash + 1);
  if (!core::startsWith(provider, "vellor-u")) return err(msg::kDesktopNotSiteModel);
  if (!core::startsWith(name, "claude-")) return err(msg::kDesktopNotServed);
  auto listed = served(ctx, provider + "/");
  if (!listed) return listed.error();
  if (std::find(listed->begin(), listed->end(), provider + "/" + name) == listed->end()) {
    return err(msg::kDesktopNotServed);
  }

  // 2. The receipt; whether Claude Desktop was wired before is kept before Magpie
  //    wires it.
  const std::string receiptFile = receiptPath();
  auto read = TRY(readReceipt(receiptFile));
  Receipt receipt = std::move(read.receipt);
  if (!receipt.wiring_saved) {
    receipt.was_wired = TRY(claudeDesktopWired());
    receipt.wiring_saved = true;
    TRY(writeDesktop(receiptFile, desktopText(receiptValue(receipt)), read.mode));
  }

  // 3. Magpie wires Claude Desktop to its gateway.
  auto wired = output(ctx, kDesktopCommandLimit, path, {"claude-desktop", "provider", "magpie"});
  if (wired.error) {
    return failedAs(ctx, msg::kDesktopWiringFailed, "claude-desktop", wired.value, wired.error,
                    kDesktopKey);
  }

  // 4. The applied profiles and the rows they get.
  auto profiles = TRY(desktopProfiles(claudeLibraries(), BadApplied::refuse));
  if (profiles.empty()) return err(msg::kDesktopNoProfile);
  auto rows = TRY(desktopModelRows(ctx, provider, name));
  const json::Value written = rowsValue(rows);

  // 5. Every profile must be a gateway profile before anything is written.
  struct Change {
    std::string path;
    DesktopFile file;
  };
  std::vector<Change> changes;
  bool settling = false;  // some profile may still hold an earlier list of ours
  for (const auto& profile : profiles) {
    auto file = TRY(readDesktopObject(profile));
    if (textMember(file.object, "inferenceProvider") != "gateway") {
      return err(msg::kDesktopNotGateway);
    }
    std::optional<json::Value> current = modelsOf(file.object);
    ProfileReceipt* entry = entryOf(receipt, profile);
    if (!entry) {
      receipt.profiles.push_back({profile, current, std::nullopt, std::nullopt});
      entry = &receipt.profiles.back();
    } else if (ours(*entry, current)) {
      // Still as this program left it: the list from before stays the one to restore.
      entry->earlier.reset();
      if (!sameJSON(current, written)) entry->earlier = current;
    } else {
      // Changed by someone else since: that is what an undo puts back.
      entry->before = current;
      entry->earlier.reset();
    }
    entry->wrote = written;
    settling = settling || entry->earlier.has_value();
    if (!sameJSON(current, written)) changes.push_back({profile, std::move(file)});
  }

  // 6. The receipt first; no profile is touched when it cannot be written.
  receipt.model = provider + "/" + name;
  TRY(writeDesktop(receiptFile, desktopText(receiptValue(receipt)), read.mode));

  // 7. Each profile: its bytes backed up, then the new list.
  for (auto& change : changes) {
    if (Error e = writeDesktop(change.path + kDesktopBackup, change.file.bytes, 0600)) {
      return wrap(msg::kDesktopNoBackup, e);
    }
    change.file.object[kModels] = written;
    if (Error e = writeDesktop(change.path, desktopText(change.file.object), change.file.mode)) {
      return wrap(msg::kDesktopNotWritten, e);
    }
  }

  // 8. The earlier lists are gone from the profiles now.
  if (settling) {
    for (auto& p : receipt.profiles) p.earlier.reset();
    TRY(writeDesktop(receiptFile, desktopText(receiptValue(receipt)), read.mode));
  }
  return {};
}

std::string App::claudeDesktopModel() {
  auto read = readReceipt(receiptPath());
  if (!read || read->receipt.model.empty() || read->receipt.profiles.empty()) return {};
  for (const auto& entry : read->receipt.profiles) {
    auto file = readDesktopObject(entry.path);
    if (!file || !sameJSON(modelsOf(file->object), entry.wrote)) return {};
  }
  return read->receipt.model;
}

Error App::restoreClaudeDesktop(const Context& ctx, const std::string& path) {
  // 1. The receipt; without one there is nothing of this program's to undo.
  const std::string receiptFile = receiptPath();
  auto read = TRY(readReceipt(receiptFile));
  Receipt receipt = std::move(read.receipt);
  if (!read.exists || receiptValue(receipt) == receiptValue(Receipt())) return {};

  // 2. Each profile this program changed: put back, already as before, or changed
  //    by the user since (then left as the user left it).
  struct Change {
    std::string path;
    DesktopFile file;
    std::optional<json::Value> before;
  };
  std::vector<Change> changes;
  bool edited = false;
  for (const auto& entry : receipt.profiles) {
    auto file = readDesktopObject(entry.path);
    if (!file) {
      // Gone (Claude Desktop reset, or Magpie took its profile away): nothing to put back.
      if (core::notExist(file.error())) continue;
      return file.error();
    }
    std::optional<json::Value> current = modelsOf(file->object);
    if (ours(entry, current)) {
      changes.push_back({entry.path, std::move(*file), entry.before});
    } else if (!sameJSON(current, entry.before) && (current || entry.before)) {
      edited = true;
    }
  }
  for (auto& change : changes) {
    if (Error e = writeDesktop(change.path + kDesktopBackup, change.file.bytes, 0600)) {
      return wrap(msg::kDesktopNoBackup, e);
    }
    if (change.before) {
      change.file.object[kModels] = *change.before;
    } else {
      change.file.object.erase(kModels);
    }
    if (Error e = writeDesktop(change.path, desktopText(change.file.object), change.file.mode)) {
      return wrap(msg::kDesktopNotWritten, e);
    }
  }

  // 3. Magpie unwires Claude Desktop when this program wired it and the user kept
  //    nothing of it. The profiles are forgotten first, so that a stop in between
  //    leaves only the unwiring to do again.
  if (!edited && receipt.wiring_saved && !receipt.was_wired) {
    Receipt unwiring;
    unwiring.wiring_saved = true;
    json::Value pending = receiptValue(unwiring);
    if (pending != receiptValue(receipt)) {
      TRY(writeDesktop(receiptFile, desktopText(pending), read.mode));
    }
    auto ran = output(ctx, kDesktopCommandLimit, path, {"claude-desktop", "default"});
    if (ran.error) {
      return failedAs(ctx, msg::kDesktopStillWired, "claude-desktop", ran.value, ran.error,
                      kDesktopKey);
    }
  }

  // 4. Nothing left to undo.
  return writeDesktop(receiptFile, desktopText(receiptValue(Receipt())), read.mode);
}

}  // namespace vel::magpie
