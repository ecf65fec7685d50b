#include "startup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "app/service.h"
#include "cherry/app.h"
#include "core/crypto.h"
#include "core/embed.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "fx/rate.h"
#include "localstate/store.h"
#include "magpie/app.h"
#include "magpie/feed.h"
#include "platform/client.h"
#include "runtime_config.h"
#include "serve/server.h"
#include "session/keychain.h"
#include "shell/window.h"
#include "update/platform.h"
#include "update/preview.h"
#include "update/self_updater.h"
#include "version.h"
#include "window_module.h"

VEL_EMBEDDED_TREE(vel_frontend_tree)

namespace vel {
namespace {

const char kUsage[] =
    "usage: velloran [--serve [--port N]] [--version] [--help]\n"
    "  (no flag)   open the Velloran window\n"
    "  --serve     serve the window's pages on 127.0.0.1 for a browser instead\n"
    "  --port N    the port for --serve (default 47615, or a free one when taken)\n";

// A locked keyring asks the user to unlock it; give them time to type.
constexpr std::chrono::seconds kKeychainTimeLimit{60};
constexpr char kSessionDiscard[] = "session-discard.json";

struct Flags {
  bool serve = false;
  int port = 0;
  bool port_given = false;
  bool help = false;
  bool version = false;
};

Result<Flags> parseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--") && a.size() > 2) a = a.substr(1);  // -serve and --serve alike
    if (a == "-serve") {
      f.serve = true;
    } else if (a == "-help" || a == "-h") {
      f.help = true;
    } else if (a == "-version") {
      f.version = true;
    } else if (a == "-port" || a.starts_with("-port=")) {
      std::string value;
      if (a == "-port") {
        if (i + 1 >= argc) return fail(err("flag needs an argument: --port"));
        value = argv[++i];
      } else {
        value = a.substr(6);
      }
      auto port = core::parseInt64(value);
      if (!port || *port < 1 || *port > 65535) {
        return fail(errorf("invalid port %q for --port", value));
      }
      f.port = static_cast<int>(*port);
      f.port_given = true;
    } else {
      return fail(errorf("flag provided but not defined: %s", argv[i]));
    }
  }
  if (f.port_given && !f.serve) return fail(err("--port only applies to --serve"));
  return f;
}

// One line with the local date-time prefix, as every start-up failure is reported.
void reportDesktopError(const Error& e) {
  std::string line = core::localStamp(std::chrono::system_clock::now()) + " " + e.message() + "\n";
  std::fputs(line.c_str(), stderr);
}

enum class Mode { window, serve };

// The public half of the stand-in release host's test key (standins/site/updates.h).
// Only a fixture run that names VELLOR_UPDATE_FEED trusts it.
constexpr char kFixtureReleaseKey[] = "uJJBX1xM2H5I+hWZxWh0GAbVCaEXDaz6Rr48CiM/7ng=";

struct UpdaterSetup {
  Mode mode = Mode::serve;
  std::string feed;               // a fixture run's stand-in release host, or empty
  std::vector<std::string> args;  // this run's arguments, for starting the new version
  std::function<void()> quit;
  app::OpenURL open_url;
};

// The updater: in fixture mode the preview, or the real one against the stand-in
// release host that VELLOR_UPDATE_FEED names; otherwise the real one with the
// embedded releases settings.
Result<std::shared_ptr<update::AppUpdater>> newUpdater(const RuntimeConfig& cfg, const Getenv& env,
                                                       UpdaterSetup setup) {
  const std::string& feed = setup.feed;
  if (cfg.fixture && feed.empty()) {
    auto mode = TRY(update::previewMode(env("VELLOR_PREVIEW_UPDATE")));
    return std::shared_ptr<update::AppUpdater>(
        std::make_shared<update::Preview>(appVersion(), mode));
  }
  ReleaseSettings releases = TRY(readReleases());
  update::Options o;
  o.current = appVersion();
  o.repo = releases.repo;
  o.mirror = releases.mirror;
  o.public_key = releases.public_key;
  o.dir = core::joinPath(cfg.data_dir, "update");
  o.seen_file = core::joinPath(cfg.data_dir, "update-seen.json");
  o.quit = std::move(setup.quit);
  o.open_url = std::move(setup.open_url);
  if (cfg.fixture) {
    // A fixture run never replaces the program it runs from: the update lands on a
    // copy of its own in the fixture's home, and nothing is started afterwards (the
    // stand-ins belong to whoever started this run).
    o.public_key = core::base64Decode(kFixtureReleaseKey).value();
    o.mirror = feed + "/mirror/";
    o.code_host = feed + "/";
    std::string target = core::joinPath(cfg.data_dir, "engine-home/.local/bin/velloran");
    o.locate = [target] {
      update::Self self{update::Way::replace, target, false};
      if (core::makeDirs(core::parentDir(target), 0755)) self.way = update::Way::download;
      return update::placementFor(self, core::systemProcessRunner(), {}, {}, update::hostArch());
    };
  } else {
    update::Platform platform;
    platform.where.appimage = env("APPIMAGE");
    platform.where.appdir = env("APPDIR");
    // Serve mode runs in a terminal: it ends after an update and is started again
    // by hand; the window starts the new version itself.
    platform.reopen = setup.mode == Mode::window;
    platform.args = std::move(setup.args);
    platform.downloads = o.dir;
    o.locate = [platform = std::move(platform)] { return update::placementFor(platform); };
  }
  auto made = TRY(update::SelfUpdater::New(std::move(o)));
  return std::shared_ptr<update::AppUpdater>(std::move(made));
}

