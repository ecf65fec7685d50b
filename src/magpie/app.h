#pragma once
// magpie::App, the engine the service drives: it finds Magpie's executable, starts
// it, runs its sub-commands and talks to its gateway on 127.0.0.1.
//
// Two modes. Normally Magpie is the user's own: it is started as the tray app (or
// its bare gateway where the desktop libraries are missing) and left running. In an
// isolated run (a fixture, given an environment with a private HOME) this process
// keeps a `serve` child of its own, on a port it picks, and stops it on Close.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/http.h"
#include "core/json_fwd.h"
#include "core/lock.h"
#include "core/process.h"
#include "core/result.h"
#include "download/fetch.h"
#include "download/installer.h"
#include "download/progress.h"
#include "engine/engine.h"
#include "magpie/draw.h"
#include "magpie/locate.h"

namespace vel::magpie {

// Sentinels callers may recognise with Error::is.
const Error& errNotInstalled();  // no executable
const Error& errNotRunning();    // nothing answers on the gateway port

struct Options {
  std::string binary;                    // a fixed executable; empty: search for it
  std::vector<std::string> environment;  // NAME=value overrides; non-empty means isolated
  std::string mirror;                    // download prefix for installs
  std::string site;                      // Magpie's web site (release feed); empty: built-in
  std::string applications;              // applications folder for installs
  std::map<std::string, std::string> stand_ins;  // isolated sign-ins, kept only when isolated
};

// What an App reaches the outside world through. Unset members mean the real thing;
// tests set them to reach the other systems' branches and to stand in for programs.
struct Hooks {
  std::optional<Os> goos;  // empty: this system
  std::string arch;        // "amd64", "arm64"; empty: this processor
  std::shared_ptr<core::ProcessRunner> runner;
  std::shared_ptr<core::HttpClient> client;
  // The program's own environment, the parent of Magpie's.
  std::function<std::vector<std::string>()> environ;
  // The search for an installed Magpie.
  std::function<std::string()> locate;
  std::optional<core::Clock::duration> start_wait;   // 20 s
  std::optional<core::Clock::duration> models_wait;  // 15 s
  // 15 s: how long an old Magpie, or a desktop app being restarted, may take to quit.
  std::optional<core::Clock::duration> quit_wait;
  download::Downloader downloader;  // installs' feed and downloads
  std::string website;              // sent in the import link; empty: kWebsite
  std::string temp_dir;             // where icon files go; empty: the system's
  // Called with the path before each write of a Claude Desktop profile, its backup or
  // the receipt; crash tests end the process there.
  std::function<void(const std::string&)> before_write;
};

// One model of the gateway's list.
struct GatewayModel {
  std::string id;        // <provider>/<model>
  std::string owned_by;  // the provider, the sign-in, or "group"
  std::string display_name;
  std::string family;  // anthropic_family_tier
  int64_t max_input_tokens = 0;
};

// A row of Claude Desktop's model list.
struct DesktopModelRow {
  std::string name;   // the model ID as Magpie serves it to Claude Desktop
  std::string label;  // what Claude Desktop shows
  bool supports1m = false;
  std::string family;
};

// The last state read of a desktop app, on systems where reading it is slow.
struct SeenApp {
  std::string state;
  core::Clock::time_point at;
};

class App final : public engine::Engine,
                  public engine::Rescanner,
                  public engine::Lister,
                  public engine::Chainer,
                  public engine::Drawer,
                  public download::Installer {
 public:
  explicit App(Options options, Hooks hooks = {});
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Outcome<engine::Applied> Apply(const Context& ctx, const engine::Provider& provider,
                                 bool connectAll) override;
  void Close() override;
  Error Prepare(const Context& ctx) override;
  Error RestartApp(const Context& ctx, const std::string& tool) override;
  Error Restore(const Context& ctx, const std::string& tool) override;
  Error Show(const Context& ctx, const engine::View& view) override;
  // Never waits past `ctx`: while another operation holds Magpie (a long import), a
  // caller whose context ends first gets the last status read, or, before any, one
  // that says Magpie is busy.
  engine::Status Status(const Context& ctx) override;
  // Never waits: the next search for the executable happens with the next operation.
  void Rescan() override;

  // Each detected coding tool with the model it uses, as seen from namespace `ns`
  // ("vellor-u<user>-").
  Outcome<std::vector<engine::ToolResult>> Tools(const Context& ctx,
                                                 const std::string& ns) override;

  // Chains: Magpie's routing groups, served as the model group/<id>. Each holds Magpie
  // for its whole run. Catalog never starts Magpie.
  Result<engine::Catalog> Catalog(const Context& ctx) override;
  Result<std::optional<engine::Chain>> Chain(const Context& ctx, const std::string& id) override;
  Error ChainReady(const Context& ctx) override;
  Error RemoveChain(const Context& ctx, const std::string& id) override;
  Error SaveChain(const Context& ctx, const engine::Chain& chain) override;
  // An empty model gives the tool back its own default.
  Error SetTool(const Context& ctx, const std::string& tool, const std::string& model) override;

  // Installs or upgrades Magpie from its release feed (install.cpp).
  Error Install(const Context& ctx) override;
  bool Installable() const override;
  download::Progress InstallProgress() const override;

  // Magpie Image (draw.cpp): the image model, the image tool given to the coding
  // tools, the note in the shared instructions. Each holds Magpie for its whole run.
  // Draw answers the state before its change; Undraw goes back to it, leaving alone an
  // image model the user chose since.
  Outcome<engine::Drawn> Draw(const Context& ctx, const std::string& model,
                              const std::string& note) override;
  Error DrawReady(const Context& ctx) override;
  Result<engine::Drawing> Drawing(const Context& ctx) override;
  // Empty when there is none or it cannot be read.
  std::string ImageModel(const Context& ctx) override;
  Error Undraw(const Context& ctx, const std::string& model,
               const engine::Drawing& before) override;
  // Draws one test picture through the gateway (sketch.cpp). Holds Magpie only while
  // making sure it runs, so a slow picture keeps nothing else waiting.
  Result<engine::Picture> Sketch(const Context& ctx, const std::string& prompt) override;

 private:
  friend struct AppInternals;  // tests reach the helpers below
  friend struct AppInstall;    // the steps of Install (install.cpp)

  bool isolated() const { return !environment_.empty(); }
  std::vector<std::string> env() const;
  std::string lookup(std::string_view name) const;
  std::string configDir() const;
  std::string settingsFile() const;  // empty when there is no configuration folder

  // The helpers below expect mu_ to be held.
  engine::Status status(const Context& ctx);
  std::string binaryPath();
  Result<int> port();
  Error gatewayAt(const Context& ctx, int port, const std::string& path, json::Value& out,
                  core::Clock::duration limit, const std::string& bearer = "");
  Error gateway(const Context& ctx, const std::string& path, json::Value& out,
                core::Clock::duration limit, const std::string& bearer = "");
  // Magpie's version from its gateway at the port of its settings (or `port`); not
  // running is errNotRunning(), another program on the port is msg::kPortTaken.
  Result<std::string> hello(const Context& ctx);
  Result<std::string> helloAt(const Context& ctx, int port);
  Result<std::string> installedVersion(const Context& ctx, const std::string& path);
  Result<std::string> prepare(const Context& ctx);
  Error start(const Context& ctx, const std::string& path);
  Error detach(const std::string& path, std::vector<std::string> args);
  Error open(const Context& ctx, std::vector<std::string> args);
  Error run(const Context& ctx, core::Clock::duration limit, const std::string& secret,
            const std::string& path, std::vector<std::string> args);
  Outcome<std::string> output(const Context& ctx, core::Clock::duration limit,
                              const std::string& path, std::vector<std::string> args);
  Error waitModels(const Context& ctx, const std::string& providerID);
  Error ready(const Context& ctx, const std::string& minimum);
  void stopServe();
  void forgetServe();
  Result<std::vector<GatewayModel>> gatewayModels(const Context& ctx, const std::string& bearer);

  // The coding tools (harness.cpp); mu_ held.
  Result<std::map<std::string, std::string>> detected(const Context& ctx, const std::string& path);
  Result<std::vector<std::string>> served(const Context& ctx, const std::string& ns);
  std::vector<engine::ToolResult> wire(const Context& ctx, const std::string& path,
                                       const std::string& ns);
  // Runs `<tool> <target>`; a failure's message is the line that explains it.
  Error pointTool(const Context& ctx, const std::string& path, const std::string& tool,
                  const std::string& target);

  // Magpie Image (draw.cpp); mu_ held.
  struct Advice {
    std::vector<std::string> readers;     // who read the instructions before
    std::vector<std::string> unreadable;  // agents that could not be made readers
    Error error;
  };
  Result<LibraryView> library(const Context& ctx, const std::string& path);
  std::vector<engine::ToolResult> giveImageTool(const Context& ctx, const std::string& path,
                                                const std::string& model,
                                                const engine::Drawing& before);
  Advice advise(const Context& ctx, const std::string& path, const std::string& note,
                const std::vector<std::string>& agents);
  Error writeInstructions(const Context& ctx, const std::string& path, const std::string& current,
                          const std::string& next);
  std::string instructionsBackup() const;  // empty when there is no configuration folder
  // The shared instructions exactly as Magpie prints them, or the error of reading them.
  Result<std::string> sharedInstructions(const Context& ctx, const std::string& path);

  // Chains (chains.cpp); mu_ held.
  Result<std::optional<engine::Chain>> chain(const Context& ctx, const std::string& path,
                                             const std::string& id);

  // Claude Desktop's profiles (desktop.cpp); mu_ held.
  Error configureClaudeDesktop(const Context& ctx, const std::string& path,
                               const std::string& model);
  Error restoreClaudeDesktop(const Context& ctx, const std::string& path);
  std::string claudeDesktopModel();
  Result<std::vector<DesktopModelRow>> desktopModelRows(const Context& ctx,
                                                        const std::string& provider,
                                                        const std::string& selected);
  Result<bool> claudeDesktopWired();
  std::vector<std::string> claudeLibraries() const;
  std::string receiptPath() const;
  Error writeDesktop(const std::string& path, std::string_view data, unsigned mode) const;

  // Desktop apps (desktop_apps.cpp); no mu_ needed.
  std::string desktopState(const Context& ctx, const std::string& tool);
  std::string macDesktop(const Context& ctx, const std::string& tool) const;
  std::string bundleIDOf(const Context& ctx, const std::string& app) const;
  Outcome<core::RunOutput> runSystem(const Context& ctx, core::Clock::duration limit,
                                     const std::string& program,
                                     std::vector<std::string> args) const;
  bool runQuiet(const Context& ctx, const std::string& program,
                std::vector<std::string> args) const;
  Outcome<core::RunOutput> powershell(const Context& ctx, const std::string& script) const;
  std::string localAppData() const;

  // Serialises everything that touches Magpie, held across its commands and gateway
  // conversations; waits give way to the caller's context. In the program's lock order
  // it comes last, after the service's gate and account lock and the site client's
  // session lock.
  core::Mutex mu_;
  const std::string binary_;
  const std::vector<std::string> environment_;
  bool closed_ = false;                 // guarded by mu_
  std::unique_ptr<core::Child> serve_;  // guarded by mu_: the isolated gateway child
  std::shared_ptr<core::HttpClient> client_;
  std::map<std::string, std::string> versions_;       // guarded by mu_: path|size|mtime -> version
  std::string found_;                                 // guarded by mu_
  std::optional<core::Clock::time_point> missed_at_;  // guarded by mu_
  std::atomic<bool> rescan_{false};                   // asked for a new search; taken with mu_ held
  mutable std::mutex last_mu_;                        // member reads and writes only
  std::optional<engine::Status> last_;                // guarded by last_mu_: the last status read
  const Os goos_;
  const std::string arch_;
  std::string home_;  // set once by the constructor
  const std::string site_;
  const std::string mirror_;
  const std::string apps_;
  const std::map<std::string, std::string> stand_ins_;
  // Held only around reads and writes of desktop_seen_, never while a script runs.
  std::mutex desktop_mu_;
  std::map<std::string, SeenApp> desktop_seen_;  // guarded by desktop_mu_: Windows only
  std::function<std::string()> locate_;
  // Every system command, app launch and script goes through the runner, so one
  // replacement covers them all.
  std::shared_ptr<core::ProcessRunner> runner_;
  std::function<std::vector<std::string>()> environ_;
  const core::Clock::duration start_wait_;
  const core::Clock::duration models_wait_;
  const std::string website_;
  const std::string temp_dir_;
  download::Tracker install_;  // its own lock
  const download::Downloader downloader_;
  const core::Clock::duration quit_wait_;
  const std::function<void(const std::string&)> before_write_;
};

std::unique_ptr<App> New(Options options);

// The .app bundle holding `path` (through ".app"), or empty when it is a bare file.
std::string bundleOf(const std::string& path);

// The operating system and processor this program was built for.
Os runningGoos();
std::string runningArch();

}  // namespace vel::magpie
