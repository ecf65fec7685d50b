/*
 * Finds Magpie's executable, builds the environment it is given, and reports whether it is
 * installed, running and recent enough. The constructor fills each unset hook with the real thing,
 * and the rest of the code goes through those members. Status and Show take mu_ first, then call
 * helpers that expect it held; binaryPath supplies the path both work from. Rescan takes no lock
 * and only raises a flag that binaryPath consumes. The last status has its own small lock, so it
 * can be answered while mu_ is busy.
 */
#include "magpie/app.h"

#include <sys/stat.h>

#include "core/files.h"
#include "core/text.h"
#include "magpie/environment.h"
#include "magpie/install.h"
#include "magpie/locate.h"
#include "magpie/messages.h"
#include "magpie/provider.h"
#include "magpie/versions.h"

namespace vel::magpie {

namespace {

using namespace std::chrono_literals;

// Defaults for hooks left unset. value_or tests presence, so a hook of zero is kept as zero.
constexpr auto kStartWait = 20s;
constexpr auto kModelsWait = 15s;
constexpr auto kQuitWait = 15s;

// Directories usually carry execute bits too, hence the explicit exclusion. stat follows symbolic
// links, so a link counts by its target, and a dangling one fails.
bool executable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         (st.st_mode & 0111) != 0;
}

// The deleter does nothing because the runner is only borrowed by reference; a default deleter
// would delete an object nobody here owns.
std::shared_ptr<core::ProcessRunner> systemRunner() {
  return std::shared_ptr<core::ProcessRunner>(&core::systemProcessRunner(),
                                              [](core::ProcessRunner*) {});
}

}  // namespace

const Error& errNotInstalled() {
  static const Error e =
      Error::make<engine::Failure>(engine::Trouble::not_installed, msg::kNotInstalled);
  return e;
}

const Error& errNotRunning() {
  static const Error e =
      Error::make<engine::Failure>(engine::Trouble::not_running, msg::kNotRunning);
  return e;
}

Os runningGoos() {
#if defined(__APPLE__)
  return Os::darwin;
#elif defined(_WIN32)
  return Os::windows;
#else
  return Os::linux_;
#endif
}

std::string runningArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

// For /Applications/Magpie.app/Contents/MacOS/magpie the match starts at 20, and adding 4 for
// ".app" keeps the first 24 characters, /Applications/Magpie.app.
std::string bundleOf(const std::string& path) {
  size_t at = path.find(".app/Contents/MacOS/");
  return at == std::string::npos ? std::string() : path.substr(0, at + 4);
}

std::unique_ptr<App> New(Options options) {
  return std::make_unique<App>(std::move(options));
}

// Members are initialised in the order the class declares them, so environment_ is already filled
// when stand_ins_ tests it. options.environment has been moved from by then and must not be tested
// instead.
App::App(Options options, Hooks hooks)
    : binary_(std::move(options.binary)),
      environment_(std::move(options.environment)),
      client_(hooks.client ? std::move(hooks.client) : core::defaultHttpClient()),
      goos_(hooks.goos.value_or(runningGoos())),
      arch_(hooks.arch.empty() ? runningArch() : hooks.arch),
      site_(std::move(options.site)),
      mirror_(std::move(options.mirror)),
      apps_(std::move(options.applications)),
      stand_ins_(environment_.empty() ? std::map<std::string, std::string>()
                                      : std::move(options.stand_ins)),
      runner_(hooks.runner ? std::move(hooks.runner) : systemRunner()),
      environ_(hooks.environ ? std::move(hooks.environ) : core::currentEnvironment),
      start_wait_(hooks.start_wait.value_or(kStartWait)),
      models_wait_(hooks.models_wait.value_or(kModelsWait)),
      website_(hooks.website.empty() ? kWebsite : hooks.website),
      temp_dir_(std::move(hooks.temp_dir)),
      downloader_(std::move(hooks.downloader)),
      quit_wait_(hooks.quit_wait.value_or(kQuitWait)),
      before_write_(std::move(hooks.before_write)) {
  // An isolated run never finds the real user's Magpie: only its own installs, or the
  // program VELLOR_MAGPIE_BINARY names.
  if (hooks.locate) {
    locate_ = std::move(hooks.locate);
  } else if (isolated()) {
    // home_ is still empty here. The lambda reads it through this when a search runs, after the
    // constructor has set it.
    locate_ = [this] { return locateIsolated(goos_, home_, apps_, lookup("LOCALAPPDATA")); };
  } else {
    locate_ = [this] { return locateInstalled(goos_, *runner_); };
  }
  home_ = lookup(goos_ == Os::windows ? "USERPROFILE" : "HOME");
  // An isolated run must not install into the real ~/Applications; without a folder
  // of its own it cannot install at all.
  if (isolated() && goos_ == Os::darwin && apps_.empty()) home_.clear();
}

App::~App() {
  // Waits for whatever still runs, however long: the child must not outlive us.
  auto held = mu_.acquire(Context::background());
  stopServe();
}

std::vector<std::string> App::env() const {
  std::vector<std::string> owned;
  if (isolated()) owned.push_back("MAGPIE_NO_ACCOUNTS=1");
  return launchEnv(environ_(), environment_, owned);
}

std::string App::lookup(std::string_view name) const {
  return lookupEnv(env(), name);
}

