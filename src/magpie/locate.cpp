/*
 * Looks for the Magpie executable by trying sources in turn: find() picks the sources and their
 * order for the operating system, calls one, hands its paths to first(), and calls the next only
 * when that gave nothing. first() turns folders into file names, and usable() has the final say on
 * each file. locateInstalled() is the way in: it takes the override variable if set, else builds a
 * Finder with systemFinder(), which wires in the two process-backed sources. The text those
 * processes and desktop entries yield is parsed by small functions that do no I/O of their own.
 */
#include "magpie/locate.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>

#include "core/files.h"
#include "core/text.h"

namespace vel::magpie {

namespace {

using namespace std::chrono_literals;

constexpr auto kSpotlightLimit = 3s;
// Applies to each attempt, and loginShellPath makes up to two, so a shell that hangs can cost
// about eight seconds.
constexpr auto kShellLimit = 4s;
constexpr const char* kPathMarker = "__vellor_path__";
constexpr size_t kDesktopEntryLimit = 64 * 1024;

// Unset and empty variables look the same to callers. The name is copied because getenv needs a
// terminating zero, which a string_view does not promise.
std::string ownEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// HOME wins over the account database. When both fail the result is empty, and the sources then
// leave out every folder under the home.
std::string ownHome() {
  std::string home = ownEnv("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_dir) {
    return pw.pw_dir;
  }
  return {};
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Lower-cased and with its dot, so "Magpie.EXE" gives ".exe"; a name without a dot gives an empty
// string.
std::string extensionOf(const std::string& path) {
  std::string base = core::baseName(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : core::toLower(base.substr(dot));
}

// Folders in order of first appearance; relative ones never count, since they would
// depend on wherever this program was started from.
class FolderList {
 public:
  // Empty input is dropped here, so callers can pass an unset variable or a missing home
  // unchecked. Duplicates are found by exact text, and the earlier position is kept.
  void add(const std::string& dir) {
    if (dir.empty() || !core::isAbsPath(dir)) return;
    if (std::find(dirs_.begin(), dirs_.end(), dir) != dirs_.end()) return;
    dirs_.push_back(dir);
  }
  // Moves the folders out, so the list is finished with after this call.
  std::vector<std::string> take() { return std::move(dirs_); }

 private:
  std::vector<std::string> dirs_;
};

std::vector<std::string> splitList(const std::string& text) {
  if (text.empty()) return {};
  return core::split(text, ':');
}

}  // namespace

std::vector<std::string> Finder::names() const {
  if (goos == Os::windows) {
    // The order is the order of preference inside a folder. usable() also counts on the three .exe
    // names coming before the .cmd one.
    return {"magpie.exe", "magpie-windows-amd64.exe", "magpie-windows-arm64.exe", "magpie.cmd"};
  }
  return {"magpie"};
}

std::string Finder::find() const {
  std::vector<Candidates> sources;
  // Wraps a member function as a callable, so that its file reads happen only if the loop below
  // gets that far. It captures this, so it must not outlive the Finder.
  auto own = [this](std::vector<std::string> (Finder::*source)() const) -> Candidates {
    return [this, source] { return (this->*source)(); };
  };
  if (goos == Os::darwin) {
    sources = {own(&Finder::bundles), own(&Finder::dirs), own(&Finder::pathDirs), spotlight,
               shell_path};
  } else if (goos == Os::windows) {
    sources = {registered, own(&Finder::dirs), own(&Finder::pathDirs), own(&Finder::downloads)};
  } else {
    // With several copies installed, the order decides which wins: one named by a desktop entry
    // beats one in ~/.local/bin.
    sources = {own(&Finder::desktopEntries), own(&Finder::dirs), own(&Finder::pathDirs),
               shell_path};
  }
  for (const auto& source : sources) {
    // A source may be unset, and calling an empty std::function would throw.
    if (!source) continue;
    std::string hit = first(source());
    if (!hit.empty()) return hit;
  }
  return {};
}

std::vector<std::string> Finder::bundles() const {
  std::vector<std::string> out;
  std::vector<std::string> folders = apps;
  if (!home.empty()) folders.push_back(core::joinPath(home, "Applications"));
  for (const auto& folder : folders) {
    out.push_back(core::joinPath(folder, "magpie.app/Contents/MacOS/magpie"));
  }
  return out;
}

std::vector<std::string> Finder::dirs() const {
  auto var = [this](std::string_view name) { return env ? env(name) : std::string(); };
  // Empty without a home, so that "bin" never turns into a path outside any home.
  auto under = [this](std::string_view rest) {
    return home.empty() ? std::string() : core::joinPath(home, rest);
  };
  FolderList list;
  if (goos == Os::windows) {
    std::string local = var("LOCALAPPDATA");
    if (local.empty()) local = under("AppData/Local");
    if (!local.empty()) {
      list.add(core::joinPath(local, "Programs/magpie"));
      list.add(core::joinPath(local, "magpie"));
    }
    list.add(under(".local/bin"));
    list.add(under("magpie"));
    list.add(under("Desktop"));
    return list.take();
  }
  list.add(var("MAGPIE_BIN_DIR"));
  list.add(under(".local/bin"));
  std::string prefix = var("PREFIX");
  // Many build tools use PREFIX for their own purposes, so it counts only when it has the form
  // Termux gives it.
  if (core::endsWith(prefix, "/com.termux/files/usr")) list.add(core::joinPath(prefix, "bin"));
  if (goos != Os::darwin) list.add(under(".linuxbrew/bin"));
  for (const auto& dir : system) list.add(dir);
  list.add(under("bin"));
  list.add(var("GOBIN"));
  std::string gopath = var("GOPATH");
  // A set GOPATH replaces the default ~/go: "/a:/b" adds /a/bin and /b/bin, and ~/go/bin is not
  // tried.
  if (!gopath.empty()) {
    for (const auto& entry : splitList(gopath)) {
      if (!entry.empty()) list.add(core::joinPath(entry, "bin"));
    }
  } else {
    list.add(under("go/bin"));
  }
  return list.take();
}

// Passed on unfiltered; first() skips the empty and relative entries a PATH may hold.
std::vector<std::string> Finder::pathDirs() const {
  return splitList(env ? env("PATH") : std::string());
}

std::vector<std::string> Finder::desktopEntries() const {
  auto var = [this](std::string_view name) { return env ? env(name) : std::string(); };
  std::vector<std::string> folders;
  std::string dataHome = var("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is treated as if it were unset, and the per-user folder comes before
  // the shared ones either way.
  if (core::isAbsPath(dataHome)) {
    folders.push_back(dataHome);
  } else if (!home.empty()) {
    folders.push_back(core::joinPath(home, ".local/share"));
  }
  std::string dataDirs = var("XDG_DATA_DIRS");
  if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
  for (const auto& d : splitList(dataDirs)) {
    if (!d.empty()) folders.push_back(d);
  }
  std::vector<std::string> out;
  for (const auto& folder : folders) {
    auto text = core::readFileLimited(core::joinPath(folder, "applications/magpie.desktop"),
                                      kDesktopEntryLimit);
    // This may be empty or a bare command such as "magpie"; first() skips both, as neither is an
    // absolute path.
    if (text) out.push_back(desktopExec(*text));
  }
  return out;
}

std::vector<std::string> Finder::downloads() const {
  if (home.empty()) return {};
  std::string folder = core::joinPath(home, "Downloads");
  struct Found {
    std::string path;
    // Stays empty when stat fails, for example on a dangling link; the file is still listed.
    std::optional<struct timespec> mtime;
  };
  std::vector<Found> found;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!core::startsWith(name, "magpie") || !core::endsWith(name, ".exe")) continue;
      Found f{core::joinPath(folder, name), std::nullopt};
      struct stat st {};
      if (::stat(f.path.c_str(), &st) == 0) f.mtime = st.st_mtim;
      found.push_back(std::move(f));
    }
    ::closedir(d);
  }
  // readdir promises no order, so sorting by path first gives files with equal times a fixed
  // order, which the stable sort by newest time then keeps.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.path < b.path; });
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (!a.mtime || !b.mtime) return false;
    if (a.mtime->tv_sec != b.mtime->tv_sec) return a.mtime->tv_sec > b.mtime->tv_sec;
    return a.mtime->tv_nsec > b.mtime->tv_nsec;
  });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.path));
  return out;
}