// Serve mode's quit after an update: the same way out as Ctrl-C, noting why.
std::atomic<bool>& quitForUpdate() {
  static std::atomic<bool> asked{false};
  return asked;
}

// The program that opens pages in the browser: VELLOR_OPENER when set (a browser of
// the user's choice, or a stand-in for tests), else the system's.
std::string opener(const Getenv& env) {
  std::string chosen = core::trim(env("VELLOR_OPENER"));
  return chosen.empty() ? app::systemOpener() : chosen;
}

// Blocks SIGINT and SIGTERM in every thread started from here on, so the main thread
// can wait for them with sigwait and close the service in order.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

struct Started {
  RuntimeConfig cfg;
  std::unique_ptr<shell::Window> window;  // window mode only
  std::unique_ptr<app::Service> service;
  std::shared_ptr<update::AppUpdater> updater;
  std::shared_ptr<const app::Handler> handler;
  bool quiet = false;  // the window handed over to another instance: end with status 0
};

// The start-up sequence shared by the window and serve mode, up to the bridge handler.
Result<Started> startComponents(const Getenv& env, Mode mode, std::vector<std::string> args) {
  Started s;
  std::string configDir = TRY(userConfigDir(env));
  std::string homeDir = TRY(userHomeDir(env));
  s.cfg = TRY(readRuntime(env, configDir, homeDir));
  const RuntimeConfig& cfg = s.cfg;
  // Every variable is checked before anything starts, so a refused one is the only
  // thing start-up says.
  std::string mirror = TRY(mirrorPrefix(env));
  std::string magpieFeedSite = TRY(magpieSite(cfg, env, mirror));
  std::string updateSite = TRY(updateFeed(cfg, env));

  if (mode == Mode::window) {
    const shell::WindowModule* windows = TRY(loadWindowModule());
    auto launch = TRY(windows->create(shell::AppOptions{appId()}));
    if (launch.handedOver()) {
      s.quiet = true;
      return s;
    }
    s.window = std::move(launch.window);
  }

  // The remembered sign-in lives in the system's secret store; fixture runs keep
  // their session in memory and never touch it.
  std::shared_ptr<platform::TokenStore> tokens;
  // Records the user was told were not remembered are noted in the data directory, so
  // one that reaches the keyring late is not used.
  if (!cfg.fixture) {
    tokens = std::make_shared<session::Keychain>(appId(), kKeychainTimeLimit,
                                                 core::joinPath(cfg.data_dir, kSessionDiscard));
  }
  std::shared_ptr<platform::Client> client = platform::Client::New(cfg.base_url, tokens);
  client->SetVersion(appVersion());
  // Bounded by the keychain's own time limit.
  if (client->Restore(Context())) {
    std::fputs("Secure session unavailable; sign in again.\n", stderr);
  }

  double reference = TRY(referenceRate(env));
  fx::RateFunc rates = chooseRates(cfg, reference);

  magpie::Options engineOptions;
  engineOptions.environment = cfg.engine_env;
  engineOptions.mirror = mirror;
  engineOptions.site = magpieFeedSite;
  auto engine = std::make_shared<magpie::App>(std::move(engineOptions));

  core::FileTree frontend(embedded::vel_frontend_tree);
  core::FileTree icons = frontend.sub("icons");

  app::OpenURL openUrl = app::programOpener(core::systemProcessRunner(), opener(env));
  UpdaterSetup updates;
  updates.mode = mode;
  updates.feed = updateSite;
  updates.args = std::move(args);
  updates.open_url = openUrl;
  if (s.window) {
    updates.quit = s.window->quitFunction();
  } else {
    updates.quit = [] {
      quitForUpdate() = true;
      ::kill(::getpid(), SIGTERM);
    };
  }
  s.updater = TRY(newUpdater(cfg, env, std::move(updates)));

  CherrySetup cherrySetting = TRY(cherrySetup(cfg, env, homeDir));
  cherry::Options cherryOptions;
  cherryOptions.open = openUrl;
  cherryOptions.path = cherrySetting.app;
  cherryOptions.feed = cherrySetting.feed;
  cherryOptions.no_install = cherrySetting.no_install;
  cherryOptions.home = cherrySetting.home;
  if (cfg.fixture) {
    // A fixture run sees only its own stand-ins, never the desktop's link handlers:
    // import links go straight to the stand-in app.
    cherryOptions.hand_to_app = true;
    cherryOptions.data_home = core::joinPath(cherrySetting.home, ".local/share");
    cherryOptions.handler = [] { return cherry::Handler{}; };
  } else if (std::string xdg = env("XDG_DATA_HOME"); core::isAbsPath(xdg)) {
    cherryOptions.data_home = xdg;
  }
  auto imageApp = std::make_shared<cherry::App>(std::move(cherryOptions));

  app::Options options;
  options.platform = client;
  options.engine = engine;
  options.data_dir = cfg.data_dir;
  options.open_url = openUrl;
  options.image_app = imageApp;
  options.fixture = cfg.fixture;
  options.icons = icons;
  options.vendor_first = false;
  options.rates = rates;
  options.updater = s.updater;
  options.magpie_page = magpie::publicSite();
  options.cherry_page = cherry::downloadPage();
  // Window mode tells the user of a low balance while the window is behind others.
  if (s.window) options.notifier = s.window->notifier();
  auto service = app::Service::New(std::move(options));
  if (!service) {
    // Another process owns the data directory. The window steps aside quietly, as its
    // single-instance hand-over does; serve mode has nothing to hand over to and
    // reports the folder in use as a start-up error.
    if (mode == Mode::window && service.error().is(localstate::errInUse())) {
      s.quiet = true;
      return s;
    }
    return fail(service.error());
  }
  s.service = std::move(*service);
  s.handler = TRY(s.service->MakeHandler(frontend));
  return s;
}

