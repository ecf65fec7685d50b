// The desktop apps of the coding tools (the ChatGPT/Codex app and Claude Desktop):
// whether each is installed or running, and restarting one so that it reads the
// settings this program or Magpie changed. Only macOS and Windows have them; both
// branches run their system's programs through the runner, so tests stand in for
// them.

#include "core/files.h"
#include "core/text.h"
#include "magpie/desktop.h"
#include "magpie/messages.h"

namespace vel::magpie {

namespace {

using namespace std::chrono_literals;

constexpr auto kSystemLimit = 20s;
// Longer than the 15 seconds the restart script itself waits for the app to close, so the script
// can still report a refusal through its exit status before this limit cuts it off.
constexpr auto kScriptLimit = 40s;
constexpr auto kGoneEvery = 300ms;
constexpr auto kSeenFor = 30s;
constexpr size_t kPlistLimit = 1 << 20;
// Must stay equal to the `exit 2` in kRestart; RestartApp tells a refusal to quit from other
// failures by this number alone.
constexpr int kWouldNotQuit = 2;

// A PowerShell string literal.
std::string psQuote(std::string_view s) {
  // Inside single quotes PowerShell expands nothing, and the quote itself is written twice:
  // O'Brien becomes 'O''Brien'.
  return "'" + core::replaceAll(s, "'", "''") + "'";
}

bool windowsAbs(std::string_view p) {
  // Accepts a leading backslash and a drive with a slash, such as C:\Users or C:/Users, besides
  // what core::isAbsPath takes. The size test comes first so that p[1] and p[2] exist.
  return core::isAbsPath(p) || core::startsWith(p, "\\") ||
         (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/'));
}

// Finds the app (a Store package, else a classic installation) and its processes;
// without one it ends quietly.
constexpr const char* kFindApp = R"ps(
$ErrorActionPreference = 'Stop'
$pkg = $null
foreach ($name in $packages) {
  $pkg = Get-AppxPackage -Name $name | Select-Object -First 1
  if ($pkg) { break }
}
$folder = $null
if ($pkg) {
  $folder = $pkg.InstallLocation
} elseif ($classic -and (Test-Path -LiteralPath $classic)) {
  $folder = Split-Path -Parent $classic
} else {
  exit 0
}
function Get-AppProcesses {
  if ($processName) {
    return @(Get-Process | Where-Object { $_.ProcessName -eq $processName })
  }
  return @(Get-Process | Where-Object {
    $_.Path -and $_.Path.StartsWith($folder, [System.StringComparison]::OrdinalIgnoreCase)
  })
}
)ps";

// Needs Get-AppProcesses from kFindApp, so it can only follow that part. desktopState accepts
// exactly these two words.
constexpr const char* kState = R"ps(
if ((Get-AppProcesses).Count -gt 0) { 'running' } else { 'installed' }
)ps";

// Closes windows as a user would and kills nothing, so an app that keeps running past the deadline
// ends the script with status 2 before any new start. A Store app is started through its package
// family name and application id, a classic one by its path.
constexpr const char* kRestart = R"ps(
foreach ($p in Get-AppProcesses) { [void]$p.CloseMainWindow() }
$deadline = (Get-Date).AddSeconds(15)
while ((Get-AppProcesses).Count -gt 0) {
  if ((Get-Date) -ge $deadline) { exit 2 }
  Start-Sleep -Milliseconds 300
}
if ($pkg) {
  $app = (Get-AppxPackageManifest -Package $pkg).Package.Applications.Application |
    Select-Object -First 1
  Start-Process ('shell:AppsFolder\' + $pkg.PackageFamilyName + '!' + $app.Id)
} else {
  Start-Process -FilePath $classic
}
)ps";

}  // namespace

// The pointer leads into the constant table `desktops`, so it stays valid for the whole run and
// the caller doesn't own it.
const DesktopApp* desktopOf(std::string_view tool) {
  for (const auto& d : desktops) {
    if (d.tool == tool) return &d;
  }
  return nullptr;
}