// A relative XDG_CONFIG_HOME is ignored. With HOME=/home/u and no XDG_CONFIG_HOME the result is
// /home/u/.config/magpie; USERPROFILE counts only when HOME is empty.
std::string App::configDir() const {
  auto e = env();
  std::string xdg = lookupEnv(e, "XDG_CONFIG_HOME");
  if (core::isAbsPath(xdg)) return core::joinPath(xdg, "magpie");
  std::string home = lookupEnv(e, "HOME");
  if (home.empty()) home = lookupEnv(e, "USERPROFILE");
  // Without a home the folder would be relative to wherever this program runs.
  if (!core::isAbsPath(home)) return {};
  return core::joinPath(home, ".config/magpie");
}

std::string App::settingsFile() const {
  std::string dir = configDir();
  return dir.empty() ? std::string() : core::joinPath(dir, "settings.json");
}

// A fixed binary_ is never searched for. Otherwise a known path is checked again on each call, and
// one that has vanished triggers a new search even if an earlier miss is on record, because the
// miss only counts while found_ is empty.
std::string App::binaryPath() {
  if (!binary_.empty()) {
    // A build installed over a fixed path's copy elsewhere is the one from then on.
    if (!found_.empty() && executable(found_)) return found_;
    return executable(binary_) ? binary_ : std::string();
  }
  if (rescan_.exchange(false)) missed_at_.reset();
  if (!found_.empty() && executable(found_)) return found_;
  // A failed search is remembered until somebody asks for a new one (Rescan).
  if (found_.empty() && missed_at_) return {};
  found_ = locate_();
  if (!executable(found_)) found_.clear();
  if (found_.empty()) missed_at_ = core::Clock::now();
  return found_;
}

// Atomic rather than guarded by mu_, so a caller is not held up behind a long operation.
void App::Rescan() {
  rescan_ = true;
}

engine::Status App::Status(const Context& ctx) {
  auto held = mu_.acquire(ctx);
  if (!held) {
    // Taken without mu_ here and inside it below; nothing that holds last_mu_ may wait for mu_.
    std::lock_guard last(last_mu_);
    if (last_) return *last_;
    engine::Status busy;
    busy.error = msg::kBusy;
    busy.reason = engine::Problem::busy;
    return busy;
  }
  engine::Status s = status(ctx);
  std::lock_guard last(last_mu_);
  last_ = s;
  return s;
}

// A gateway that is not running is no trouble: error stays empty and ready can be true with
// running false.
engine::Status App::status(const Context& ctx) {
  engine::Status s;
  // 1. The executable.
  std::string path = binaryPath();
  auto trouble = [&s](const Error& e, engine::Problem problem) {
    s.error = e.message();
    // A read given up half-way says nothing about Magpie.
    if (!e.cancelled()) s.reason = problem;
  };
  if (path.empty()) {
    trouble(errNotInstalled(), engine::Problem::not_installed);
    return s;
  }
  s.installed = true;
  std::string bundle = bundleOf(path);
  s.path = bundle.empty() ? path : bundle;
  // 2. The gateway: one loopback request when Magpie runs.
  if (auto p = port(); !p) {
    trouble(p.error(), engine::Problem::no_port);
  } else if (auto running = helloAt(ctx, *p)) {
    s.running = true;
    s.version = *running;
  } else if (!running.error().is(errNotRunning())) {
    trouble(running.error(), engine::Problem::port_taken);
  }
  // 3. The installed version, asked of the executable only when it changed.
  if (s.version.empty()) {
    auto installed = installedVersion(ctx, path);
    if (installed) {
      s.version = *installed;
    } else if (s.error.empty()) {
      trouble(installed.error(), engine::Problem::no_version);
    }
  }
  s.ready = s.error.empty() && !closed_;
  return s;
}

// A bundle is launched through open, with the tab after --args; a bare executable is started
// directly with the same two arguments.
Error App::Show(const Context& ctx, const engine::View& view) {
  auto held = TRY(mu_.acquire(ctx));
  std::string tab;
  if (view == engine::kViewHarnesses) {
    tab = "agents";
  } else if (view == engine::kViewUsage) {
    tab = "usage";
  } else {
    return err(msg::kUnknownView);
  }
  if (isolated()) return err(msg::kIsolatedWindow);
  std::string path = binaryPath();
  if (path.empty()) return errNotInstalled();
  std::string bundle = bundleOf(path);
  if (!bundle.empty()) {
    if (Error e = open(ctx, {"-a", bundle, "--args", "gui", tab})) {
      return Error::make<core::TextError>(msg::kCannotOpen, e);
    }
    return {};
  }
  return detach(path, {"gui", tab});
}

// The older of the installed and running versions counts. With 1.4 installed, 1.3 running and a
// minimum of 1.4, the answer is Outdated for 1.3. An unreadable installed version is Outdated with
// an empty version, while a failed hello is ignored, so Magpie need not be running.
Error App::ready(const Context& ctx, const std::string& minimum) {
  std::string path = binaryPath();
  if (path.empty()) return errNotInstalled();
  auto installed = installedVersion(ctx, path);
  if (!installed) return Error::make<engine::Outdated>("", minimum);
  std::string counted = *installed;
  // An old Magpie still running has not picked up an upgrade yet.
  auto running = hello(ctx);
  if (running && older(*running, counted)) counted = *running;
  if (older(counted, minimum)) return Error::make<engine::Outdated>(counted, minimum);
  return {};
}

}  // namespace vel::magpie