// Closes what start-up built, in order: the service (it cancels running requests and
// waits for the gated operation), then the updater.
Error closeAll(Started& s) {
  Error closeError = s.service ? s.service->Close() : Error();
  if (s.updater) s.updater->Close();
  return closeError;
}

// The window's pages run little script: the engine's optimising compiler tiers buy
// nothing there and cost the web process some 9 MiB once the mascot's frames have run
// a while. The web process takes its settings from the environment it inherits, so
// they are set here, while this is still the only thread; a setting the user made
// stays.
void tuneWebProcess() {
  ::setenv("JSC_useDFGJIT", "false", 0);
  ::setenv("JSC_useFTLJIT", "false", 0);
}

int runDesktop(std::vector<std::string> args) {
  tuneWebProcess();
  auto windows = loadWindowModule();
  if (!windows) {
    reportDesktopError(windows.error());
    return 1;
  }
  if (!(*windows)->hasDisplay()) {
    reportDesktopError(err(std::string((*windows)->noDisplayMessage)));
    return 1;
  }
  auto started = startComponents(processEnv(), Mode::window, std::move(args));
  if (!started) {
    reportDesktopError(started.error());
    return 1;
  }
  Started& s = *started;
  if (s.quiet) return 0;
  app::Service* service = s.service.get();
  // The window may close the service early; closeAll() below closes it again and
  // reports what the first close said.
  s.window->setOnShutdown([service] { static_cast<void>(service->Close()); });
  s.window->setHandler(s.handler);
  if (s.updater) s.updater->Start();
  shell::WindowOptions window;
  // A fixture run keeps the web view's storage inside its own data directory.
  if (s.cfg.fixture) window.storage_dir = s.cfg.data_dir + "/webkit";
  Error loop = s.window->run(window);
  Error closeError = closeAll(s);
  if (Error e = loop ? loop : closeError) {
    reportDesktopError(e);
    return 1;
  }
  return 0;
}

int runServe(const Flags& flags, std::vector<std::string> args) {
  sigset_t stopSignals = blockStopSignals();
  auto started = startComponents(processEnv(), Mode::serve, std::move(args));
  if (!started) {
    reportDesktopError(started.error());
    return 1;
  }
  Started& s = *started;
  if (s.quiet) return 0;
  serve::Options options{flags.port, flags.port_given};
  auto server = serve::Server::Start(s.handler, options);
  if (!server) {
    reportDesktopError(server.error());
    if (Error closeError = closeAll(s)) reportDesktopError(closeError);
    return 1;
  }
  std::cout << "Velloran is serving at " << (*server)->launchURL() << std::endl;
  if (s.updater) s.updater->Start();

  int sig = 0;
  sigwait(&stopSignals, &sig);

  // Closing the service first cancels running requests, so the server's workers finish
  // promptly.
  Error closeError = closeAll(s);
  (*server)->Stop();
  if (quitForUpdate()) {
    std::cout << "Velloran has been updated; start it again to use the new version." << std::endl;
  }
  if (closeError) {
    reportDesktopError(closeError);
    return 1;
  }
  return 0;
}

}  // namespace

int runMain(int argc, char** argv) {
  auto flags = parseFlags(argc, argv);
  if (!flags) {
    std::fprintf(stderr, "%s\n%s", flags.error().message().c_str(), kUsage);
    return 2;
  }
  if (flags->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (flags->version) {
    std::printf("Velloran %s\n", appVersion().c_str());
    return 0;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (flags->serve) return runServe(*flags, std::move(args));
  return runDesktop(std::move(args));
}

}  // namespace vel