// <key>CFBundleIdentifier</key>, white space, <string>, the value up to the next "<",
// then </string>.
std::string bundleIDInPlist(std::string_view plist) {
  constexpr std::string_view kKey = "<key>CFBundleIdentifier</key>";
  // An occurrence of the key without a usable string value doesn't end the search; the next one is
  // tried.
  for (size_t at = plist.find(kKey); at != std::string_view::npos; at = plist.find(kKey, at + 1)) {
    std::string_view rest = plist.substr(at + kKey.size());
    size_t i = 0;
    while (i < rest.size() &&
           std::string_view(" \t\r\n\v\f").find(rest[i]) != std::string_view::npos) {
      ++i;
    }
    rest.remove_prefix(i);
    if (!rest.starts_with("<string>")) continue;
    rest.remove_prefix(8);
    size_t end = rest.find('<');
    // Refuses an empty value, a missing end, and a value followed by some other tag. For
    // `<string>com.openai.codex</string>`, end is 16 and the text from there starts with the
    // closing tag.
    if (end == 0 || end == std::string_view::npos || !rest.substr(end).starts_with("</string>")) {
      continue;
    }
    return core::trim(rest.substr(0, end));
  }
  return {};
}

std::string desktopScript(const DesktopApp& app, DesktopAction action,
                          const std::string& localAppData) {
  std::vector<std::string> packages = {psQuote(app.package)};
  std::string classic;
  std::string processName;
  // For the other app both strings stay empty. PowerShell treats an empty string as false, so
  // kFindApp then skips the classic path and finds processes by the install folder instead of by
  // name.
  if (app.tool == "claude-desktop") {
    packages.push_back(psQuote("AnthropicPBC.Claude"));
    if (!localAppData.empty()) classic = localAppData + "\\AnthropicClaude\\claude.exe";
    processName = "Claude";
  }
  // The three assignments come before kFindApp, which reads them. The last has no line feed
  // because kFindApp begins with one.
  std::string script = "$packages = @(" + core::join(packages, ", ") + ")\n";
  script += "$classic = " + psQuote(classic) + "\n";
  script += "$processName = " + psQuote(processName);
  script += kFindApp;
  script += action == DesktopAction::state ? kState : kRestart;
  return script;
}

bool waitGone(const Context& ctx, const std::function<bool()>& stillThere,
              core::Clock::duration wait) {
  auto deadline = core::Clock::now() + wait;
  while (core::Clock::now() < deadline) {
    if (!stillThere()) return true;
    auto left = deadline - core::Clock::now();
    // The pause never goes past the deadline: with a wait of 1 s and instant answers, the
    // questions come at about 0, 300, 600 and 900 ms, then a last one at 1 s. The inner max keeps
    // the pause from being negative when the deadline passes between the two clock readings.
    if (ctx.sleep(std::min<core::Clock::duration>(kGoneEvery,
                                                  std::max(left, core::Clock::duration::zero()))))
      return false;
  }
  return !stillThere();
}

// ---- App -------------------------------------------------------------------------

Outcome<core::RunOutput> App::runSystem(const Context& ctx, core::Clock::duration limit,
                                        const std::string& program,
                                        std::vector<std::string> args) const {
  core::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.env = env();
  cmd.limit = limit;
  return runner_->run(ctx, cmd);
}

bool App::runQuiet(const Context& ctx, const std::string& program,
                   std::vector<std::string> args) const {
  return !runSystem(ctx, kSystemLimit, program, std::move(args)).error;
}

Outcome<core::RunOutput> App::powershell(const Context& ctx, const std::string& script) const {
  return runSystem(ctx, kScriptLimit, "powershell",
                   {"-NoProfile", "-NonInteractive", "-Command", script});
}

std::string App::localAppData() const {
  std::string local = lookup("LOCALAPPDATA");
  if (windowsAbs(local)) return local;
  std::string profile = lookup("USERPROFILE");
  // An empty result makes desktopScript leave out the classic installation and look for Store
  // packages only.
  return windowsAbs(profile) ? profile + "\\AppData\\Local" : std::string();
}

std::string App::bundleIDOf(const Context& ctx, const std::string& app) const {
  std::string plist = core::joinPath(app, "Contents/Info.plist");
  auto text = core::readFileLimited(plist, kPlistLimit);
  // plutil is asked only about a file that could be read but held no identifier in XML form.
  if (!text) return {};
  if (std::string id = bundleIDInPlist(*text); !id.empty()) return id;
  // A binary property list.
  auto ran = runSystem(ctx, kSystemLimit, "plutil",
                       {"-extract", "CFBundleIdentifier", "raw", "-o", "-", plist});
  return ran.error ? std::string() : core::trim(ran.value.output);
}

std::string App::macDesktop(const Context& ctx, const std::string& tool) const {
  const DesktopApp* d = desktopOf(tool);
  if (!d) return {};
  std::vector<std::string> folders;
  // A set apps_ replaces the standard folders altogether, in an isolated run too.
  if (!apps_.empty()) {
    folders = {apps_};
  } else if (!isolated()) {
    // An isolated run never looks at the real applications.
    folders = {"/Applications"};
    if (core::isAbsPath(home_)) folders.push_back(core::joinPath(home_, "Applications"));
  }
  for (const auto& folder : folders) {
    for (auto name : d->apps) {
      if (name.empty()) break;
      std::string app = core::joinPath(folder, name);
      // The bundle identifier decides, not the file name, so another app that happens to be called
      // Claude.app is passed over.
      if (bundleIDOf(ctx, app) == d->bundle_id) return app;
    }
  }
  return {};
}