// Candidates are tried strictly in order, and a folder is searched for every name before the next
// candidate: "/usr/local/bin" becomes "/usr/local/bin/magpie" on Linux.
std::string Finder::first(const std::vector<std::string>& paths) const {
  for (const auto& candidate : paths) {
    if (candidate.empty() || !core::isAbsPath(candidate)) continue;
    if (isDir(candidate)) {
      for (const auto& name : names()) {
        std::string hit = usable(core::joinPath(candidate, name));
        if (!hit.empty()) return hit;
      }
      continue;
    }
    std::string hit = usable(candidate);
    if (!hit.empty()) return hit;
  }
  return {};
}

// Links are resolved first, so the tests below apply to the real file and its path is what the
// caller gets. A missing file or dangling link fails at realpath and gives an empty string.
std::string Finder::usable(const std::string& path) const {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return {};
  std::string target = resolved;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  if (goos == Os::windows) {
    std::string ext = extensionOf(target);
    if (ext == ".exe") return target;
    if (ext != ".cmd") return {};
    // A .cmd launcher stands for the executable beside it.
    auto all = names();
    // The bound of 3 takes in the .exe names and leaves out magpie.cmd, which is itself a
    // launcher.
    for (size_t i = 0; i < 3 && i < all.size(); ++i) {
      std::string beside = core::joinPath(core::parentDir(target), all[i]);
      char real[PATH_MAX];
      struct stat bs {};
      if (::realpath(beside.c_str(), real) && ::stat(real, &bs) == 0 && !S_ISDIR(bs.st_mode) &&
          extensionOf(real) == ".exe") {
        return real;
      }
    }
    return {};
  }
  // One execute bit, of owner, group or others, is enough: mode 0755 passes and 0644 does not.
  if ((st.st_mode & 0111) == 0) return {};
  return target;
}

