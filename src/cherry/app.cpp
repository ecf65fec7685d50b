/*
 * Finds the desktop image app on macOS or Linux, installs it from a release feed and hands it
 * provider settings as a cherrystudio: link. status answers from the remembered find, else runs
 * one of the platform searches through a short-lived cache, and importProvider relies on that
 * answer before it sends anything. Install runs fetchAndPlace, which reads the manifest, downloads
 * the matching file and places it, then drops what was remembered so that the next status searches
 * again. On Linux the placed AppImage and its desktop entry belong together: the entry registers
 * the link scheme and records the version.
 */
#include "cherry/app.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cherry/messages.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "download/messages.h"

namespace vel::cherry {
namespace {

constexpr char kBundle[] = "Cherry Studio.app";
// The installed name carries no version, so versionFromName gives nothing for it and detectLinux
// turns to the desktop entry instead.
constexpr char kAppImage[] = "Cherry-Studio.AppImage";
constexpr char kEntryName[] = "cherrystudio.desktop";
constexpr char kVersionKey[] = "<key>CFBundleShortVersionString</key>";
// Bounds how long a search that found nothing is reused. A successful find is kept in found_
// instead and does not expire with this.
constexpr auto kMissingRecheck = std::chrono::seconds(3);
constexpr auto kSearchLimit = std::chrono::seconds(2);

bool exists(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The regular-file test matters because access with X_OK also succeeds on a directory that may be
// searched.
bool isProgram(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(p.c_str(), X_OK) == 0;
}

// Blank items are dropped, so an empty list yields no ids and detectMac then skips the Spotlight
// query.
std::vector<std::string> builtinBundleIds() {
  std::vector<std::string> ids;
  for (const auto& id : core::split(VEL_CHERRY_BUNDLE_IDS, ',')) {
    std::string t = core::trim(id);
    if (!t.empty()) ids.push_back(t);
  }
  return ids;
}

// "Cherry-Studio-1.5.3-x86_64.AppImage" gives "1.5.3"; other names give nothing.
std::string versionFromName(std::string_view path) {
  std::string name = core::baseName(path);
  const std::string prefix = "cherry-studio-";
  if (!core::startsWith(core::toLower(name), prefix)) return "";
  std::string rest = name.substr(prefix.size());
  std::string v = rest.substr(0, rest.find('-'));
  // Without a dash after the version the cut takes in the extension:
  // "Cherry-Studio-1.5.3.AppImage" leaves "1.5.3.AppImage", which is refused.
  // "Cherry-Studio-arm64.AppImage" fails on the digit test.
  if (v.empty() || !std::isdigit(static_cast<unsigned char>(v.front())) ||
      core::endsWith(core::toLower(v), ".appimage")) {
    return "";
  }
  return v;
}

// A value of the [Desktop Entry] group, with the value escapes undone; empty when absent.
std::string entryValue(std::string_view entry, std::string_view key) {
  bool inGroup = false;
  for (const auto& raw : core::split(entry, '\n')) {
    std::string line = core::trim(raw);
    if (line.starts_with("[")) {
      // Other groups, such as desktop actions, may have an Exec key of their own, so lines count
      // only while the main group is open.
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup || !line.starts_with(std::string(key) + "=")) continue;
    std::string v = line.substr(key.size() + 1), out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash that ends the value has nothing to escape and is kept as it is.
      if (v[i] != '\\' || i + 1 == v.size()) {
        out.push_back(v[i]);
        continue;
      }
      char c = v[++i];
      // An escaped backslash falls through to the last case and gives one backslash, as any other
      // unlisted character gives itself.
      out.push_back(c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
    }
    return out;
  }
  return "";
}

}  // namespace

System hostSystem() {
#ifdef __APPLE__
  return System::mac;
#else
  return System::linux_desktop;
#endif
}

Arch hostArch() {
#if defined(__aarch64__) || defined(__arm64__)
  return Arch::arm64;
#else
  return Arch::amd64;
#endif
}

std::string downloadPage() {
  return VEL_CHERRY_DOWNLOAD;
}

// The provider travels as JSON in base64 inside the data parameter. Base64 text can contain +, /
// and =, which have meanings of their own in a URL, so it goes through the query encoder.
std::string importLink(const imageapp::Provider& p) {
  json::Value payload = json::Value::object();
  payload["id"] = p.id;
  payload["baseUrl"] = p.base_url;
  payload["apiKey"] = p.api_key;
  payload["name"] = p.name;
  payload["type"] = p.type;
  core::QueryValues q;
  q["data"] = {core::base64Encode(json::dump(payload))};
  q["v"] = {"1"};
  return "cherrystudio://providers/api-keys?" + core::encodeQuery(q);
}

// Searches the property list as plain text rather than parsing it. A list in the binary format has
// no such tags and gives an empty version, as does a path that is not an .app bundle.
std::string versionOf(const std::string& bundle) {
  if (!core::endsWith(bundle, ".app")) return "";
  auto plist = core::readFileLimited(core::joinPath(bundle, "Contents/Info.plist"), 1 << 20);
  if (!plist) return "";
  std::string_view text = *plist;
  size_t at = text.find(kVersionKey);
  if (at == std::string_view::npos) return "";
  // sizeof counts the terminating zero of the array, hence the minus one.
  text.remove_prefix(at + sizeof kVersionKey - 1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  if (!text.starts_with("<string>")) return "";
  text.remove_prefix(8);
  size_t end = text.find('<');
  if (end == std::string_view::npos || end == 0) return "";
  return core::trim(text.substr(0, end));
}

std::string desktopEntry(const std::string& program, const std::string& version) {
  // Inside the quoted argument \ " ` $ are escaped; then the value's own escaping
  // doubles every backslash.
  std::string arg;
  for (char c : program) {
    if (c == '\\' || c == '"' || c == '`' || c == '$') arg.push_back('\\');
    arg.push_back(c);
  }
  // The order of the two escapings matters, and entryProgram undoes them in reverse. The path /a$b
  // becomes "/a\$b" after quoting and "/a\\$b" in the file; a backslash in the path ends up as
  // four.
  std::string exec = core::replaceAll("\"" + arg + "\" %U", "\\", "\\\\");
  std::string out =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Cherry Studio\n"
      "Exec=" +
      exec +
      "\n"
      "Terminal=false\n"
      "Categories=Utility;\n"
      "MimeType=x-scheme-handler/cherrystudio;\n";
  if (!version.empty()) out += "X-AppImage-Version=" + version + "\n";
  return out;
}

// entryValue has already undone the value's own escaping, so only the argument quoting is left
// here. An unquoted command ends at its first space; a quoted one such as "/opt/My App/x" %U gives
// /opt/My App/x.
std::string entryProgram(std::string_view entry) {
  std::string exec = core::trim(entryValue(entry, "Exec"));
  if (exec.empty()) return "";
  if (exec.front() != '"') return exec.substr(0, exec.find(' '));
  std::string out;
  for (size_t i = 1; i < exec.size(); ++i) {
    if (exec[i] == '\\' && i + 1 < exec.size()) {
      out.push_back(exec[++i]);
    } else if (exec[i] == '"') {
      return out;
    } else {
      out.push_back(exec[i]);
    }
  }
  return "";  // unterminated quote
}

// The clock is read from o_ because the parameter has been moved from by then. Members are
// initialised in declaration order, so o_ must stay declared before cache_.
App::App(Options options) : o_(std::move(options)), cache_(kMissingRecheck, o_.now) {}

bool App::Installable() const {
  return !o_.no_install && !(o_.feed.empty() && std::string_view(VEL_CHERRY_FEED).empty());
}

download::Progress App::InstallProgress() const {
  return install_.Get();
}

// mu_ is held only to copy or set found_, not during the search, so a slow search does not block
// callers on the lock. A remembered find is returned without looking at the disk again.
imageapp::Status App::status(const Context& ctx) {
  auto statusOf = [](const Found& f) {
    imageapp::Status s;
    s.installed = !f.path.empty();
    s.path = f.path;
    s.version = f.version;
    return s;
  };
  {
    std::lock_guard l(mu_);
    if (found_) return statusOf(*found_);
  }
  // The search depends only on the options, so all callers share the single key 0.
  auto got = cache_.get(ctx, 0, [this](const Context& c) { return detect(c); });
  if (!got) return {};  // the caller gave up waiting for another caller's search
  const Found& f = **got;
  if (!f.path.empty()) {
    std::lock_guard l(mu_);
    found_ = f;
  }
  return statusOf(f);
}

App::Found App::detect(const Context& ctx) {
  // A configured path settles the matter: when nothing exists there, the app counts as not
  // installed and no other place is searched. The test is mere existence because a macOS bundle is
  // a directory.
  if (!o_.path.empty()) {
    if (!exists(o_.path)) return {};
    return Found{o_.path, o_.system == System::mac ? versionOf(o_.path) : versionFromName(o_.path)};
  }
  return o_.system == System::mac ? detectMac(ctx) : detectLinux();
}

// Looks in the two usual folders under the standard name first, which starts no process. Spotlight
// is asked by bundle identifier only after that, and so can find a copy that was renamed or lies
// elsewhere.
App::Found App::detectMac(const Context& ctx) {
  for (const std::string& dir :
       {std::string("/Applications"), core::joinPath(o_.home, "Applications")}) {
    std::string p = core::joinPath(dir, kBundle);
    if (isDir(p)) return Found{p, versionOf(p)};
  }
  std::vector<std::string> ids = o_.bundle_ids.empty() ? builtinBundleIds() : o_.bundle_ids;
  if (ids.empty()) return {};
  std::vector<std::string> terms;
  // Two ids give two comparisons joined by ||, so one mdfind run covers them all.
  for (const auto& id : ids) terms.push_back("kMDItemCFBundleIdentifier == '" + id + "'");
  core::Command cmd;
  cmd.program = o_.mdfind;
  cmd.args = {core::join(terms, " || ")};
  cmd.env = core::currentEnvironment();
  cmd.limit = kSearchLimit;
  core::ProcessRunner& runner = o_.runner ? *o_.runner : core::systemProcessRunner();
  auto out = runner.run(ctx, cmd);
  if (out.error) return {};  // Spotlight off or slow: nothing found this time
  for (const auto& line : core::split(core::trim(out.value.output), '\n')) {
    std::string p = core::trim(line);
    if (p.size() > 4 && core::endsWith(p, ".app")) return Found{p, versionOf(p)};
  }
  return {};
}

// Tries the registered link handler first, then the name Install uses, then other matching
// AppImages in the folder. Each candidate must be an executable file, so a handler whose program
// was deleted is passed over.
App::Found App::detectLinux() {
  Handler h = o_.handler ? o_.handler() : gioHandler();
  if (isProgram(h.program)) {
    return Found{h.program, h.version.empty() ? versionFromName(h.program) : h.version};
  }
  std::string dir = o_.apps.empty() ? core::joinPath(o_.home, "Applications") : o_.apps;
  std::string chosen;
  if (isProgram(core::joinPath(dir, kAppImage))) {
    chosen = core::joinPath(dir, kAppImage);
  } else if (DIR* d = opendir(dir.c_str())) {
    std::string best;
    while (dirent* e = readdir(d)) {
      std::string lower = core::toLower(e->d_name);
      // readdir promises no order; comparing names makes the choice the same on each run.
      if (core::startsWith(lower, "cherry-studio") && core::endsWith(lower, ".appimage") &&
          isProgram(core::joinPath(dir, e->d_name)) && e->d_name > best) {
        best = e->d_name;
      }
    }
    closedir(d);
    if (!best.empty()) chosen = core::joinPath(dir, best);
  }
  if (chosen.empty()) return {};
  std::string version = versionFromName(chosen);
  if (version.empty()) {
    std::string dataHome =
        o_.data_home.empty() ? core::joinPath(o_.home, ".local/share") : o_.data_home;
    auto entry =
        core::readFileLimited(core::joinPath(dataHome, "applications", kEntryName), 64 << 10);
    // The recorded version counts only when the entry starts this very file, since it may describe
    // another copy.
    if (entry && entryProgram(*entry) == chosen) version = entryValue(*entry, "X-AppImage-Version");
  }
  return Found{chosen, version};
}

Error App::importProvider(const Context& ctx, const imageapp::Provider& p) {
  imageapp::Status s = status(ctx);
  if (!s.installed) return err(msg::kNotFound);
  if (!s.error.empty()) return err(s.error);
  // Starting the app with the link as an argument does not depend on the link scheme being
  // registered with the desktop. The other way leaves the link to the opener given in the options.
  if (o_.hand_to_app) {
    core::Command cmd;
    if (o_.system == System::mac) {
      cmd.program = "open";
      cmd.args = {"-a", s.path, importLink(p)};
    } else {
      cmd.program = s.path;
      cmd.args = {importLink(p)};
    }
    cmd.env = core::currentEnvironment();
    core::ProcessRunner& runner = o_.runner ? *o_.runner : core::systemProcessRunner();
    auto started = runner.detach(cmd);
    if (!started) return started.error();
    return {};
  }
  if (!o_.open) return err(msg::kNoOpener);
  return o_.open(importLink(p));
}

Error App::Install(const Context& ctx) {
  if (o_.no_install) return err(msg::kNoInstall);
  // A second caller returns at once without an error and without waiting for the outcome, which it
  // has to read from InstallProgress.
  if (!install_.Begin()) return {};  // the running install is the one to follow
  auto placed = fetchAndPlace(ctx);
  if (placed) {
    std::lock_guard l(mu_);
    // Both memories must go: with found_ alone reset, cache_ could repeat an earlier miss for up
    // to three seconds. This happens before Finish, so whoever sees the install end gets a new
    // search. A failed install leaves both as they were.
    found_.reset();
    cache_.clear();
  }
  Error e = placed ? Error() : placed.error();
  install_.Finish(e);
  return e;
}

Result<std::string> App::fetchAndPlace(const Context& ctx) {
  // 1-3.
  std::string feed = o_.feed.empty() ? std::string(VEL_CHERRY_FEED) : o_.feed;
  while (core::endsWith(feed, "/")) feed.pop_back();
  const bool mac = o_.system == System::mac;
  std::string word = mac ? (o_.arch == Arch::amd64 ? "x64" : "arm64")
                         : (o_.arch == Arch::amd64 ? "x86_64" : "arm64");
  // The suffix picks the manifest file for this machine: "-mac-arm64.zip" on an arm64 Mac,
  // "-x86_64.AppImage" on amd64 Linux.
  std::string suffix = mac ? "-mac-" + word + ".zip" : "-" + word + ".AppImage";
  std::shared_ptr<core::HttpClient> client =
      o_.downloader.client ? o_.downloader.client : core::defaultHttpClient();
  auto m = fetchManifest(ctx, *client, feed + (mac ? "/latest-mac.yml" : "/latest-linux.yml"));
  if (!m) {
    // Cancelled while the feed was read: the user asked for it, the feed is fine.
    if (ctx.err()) {
      return fail(
          download::withReason(download::FailReason::cancelled, err(download::msg::kCancelled)));
    }
    return fail(wrap(msg::kNoManifest, m.error()));
  }

  // 4-6.
  const ManifestFile* f = pickFile(*m, suffix);
  // An entry without a checksum is refused, because the download would have nothing to be verified
  // against.
  if (!f || f->sum.empty()) return fail(err(msg::kNoFile));
  std::string version = m->version;
  install_.Set([&version](download::Progress& p) { p.version = version; });

  // 7-8. The download is gone when this function ends, placed or not.
  std::string folder = !o_.apps.empty() ? o_.apps
                       : mac            ? download::Applications(o_.home)
                                        : core::joinPath(o_.home, "Applications");
  download::File file{feed + "/" + f->url, f->size, download::Algo::sha512, f->sum};
  std::string fetched = TRY(download::Fetch(ctx, file.url, file, folder, install_, o_.downloader));
  struct Remove {
    std::string path;
    // After a successful rename on Linux the path no longer exists and the unlink fails without
    // effect. On macOS this removes the archive once MacApp has returned.
    ~Remove() { ::unlink(path.c_str()); }
  } remove{fetched};

  // 9.
  if (mac) return download::MacApp(ctx, fetched, kBundle, folder, o_.ditto);
  return placeAppImage(ctx, fetched, *m, *f, folder);
}

Result<std::string> App::placeAppImage(const Context&, const std::string& fetched,
                                       const Manifest& m, const ManifestFile&,
                                       const std::string& folder) {
  // The verified file becomes the app in one rename, already executable.
  std::string target = core::joinPath(folder, kAppImage);
  if (::chmod(fetched.c_str(), 0755) != 0) {
    return fail(wrap(msg::kNotPlaced, core::sysError("chmod", fetched, errno)));
  }
  // rename works only within one file system, so the download has to lie on the same one as the
  // folder. It replaces an older AppImage in one step, and a running copy keeps its open file.
  if (::rename(fetched.c_str(), target.c_str()) != 0) {
    return fail(wrap(msg::kNotPlaced, core::sysError("rename", fetched, errno)));
  }
  // Syncing the folder makes the new name survive a crash.
  if (Error e = core::syncDir(folder)) return fail(wrap(msg::kNotPlaced, e));

  // The desktop entry makes cherrystudio: links reach the app. One that already starts
  // another working copy is the user's choice and stays.
  std::string dataHome =
      o_.data_home.empty() ? core::joinPath(o_.home, ".local/share") : o_.data_home;
  std::string entries = core::joinPath(dataHome, "applications");
  std::string entryPath = core::joinPath(entries, kEntryName);
  if (auto old = core::readFileLimited(entryPath, 64 << 10)) {
    std::string program = entryProgram(*old);
    // An entry that names a vanished program is overwritten, and one that already names the target
    // is rewritten so its version follows the update. Leaving another copy's entry alone still
    // counts as a successful install.
    if (program != target && isProgram(program)) return target;
  }
  if (Error e = core::makeDirs(entries, 0755)) return fail(wrap(msg::kNotRegistered, e));
  // The version goes into the entry because detectLinux has no other source for it under the fixed
  // file name. If this write fails the error is reported, but the AppImage stays in place.
  if (Error e = core::writeFileAtomic(entryPath, desktopEntry(target, m.version), 0644,
                                      ".cherrystudio-")) {
    return fail(wrap(msg::kNotRegistered, e));
  }
  return target;
}

}  // namespace vel::cherry