std::string App::desktopState(const Context& ctx, const std::string& tool) {
  const DesktopApp* d = desktopOf(tool);
  if (!d) return {};
  if (goos_ == Os::darwin) {
    std::string app = macDesktop(ctx, tool);
    if (app.empty()) return {};
    return runQuiet(ctx, "pgrep", {"-f", app + "/Contents/MacOS/"}) ? "running" : "installed";
  }
  if (goos_ != Os::windows || isolated()) return {};
  // Asking PowerShell takes seconds; the rows are drawn often.
  {
    // Held only for the lookup, not while PowerShell runs, so a slow answer doesn't block other
    // callers. Two calls at the same time may therefore both ask.
    std::lock_guard lock(desktop_mu_);
    auto it = desktop_seen_.find(tool);
    if (it != desktop_seen_.end() && core::Clock::now() - it->second.at < kSeenFor) {
      return it->second.state;
    }
  }
  auto ran = powershell(ctx, desktopScript(*d, DesktopAction::state, localAppData()));
  // A failure isn't remembered, so the next call asks again; an empty state from a script that
  // worked is kept like the others.
  if (ran.error) return {};
  std::string state = core::trim(ran.value.output);
  if (state != "running" && state != "installed") state.clear();
  std::lock_guard lock(desktop_mu_);
  desktop_seen_[tool] = {state, core::Clock::now()};
  return state;
}

// Does not hold Magpie: quitting an app can take a while, and Magpie is not involved.
Error App::RestartApp(const Context& ctx, const std::string& tool) {
  const DesktopApp* d = desktopOf(tool);
  if (!d) return err(msg::kNoDesktopApp);

  if (goos_ == Os::darwin) {
    std::string app = macDesktop(ctx, tool);
    if (app.empty()) return err(msg::kDesktopAppMissing);
    const std::string inside = app + "/Contents/MacOS/";
    auto running = [&] { return runQuiet(ctx, "pgrep", {"-f", inside}); };
    if (running()) {
      // 1. Ask it to quit as the user would; an isolated run, or an app that does not
      //    answer, gets the terminate signal.
      std::string quit = "tell application id \"" + std::string(d->bundle_id) + "\" to quit";
      if (isolated() || !runQuiet(ctx, "osascript", {"-e", quit})) {
        static_cast<void>(runQuiet(ctx, "pkill", {"-TERM", "-f", inside}));  // pgrep tells
      }
      // 2. It must be gone before a new one starts, or there would be two.
      if (!waitGone(ctx, running, quit_wait_)) {
        // When the context ended, the wait was cut short and says nothing about the app, so the
        // context's error goes first.
        if (Error c = ctx.err()) return c;
        return err(msg::kDesktopAppStays);
      }
    }
    // 3. Start it again.
    if (isolated()) {
      std::string name = core::baseName(app);
      core::Command cmd;
      // Runs the program inside the bundle directly, with this App's environment: Claude.app gives
      // Contents/MacOS/Claude.
      cmd.program = core::joinPath(inside, name.substr(0, name.size() - 4));  // without .app
      cmd.env = env();
      auto pid = runner_->detach(cmd);
      return pid ? Error() : pid.error();
    }
    return runSystem(ctx, kSystemLimit, "open", {"-a", app}).error;
  }

  if (goos_ == Os::windows) {
    if (isolated()) return err(msg::kIsolatedRestart);
    auto ran = powershell(ctx, desktopScript(*d, DesktopAction::restart, localAppData()));
    {
      std::lock_guard lock(desktop_mu_);
      // Dropped whether or not the script worked, since it may have closed the app before failing;
      // the next desktopState asks afresh.
      desktop_seen_.erase(tool);
    }
    if (!ran.error) return {};
    if (Error c = ctx.err()) return c;
    if (ran.value.status.code == kWouldNotQuit) return err(msg::kDesktopAppStays);
    std::string said = core::trim(ran.value.output);
    // With no output from the script, the runner's own error message fills the text.
    if (said.empty()) said = ran.error.message();
    return Error::make<core::TextError>(core::format(msg::kRestartFailed, said), ran.error);
  }

  return err(msg::kNoDesktopHere);
}

}  // namespace vel::magpie
