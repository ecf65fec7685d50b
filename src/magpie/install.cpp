// Installing and upgrading Magpie: the release feed, the build for this computer, a
// verified download (through the mirror when one is set), the file or bundle put in
// place by one rename, the old instance asked to quit, and the new one started.

#include "magpie/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "core/files.h"
#include "core/text.h"
#include "download/messages.h"
#include "download/place.h"
#include "magpie/app.h"
#include "magpie/environment.h"
#include "magpie/feed.h"
#include "magpie/messages.h"
#include "magpie/webkit.h"

namespace vel::magpie {
namespace {

using namespace std::chrono_literals;
using download::FailReason;
using download::withReason;

constexpr char kBundle[] = "magpie.app";
constexpr char kEntryName[] = "magpie.desktop";
constexpr size_t kEntryLimit = 64 << 10;
constexpr auto kToolLimit = 10s;
constexpr auto kGoneEvery = 300ms;

Error cancelled() {
  return withReason(FailReason::cancelled, err(download::msg::kCancelled));
}

// A downloaded file that is deleted when it goes out of scope, unless it was moved.
struct Download {
  std::string path;
  ~Download() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Characters a desktop entry's Exec value cannot carry in a bare argument.
bool needsQuotes(std::string_view program) {
  for (char c : program) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == '`' || c == '$' ||
        c == '%' || c == ';' || c == '<' || c == '>' || c == '|' || c == '&' || c == '*' ||
        c == '?' || c == '#' || c == '(' || c == ')' || c == '~') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string desktopEntry(const std::string& program) {
  std::string exec = program;
  if (needsQuotes(program)) {
    // Inside the quotes \ " ` $ are escaped; then the value's own escaping doubles
    // every backslash. A literal % is written %%.
    std::string arg;
    for (char c : program) {
      if (c == '\\' || c == '"' || c == '`' || c == '$') arg.push_back('\\');
      arg.push_back(c);
    }
    exec = core::replaceAll(core::replaceAll("\"" + arg + "\"", "\\", "\\\\"), "%", "%%");
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=magpie\n"
         "Comment=Every agent's model. One place.\n"
         "Exec=" +
         exec +
         " %u\n"
         "Icon=magpie\n"
         "Categories=Development;Utility;\n"
         "MimeType=x-scheme-handler/magpie;\n"
         "Terminal=false\n";
}

std::string quitHint(Os goos) {
  switch (goos) {
    case Os::darwin:
      return msg::kQuitHintMac;
    case Os::windows:
      return msg::kQuitHintWindows;
    case Os::linux_:
      break;
  }
  return msg::kQuitHintOther;
}

std::vector<int> processIds(std::string_view output) {
  std::vector<int> out;
  size_t i = 0;
  while (i < output.size()) {
    size_t start = output.find_first_not_of(" \t\r\n\v\f", i);
    if (start == std::string_view::npos) break;
    size_t end = std::min(output.find_first_of(" \t\r\n\v\f", start), output.size());
    std::string_view word = output.substr(start, end - start);
    i = end;
    if (!std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    auto n = core::parseInt64(word);
    if (!n || *n <= 0 || *n > INT32_MAX) continue;
    int pid = static_cast<int>(*n);
    if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
  }
  return out;
}

std::string locateIsolated(Os goos, const std::string& home, const std::string& apps,
                           const std::string& localAppData) {
  const char* fixed = std::getenv("VELLOR_MAGPIE_BINARY");
  if (fixed && *fixed) return fixed;
  if (home.empty()) return {};
  Finder f;
  f.goos = goos;
  f.home = home;
  std::vector<std::string> places;
  switch (goos) {
    case Os::darwin:
      for (const std::string& dir : {apps, core::joinPath(home, "Applications")}) {
        if (!dir.empty())
          places.push_back(core::joinPath(dir, std::string(kBundle) + "/Contents/MacOS/magpie"));
      }
      break;
    case Os::windows:
      places.push_back(core::joinPath(
          localAppData.empty() ? core::joinPath(home, "AppData/Local") : localAppData,
          "Programs/magpie/magpie.exe"));
      break;
    case Os::linux_:
      places.push_back(core::joinPath(home, ".local/bin/magpie"));
      break;
  }
  return f.first(places);
}

std::vector<int> ownerIds(std::string_view output) {
  std::string numbers;
  for (size_t at = output.find("pid="); at != std::string_view::npos;
       at = output.find("pid=", at + 4)) {
    size_t end = output.find_first_not_of("0123456789", at + 4);
    numbers +=
        std::string(output.substr(at + 4, end == std::string_view::npos ? end : end - at - 4));
    numbers += ' ';
  }
  return processIds(numbers);
}

// The steps of an install, with App's lock taken only where they say so.
struct AppInstall {
  App& app;

  Error run(const Context& ctx) {
    // 3. The build to replace, if any.
    std::string target;
    {
      auto held = app.mu_.acquire(ctx);
      if (!held) return ctx.err() ? cancelled() : held.error();
      target = upgradeTarget();
    }
    // 4. Fetched and placed without the lock: status polls go on meanwhile.
    auto placed = fetch(ctx, target);
    if (placed.value.empty()) return placed.error;
    // 5. The new build is the one from now on; the old one goes, the new one starts.
    auto held = TRY(app.mu_.acquire(ctx));
    app.found_ = placed.value;
    app.missed_at_.reset();
    TRY(quitRunning(ctx));
    auto started = app.prepare(ctx);
    if (!started) {
      return withReason(FailReason::not_started, wrap(msg::kNotStarted, started.error()));
    }
    // Everything is done but the link registration, which says what went wrong.
    return placed.error;
  }

  // The current executable, except that an isolated run replaces only a copy inside
  // its own home or applications folder: a real installation outside stays as it is.
  std::string upgradeTarget() {
    std::string path = app.binaryPath();
    if (path.empty() || !app.isolated()) return path;
    auto inside = [&](const std::string& dir) {
      if (dir.empty()) return false;
      auto p = core::canonicalPath(path);
      auto d = core::canonicalPath(dir);
      return p && d && core::within(*p, *d);
    };
    return inside(app.home_) || inside(app.apps_) ? path : std::string();
  }

  // Downloads and places the build; gives the new executable. A placed build with an
  // error beside it is in place but not wholly registered.
  Outcome<std::string> fetch(const Context& ctx, const std::string& target) {
    // 1.
    std::string site = app.site_.empty() ? publicSite() : app.site_;
    std::shared_ptr<core::HttpClient> client =
        app.downloader_.client ? app.downloader_.client : core::defaultHttpClient();
    auto feed = fetchFeed(ctx, *client, site);
    if (!feed) {
      // Cancelled while the feed was read: the user asked for it, the feed is fine.
      if (ctx.err()) return {"", cancelled()};
      return {"",
              withReason(FailReason::feed_unreadable, wrap(msg::kFeedUnreadable, feed.error()))};
    }
    // 2.
    bool webkit = app.goos_ == Os::linux_ && hasWebKit(*app.runner_, app.environ_());
    auto file = usableAsset(*feed, assetName(app.goos_, app.arch_, webkit), releasePrefix());
    if (!file) return {"", withReason(FailReason::no_asset, err(msg::kNoAsset))};
    // 3.
    std::string version = feed->version;
    app.install_.Set([&version](download::Progress& p) { p.version = version; });
    // 4. A mirror serves the same file under the whole official address.
    std::string from = app.mirror_.empty() ? file->url : app.mirror_ + file->url;
    // 5.
    if (app.goos_ == Os::darwin) return placeBundle(ctx, from, *file, target);
    // 6.
    auto [folder, name] = placeFor(target);
    std::string program = TRY(placeFile(ctx, from, *file, folder, name));
    if (app.goos_ == Os::linux_ && webkit) {
      if (Error e = menuEntry(ctx, program)) return {program, wrap(msg::kNoMenuEntry, e)};
    }
    return {program, {}};
  }

  // Folder and file name of a single executable.
  std::pair<std::string, std::string> placeFor(const std::string& target) {
    if (!target.empty()) return {core::parentDir(target), core::baseName(target)};
    if (app.goos_ == Os::windows) {
      std::string local = app.lookup("LOCALAPPDATA");
      if (local.empty()) local = core::joinPath(app.home_, "AppData/Local");
      return {core::joinPath(local, "Programs/magpie"), "magpie.exe"};
    }
    return {core::joinPath(app.home_, ".local/bin"), "magpie"};
  }

  // macOS: the bundle goes where the old one is, else into the applications folder.
  Outcome<std::string> placeBundle(const Context& ctx, const std::string& from,
                                   const download::File& file, const std::string& target) {
    std::string bundle = bundleOf(target);
    std::string folder = !bundle.empty()      ? core::parentDir(bundle)
                         : !app.apps_.empty() ? app.apps_
                                              : download::Applications(app.home_);
    Download zip{TRY(download::Fetch(ctx, from, file, folder, app.install_, app.downloader_))};
    download::Ditto ditto{app.runner_.get(), "ditto", app.environ_()};
    std::string placed = TRY(download::MacApp(ctx, zip.path, kBundle, folder, ditto));
    return {core::joinPath(placed, "Contents/MacOS/magpie"), {}};
  }

  // The download lands beside its target, becomes executable and takes the target's
  // name in one rename: the old file stays whole until that moment.
  Result<std::string> placeFile(const Context& ctx, const std::string& from,
                                const download::File& file, const std::string& folder,
                                const std::string& name) {
    Download fetched{TRY(download::Fetch(ctx, from, file, folder, app.install_, app.downloader_))};
    std::string target = core::joinPath(folder, name);
    auto notPlaced = [](Error cause) {
      return withReason(FailReason::not_placed, wrap(msg::kNotPlaced, cause));
    };
    if (::chmod(fetched.path.c_str(), 0755) != 0) {
      return fail(notPlaced(core::sysError("chmod", fetched.path, errno)));
    }
    if (::rename(fetched.path.c_str(), target.c_str()) != 0) {
      return fail(notPlaced(core::sysError("rename", fetched.path, errno)));
    }
    fetched.path.clear();
    // The file is in place; a folder that cannot be flushed only risks a crash losing it.
    static_cast<void>(core::syncDir(folder));
    return target;
  }

  // Linux: magpie: links (the import link among them) open the installed build.
  Error menuEntry(const Context& ctx, const std::string& program) {
    std::string data = app.lookup("XDG_DATA_HOME");
    std::string folder = core::isAbsPath(data)
                             ? core::joinPath(data, "applications")
                             : core::joinPath(app.home_, ".local/share/applications");
    TRY(core::makeDirs(folder, 0755));
    std::string path = core::joinPath(folder, kEntryName);
    std::string entry = desktopEntry(program);
    // An entry of someone else's making is kept beside it before it is replaced.
    if (auto old = core::readFileLimited(path, kEntryLimit); old && *old != entry) {
      TRY(core::writeFileAtomic(core::joinPath(folder, ".magpie.desktop.bak"), *old, 0644,
                                ".magpie-desktop-"));
    }
    TRY(core::writeFileAtomic(path, entry, 0644, ".magpie-desktop-"));
    // The desktop's caches are a convenience: the entry itself is what counts.
    static_cast<void>(tool(ctx, "update-desktop-database", {folder}, app.env()));
    static_cast<void>(
        tool(ctx, "xdg-mime", {"default", kEntryName, "x-scheme-handler/magpie"}, app.env()));
    return {};
  }

  Outcome<core::RunOutput> tool(const Context& ctx, const std::string& program,
                                std::vector<std::string> args, std::vector<std::string> env) {
    core::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.env = std::move(env);
    cmd.limit = kToolLimit;
    return app.runner_->run(ctx, cmd);
  }

  // Makes a running old instance quit (App's lock held).
  Error quitRunning(const Context& ctx) {
    // 1. An isolated run stops the gateway child it keeps.
    if (app.isolated()) {
      if (app.serve_) {
        restarting();
        app.stopServe();
      }
      return {};
    }
    // 2. (6.) Nothing answers as Magpie: nothing to do.
    if (!app.hello(ctx)) return {};
    restarting();
    int port = TRY(app.port());
    std::vector<int> pids = listeners(ctx, port);
    // 3.
    for (int pid : pids) askQuit(ctx, pid);
    // 4-5.
    bool gone = !pids.empty() && waitGone(ctx, [&] {
      if (app.hello(ctx)) return true;
      return std::any_of(pids.begin(), pids.end(), [&](int pid) { return alive(ctx, pid); });
    });
    if (!gone) {
      return withReason(FailReason::not_quit, errorf(msg::kNotQuit, quitHint(app.goos_)));
    }
    return {};
  }

  void restarting() {
    app.install_.Set([](download::Progress& p) { p.state = download::State::restarting; });
  }

  // The processes listening on the gateway's port; none when that cannot be told.
  std::vector<int> listeners(const Context& ctx, int port) {
    auto out =
        app.goos_ == Os::windows
            ? tool(ctx, "powershell",
                   {"-NoProfile", "-Command",
                    core::format("(Get-NetTCPConnection -State Listen -LocalPort %d)"
                                 ".OwningProcess",
                                 port)},
                   app.environ_())
            : tool(ctx, "lsof", {"-nP", core::format("-iTCP:%d", port), "-sTCP:LISTEN", "-t"},
                   app.environ_());
    if (!out.error) return processIds(out.value.output);
    // Linux without lsof: the socket tool most systems carry names the owners as pid=N.
    if (app.goos_ == Os::linux_ && !ran(out.error)) {
      auto ss = tool(ctx, "ss", {"-Hltnp", core::format("sport = :%d", port)}, app.environ_());
      if (!ss.error) return ownerIds(ss.value.output);
    }
    return {};
  }

  // True when the program started at all, whatever its exit status.
  static bool ran(const Error& e) {
    return !e || e.as<core::ExitError>() || e.as<core::TimeLimitError>();
  }

  void askQuit(const Context& ctx, int pid) {
    std::string id = std::to_string(pid);
    // A process that is gone already, or will not listen, shows in the wait.
    if (app.goos_ == Os::windows) {
      static_cast<void>(tool(ctx, "taskkill", {"/PID", id}, app.environ_()));
    } else {
      static_cast<void>(tool(ctx, "kill", {"-s", "TERM", id}, app.environ_()));
    }
  }

  bool alive(const Context& ctx, int pid) {
    if (app.goos_ == Os::windows) return false;
    auto out = tool(ctx, "ps", {"-o", "stat=", "-p", std::to_string(pid)}, app.environ_());
    if (out.error) return false;
    std::string stat = core::trim(out.value.output);
    return !stat.empty() && stat.front() != 'Z';
  }

  // True as soon as `there` says no; false when the wait ran out with it still there
  // or the caller gave up.
  bool waitGone(const Context& ctx, const std::function<bool()>& there) {
    auto deadline = core::Clock::now() + app.quit_wait_;
    while (core::Clock::now() < deadline) {
      if (!there()) return true;
      auto left = deadline - core::Clock::now();
      if (ctx.sleep(std::min<core::Clock::duration>(kGoneEvery,
                                                    std::max<core::Clock::duration>(left, {})))) {
        return false;
      }
    }
    return !there();
  }
};

bool App::Installable() const {
  // An isolated run installs only from the feed it was given, never the public one.
  return !home_.empty() && !(isolated() && site_.empty());
}

download::Progress App::InstallProgress() const {
  return install_.Get();
}

Error App::Install(const Context& ctx) {
  // 1.
  if (!Installable()) return err(msg::kCannotInstallHere);
  // 2. One install at a time: a second call leaves the running one be.
  if (!install_.Begin()) return {};
  Error e = AppInstall{*this}.run(ctx);
  // 6.
  install_.Finish(e);
  return e;
}

}  // namespace vel::magpie