// The Spotlight and shell sources hold a reference to the runner, so it must outlive the returned
// Finder. They read the environment when called, not when built here.
Finder systemFinder(Os goos, core::ProcessRunner& runner) {
  Finder f;
  f.goos = goos;
  f.home = ownHome();
  f.env = ownEnv;
  if (goos == Os::darwin) {
    f.apps = {"/Applications"};
    f.system = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
    f.spotlight = [&runner] { return spotlight(runner, core::currentEnvironment()); };
  } else {
    f.system = {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/usr/bin", "/snap/bin"};
  }
  if (goos != Os::windows) {
    f.shell_path = [&runner] {
      return loginShellPath(runner, ownEnv("SHELL"), core::currentEnvironment());
    };
  }
  return f;
}

std::string locateInstalled(Os goos, core::ProcessRunner& runner) {
  std::string fixed = ownEnv("VELLOR_MAGPIE_BINARY");
  if (!fixed.empty()) return fixed;
  return systemFinder(goos, runner).find();
}

std::vector<std::string> spotlight(core::ProcessRunner& runner,
                                   const std::vector<std::string>& env) {
  core::Command cmd;
  cmd.program = "mdfind";
  cmd.args = {std::string("kMDItemCFBundleIdentifier == '") + kBundleID + "'"};
  cmd.env = env;
  cmd.limit = kSpotlightLimit;
  auto ran = runner.run(Context(), cmd);
  // A failed run counts as no candidates, so the search simply goes on to the next source.
  if (ran.error) return {};
  return spotlit(ran.value.output);
}

// "/Applications/magpie.app" becomes "/Applications/magpie.app/Contents/MacOS/magpie"; lines that
// do not end in ".app" are dropped.
std::vector<std::string> spotlit(std::string_view output) {
  std::vector<std::string> out;
  std::string text = core::trim(output);
  if (text.empty()) return out;
  for (const auto& raw : core::split(text, '\n')) {
    std::string line = core::trim(raw);
    if (core::endsWith(line, ".app")) out.push_back(line + "/Contents/MacOS/magpie");
  }
  return out;
}

std::vector<std::string> loginShellPath(core::ProcessRunner& runner, const std::string& shell,
                                        const std::vector<std::string>& env) {
  std::string program = shell;
  // Without an absolute shell path, zsh is used if it can be executed, else sh.
  if (!core::isAbsPath(program)) {
    program = ::access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/sh";
  }
  // $PATH is left for the shell to expand, after its start-up files have run; the double quotes
  // keep folders with spaces whole.
  const std::string script =
      std::string("printf '") + kPathMarker + "%s" + kPathMarker + "' \"$PATH\"";
  // The interactive try comes first because many users set PATH in files that only an interactive
  // shell reads, such as .zshrc. The plain login shell is the fallback when that yields no path.
  for (const char* flag : {"-ilc", "-lc"}) {
    core::Command cmd;
    cmd.program = program;
    cmd.args = {flag, script};
    cmd.env = env;
    cmd.limit = kShellLimit;
    // Start-up files may print, fail or even exit non-zero after the printf; only
    // the text between the markers counts.
    auto ran = runner.run(Context(), cmd);
    std::string path = between(ran.value.output);
    if (!path.empty()) return core::split(path, ':');
  }
  return {};
}

// Text around the markers is ignored: "hi__vellor_path__/a:/b__vellor_path__bye" gives "/a:/b".
// The second search starts past the first marker, so it cannot find the same one again.
std::string between(std::string_view output) {
  std::string_view marker = kPathMarker;
  size_t a = output.find(marker);
  if (a == std::string_view::npos) return {};
  size_t start = a + marker.size();
  size_t b = output.find(marker, start);
  if (b == std::string_view::npos) return {};
  return core::trim(output.substr(start, b - start));
}

std::string desktopExec(std::string_view entry) {
  bool inEntry = false;
  for (const auto& raw : core::split(entry, '\n')) {
    std::string line = core::trim(raw);
    if (core::startsWith(line, "[")) {
      // Each group header switches this on or off, so an Exec= line in another group, such as a
      // desktop action, is passed over.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    // The first Exec= line in the group settles the answer, even an empty one:
    // "Exec=/usr/bin/magpie tray" gives "/usr/bin/magpie".
    if (inEntry && core::startsWith(line, "Exec=")) return firstWord(core::trim(line.substr(5)));
  }
  return {};
}

// Quotes let a path hold spaces: "/opt/my app/magpie" in quotes, followed by arguments, gives the
// whole path. An opening quote that is never closed gives an empty string.
std::string firstWord(std::string_view text) {
  if (!text.empty() && text.front() == '"') {
    size_t close = text.find('"', 1);
    if (close == std::string_view::npos) return {};
    return std::string(text.substr(1, close - 1));
  }
  // Without a space, find returns npos and the minimum selects the whole text.
  return std::string(text.substr(0, std::min(text.find(' '), text.size())));
}

}  // namespace vel::magpie
