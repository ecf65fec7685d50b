// The engine against real processes: the stand-in gateway program in a temporary
// home, small scripts where a particular misbehaviour is wanted, and a recording
// runner where another system's commands (open, mdfind, ldconfig) are needed.

#include "magpie/app.h"
#include "testsupport/net.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "magpie/messages.h"
#include "magpie/provider.h"
#include "magpie/support.h"

namespace vel::magpie {
namespace {

using namespace std::chrono_literals;
using test::httpResponse;
using test::LoopbackServer;
using test::RecordingRunner;
using Knobs = std::map<std::string, std::string>;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Gives each test a private home, a folder for temporary files and one for programs, and a runner
// that records the commands an App issues. Tests build an App with isolated() or users(), call it,
// then compare its answer with the recorded calls and the files left in the home.
class MagpieApp : public ::testing::Test {
 protected:
  // An isolated App, as a fixture run builds it, driving `binary`.
  std::unique_ptr<App> isolated(const std::string& binary, const Knobs& knobs = {},
                                Hooks hooks = {}) {
    Options options;
    options.binary = binary;
    options.environment = test::isolatedEnvironment(home_.path(), knobs);
    hooks.runner = runner_;
    // The two extra variables are bait: they stand for settings of the surrounding program that
    // must not reach an isolated Magpie, and the Prepare test looks for them in the child's
    // environment.
    hooks.environ = [] {
      auto env = test::plainEnvironment();
      env.push_back("MAGPIE_LEAK=1");
      env.push_back("XDG_DATA_HOME=/real/share");
      return env;
    };
    // Pointing the App at tmp_ lets a test list that folder afterwards and see whether a temporary
    // file was left behind.
    if (hooks.temp_dir.empty()) hooks.temp_dir = tmp_.path();
    return std::make_unique<App>(std::move(options), std::move(hooks));
  }

  // The user's own Magpie: no overrides, the "program's environment" holds the home.
  std::unique_ptr<App> users(const std::string& binary, int port, const Knobs& knobs = {},
                             Hooks hooks = {}) {
    // The port goes into the home's settings file before the App exists, because that file is
    // where the App learns which port to ask.
    home_.write(".config/magpie/settings.json", core::format("{\"port\":%d}", port));
    Options options;
    options.binary = binary;
    hooks.runner = runner_;
    // Home path and knobs are captured by value, since the hook lives on inside the App after this
    // function has returned.
    hooks.environ = [home = home_.path(), knobs] {
      auto env = test::plainEnvironment();
      env.push_back("HOME=" + home);
      for (const auto& [k, v] : knobs) env.push_back(k + "=" + v);
      return env;
    };
    return std::make_unique<App>(std::move(options), std::move(hooks));
  }

  void writePort(int port) {
    home_.write(".config/magpie/settings.json", core::format("{\"port\":%d}", port));
  }

  // Unreadable JSON becomes a null value instead of an exception, so a test fails at its
  // comparison.
  json::Value state() {
    auto v = json::parse(home_.read(".config/magpie/state.json"));
    return v ? *v : json::Value();
  }

  // Matches commands run to completion by their first argument, such as import or provider;
  // started and detached processes are left out.
  std::vector<RecordingRunner::Call> runsOf(const std::string& word) {
    std::vector<RecordingRunner::Call> out;
    for (const auto& c : runner_->calls()) {
      if (c.kind == "run" && !c.cmd.args.empty() && c.cmd.args[0] == word) out.push_back(c);
    }
    return out;
  }

  // The comparison adds 1 or 0. The count covers the present runner_, so it runs on across several
  // Apps until a test puts a new runner in place.
  size_t starts() {
    size_t n = 0;
    for (const auto& c : runner_->calls()) n += c.kind == "start";
    return n;
  }

  testing::TempDir home_;
  testing::TempDir tmp_;
  testing::TempDir bin_;
  // An App receives a copy of this pointer when it is built. A test that wants fresh records must
  // therefore replace runner_ before calling isolated() or users().
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
};

// ---- Status -------------------------------------------------------------------

TEST_F(MagpieApp, StatusWithoutMagpieRemembersTheFailedSearchUntilRescan) {
  int searches = 0;
  std::string answer;
  Hooks hooks;
  hooks.locate = [&] {
    ++searches;
    return answer;
  };
  auto app = isolated("", {}, std::move(hooks));
  auto s = app->Status(Context());
  EXPECT_FALSE(s.installed);
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(s.error, msg::kNotInstalled);
  EXPECT_EQ(s.path, "");
  // This Status and the Prepare after it are answered from the remembered failure, so the count of
  // searches stays at 1.
  app->Status(Context());
  EXPECT_EQ(app->Prepare(Context()).message(), msg::kNotInstalled);
  EXPECT_EQ(searches, 1);

  // The program can be found from here on, but the remembered failure hides it until Rescan allows
  // the second search.
  answer = test::writeScript(bin_, "magpie", "echo magpie 0.1.1250\n");
  EXPECT_FALSE(app->Status(Context()).installed);
  app->Rescan();
  s = app->Status(Context());
  EXPECT_EQ(searches, 2);
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.path, answer);
  EXPECT_EQ(s.version, "0.1.1250");

  // A found file that stops being executable is searched for again.
  ::chmod(answer.c_str(), 0644);
  // With the execute permission gone and the locator now returning nothing, the third search ends
  // in not installed.
  answer.clear();
  EXPECT_FALSE(app->Status(Context()).installed);
  EXPECT_EQ(searches, 3);
}

TEST_F(MagpieApp, FixedBinaryMustBeExecutableAndIsNeverSearchedFor) {
  int searches = 0;
  Hooks hooks;
  hooks.locate = [&] {
    ++searches;
    return test::standin();
  };
  std::string plain = bin_.write("magpie", "echo magpie 1\n");
  auto app = isolated(plain, {}, std::move(hooks));
  auto s = app->Status(Context());
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.reason, engine::Problem::not_installed);
  EXPECT_EQ(searches, 0);
}

TEST_F(MagpieApp, StatusOfAnInstalledMagpieThatIsNotRunning) {
  struct Case {
    const char* name;
    std::string script;
    std::string version;
    std::string error;
    std::optional<engine::Problem> reason;
  } cases[] = {
      {"plain", "echo magpie 0.1.1250\n", "0.1.1250", "", {}},
      {"tabs and more lines",
       "printf 'magpie\\t0.2.0 (linux)\\nbuilt today\\n'\n",
       "0.2.0",
       "",
       {}},
      {"another program", "echo Magpie 0.1\n", "", msg::kNoVersion, engine::Problem::no_version},
      {"one word", "echo magpie\n", "", msg::kNoVersion, engine::Problem::no_version},
      {"failing", "echo magpie 0.1; exit 3\n", "", msg::kNoVersion, engine::Problem::no_version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = test::writeScript(bin_, c.name, c.script);
    auto app = isolated(path);
    auto s = app->Status(Context());
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.path, path);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(s.ready, c.error.empty());
  }
}

TEST_F(MagpieApp, InstalledVersionIsAskedOncePerFileVersion) {
  std::string path = test::writeScript(bin_, "magpie", "echo magpie 0.1.1250\n");
  auto app = isolated(path);
  EXPECT_EQ(app->Status(Context()).version, "0.1.1250");
  EXPECT_EQ(app->Status(Context()).version, "0.1.1250");
  EXPECT_EQ(runsOf("version").size(), 1u);

  // Replaced by a build of another size.
  test::writeScript(bin_, "magpie", "echo magpie 0.1.12510\n");
  EXPECT_EQ(app->Status(Context()).version, "0.1.12510");
  EXPECT_EQ(runsOf("version").size(), 2u);

  // Same size, another modification time.
  test::writeScript(bin_, "magpie", "echo magpie 0.1.12520\n");
  // This script has the same length as the last one. Moving the time a full second on makes the
  // difference certain even where two quick writes would share one timestamp.
  auto t = std::filesystem::last_write_time(path);
  std::filesystem::last_write_time(path, t + 1s);
  EXPECT_EQ(app->Status(Context()).version, "0.1.12520");
  EXPECT_EQ(runsOf("version").size(), 3u);

  // Every Magpie process gets exactly the engine environment.
  for (const auto& c : runner_->calls()) EXPECT_EQ(c.cmd.env, AppInternals::env(*app));
}

TEST_F(MagpieApp, AnotherProgramOnThePortIsReportedAndNeverUsed) {
  struct Case {
    const char* name;
    std::string response;
  } cases[] = {
      {"another name", httpResponse(200, "{\"name\":\"other\",\"version\":\"9.9\"}")},
      {"no name", httpResponse(200, "{\"version\":\"0.1.1300\"}")},
      {"404", httpResponse(404, "{\"name\":\"magpie\"}")},
      {"not JSON", httpResponse(200, "<html>hello</html>")},
      {"a redirect is not followed",
       httpResponse(302, "", "Location: http://127.0.0.1:1/api/hello\r\n")},
      {"an answer over 8 MiB is not read",
       httpResponse(200, "{\"name\":\"magpie\",\"version\":\"0.1.1300\",\"pad\":\"" +
                             std::string(9 << 20, 'x') + "\"}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer other(c.response);
    writePort(other.port());
    auto app = isolated(test::standin());
    auto s = app->Status(Context());
    EXPECT_TRUE(s.installed);
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.error, msg::kPortTaken);
    EXPECT_EQ(s.reason, engine::Problem::port_taken);
    EXPECT_EQ(s.version, "0.1.1300");  // the installed one
    EXPECT_EQ(app->Prepare(Context()).message(), msg::kPortTaken);
    EXPECT_EQ(starts(), 0u);
  }
}

TEST_F(MagpieApp, AGatewayThatNeverAnswersCountsAsNotRunning) {
  LoopbackServer silent("");
  writePort(silent.port());
  auto app = isolated(test::standin());
  auto s = app->Status(Context());
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.reason, std::nullopt);
  EXPECT_TRUE(s.ready);
}

// ---- Prepare and Close ----------------------------------------------------------

TEST_F(MagpieApp, PrepareStartsAnIsolatedGatewayThatCloseStops) {
  auto app = isolated(test::standin(), {{"VELLOR_STANDIN_MAGPIE_VERSION", "0.1.1299"}});
  ASSERT_FALSE(app->Prepare(Context())) << "Prepare failed";
  // The process id is taken now because it is needed after Close, to see that the process itself
  // has gone and not just the App's record of it.
  int pid = AppInternals::childPid(*app);
  ASSERT_GT(pid, 0);

  auto s = app->Status(Context());
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.ready);
  EXPECT_EQ(s.version, "0.1.1299");

  // The child got the engine environment: the private home, no MAGPIE_ of ours, no
  // XDG_ of the real user, and the owned marker.
  ASSERT_EQ(starts(), 1u);
  // The first recorded call is already the serve command, so Prepare asked for no version before
  // starting the gateway.
  const core::Command cmd = runner_->calls()[0].cmd;
  EXPECT_EQ(cmd.args, std::vector<std::string>{"serve"});
  EXPECT_EQ(cmd.env, AppInternals::env(*app));
  EXPECT_TRUE(contains(cmd.env, "HOME=" + home_.path()));
  EXPECT_TRUE(contains(cmd.env, "MAGPIE_NO_ACCOUNTS=1"));
  EXPECT_FALSE(contains(cmd.env, "MAGPIE_LEAK=1"));
  EXPECT_FALSE(contains(cmd.env, "XDG_DATA_HOME=/real/share"));

  // Running already: nothing new is started.
  ASSERT_FALSE(app->Prepare(Context()));
  EXPECT_EQ(starts(), 1u);

  app->Close();
  EXPECT_TRUE(test::eventuallyGone(pid));
  // Closing is final: the program is still installed, yet the App is no longer ready, and Prepare
  // refuses instead of starting a second gateway.
  s = app->Status(Context());
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(app->Prepare(Context()).message(), msg::kClosed);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(MagpieApp, PortIsReadAgainForEveryRequest) {
  auto app = isolated(test::standin());
  ASSERT_FALSE(app->Prepare(Context()));
  // The child keeps running throughout. Pointing the settings at an unused port makes it look
  // stopped, and putting the old text back makes it visible again without a restart, so the App
  // must not cache the port.
  std::string kept = home_.read(".config/magpie/settings.json");
  writePort(vel::testing::unusedLoopbackPort());
  EXPECT_FALSE(app->Status(Context()).running);
  home_.write(".config/magpie/settings.json", kept);
  EXPECT_TRUE(app->Status(Context()).running);
}

TEST_F(MagpieApp, PrepareReportsAGatewayThatExitsDuringStartUp) {
  Hooks hooks;
  // The long wait keeps the two failures apart: the exit has to be noticed by itself, well before
  // the 20 seconds could run out.
  hooks.start_wait = 20s;
  auto app = isolated(test::standin(), {{"VELLOR_STANDIN_MAGPIE_SERVE_EXIT", "1"}}, hooks);
  EXPECT_EQ(app->Prepare(Context()).message(), msg::kExitedEarly);
  // The dead child is forgotten, so the next attempt starts a new one.
  EXPECT_EQ(app->Prepare(Context()).message(), msg::kExitedEarly);
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(AppInternals::childPid(*app), 0);
}

TEST_F(MagpieApp, PrepareGivesUpAfterTheStartWait) {
  // The exec replaces the shell with sleep, so the process id the App holds is that of the
  // sleeping process and a signal from Close reaches it directly.
  std::string path = test::writeScript(
      bin_, "magpie",
      "case \"$1\" in version) echo magpie 0.1.1300;; serve) exec sleep 30;; esac\n");
  Hooks hooks;
  hooks.start_wait = 1s;
  auto app = isolated(path, {}, hooks);
  EXPECT_EQ(app->Prepare(Context()).message(), "Magpie 没有在 1 秒内启动；手动打开 Magpie 后重试");
  // Giving up does not end the child: it is still held after the error, and Close is what stops
  // it.
  int pid = AppInternals::childPid(*app);
  ASSERT_GT(pid, 0);
  app->Close();
  EXPECT_TRUE(test::eventuallyGone(pid));
}

TEST_F(MagpieApp, CloseKillsAGatewayThatIgnoresTheInterrupt) {
  // The shell ignores the interrupt and stays as the parent of its short sleeps. There is no exec
  // here, because the process the App signals must be the one that ignores it.
  std::string path = test::writeScript(
      bin_, "magpie", "trap '' INT\ncase \"$1\" in serve) while :; do sleep 1; done;; esac\n");
  Hooks hooks;
  hooks.start_wait = 300ms;
  auto app = isolated(path, {}, hooks);
  // True means that Prepare returned an error, which is expected here since this script opens no
  // port within 300 ms.
  EXPECT_TRUE(app->Prepare(Context()));
  int pid = AppInternals::childPid(*app);
  ASSERT_GT(pid, 0);
  app->Close();
  EXPECT_TRUE(test::eventuallyGone(pid));
}

TEST_F(MagpieApp, PrepareReportsAChildThatCannotStart) {
  // The first write creates an executable file and the second changes its content, so the file
  // passes for installed but the system cannot run it for lack of the interpreter.
  std::string path = test::writeScript(bin_, "magpie", "");
  bin_.write("magpie", "#!/nonexistent/interpreter\n");
  auto app = isolated(path);
  Error e = app->Prepare(Context());
  EXPECT_EQ(e.message(), msg::kCannotStart);
}

TEST_F(MagpieApp, PrepareStopsWaitingWhenCancelled) {
  std::string path = test::writeScript(bin_, "magpie", "exec sleep 30\n");
  auto app = isolated(path);
  auto [ctx, cancel] = withCancel(Context());
  // The init-capture copies the cancel function into the thread. The thread is joined before the
  // assertion, as destroying a joinable std::thread would end the whole program.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  Error e = app->Prepare(ctx);
  canceller.join();
  EXPECT_TRUE(e.cancelled()) << e.message();
}

// On Linux the user's Magpie is its tray app, or its bare gateway where WebKitGTK
// 4.1 is missing; either way it is let go and outlives Close.
TEST_F(MagpieApp, LinuxStartsTrayOrServeByWebKit) {
  struct Case {
    const char* name;
    std::string ldconfig;
    const char* want;
  } cases[] = {
      {"with WebKitGTK 4.1",
       "\tlibwebkit2gtk-4.1.so.0 (libc6,x86-64) => /usr/lib/x/libwebkit2gtk-4.1.so.0\n", "tray"},
      {"without",
       "\tlibwebkit2gtk-4.0.so.37 (libc6,x86-64) => /usr/lib/x/libwebkit2gtk-4.0.so.37\n", "serve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner for each case makes the count of detached calls start from zero; it has to be
    // in place before users() hands it to the App.
    runner_ = std::make_shared<RecordingRunner>();
    runner_->answer = [&](const core::Command& cmd) -> std::optional<Outcome<core::RunOutput>> {
      if (core::baseName(cmd.program) == "ldconfig") return test::ranWith(c.ldconfig);
      return std::nullopt;
    };
    auto app = users(test::standin(), vel::testing::unusedLoopbackPort());
    ASSERT_FALSE(app->Prepare(Context()));
    auto detached = runner_->callsOf("velloran-standin-magpie");
    ASSERT_EQ(detached.size(), 1u);
    EXPECT_EQ(detached[0].kind, "detach");
    EXPECT_EQ(detached[0].cmd.args, std::vector<std::string>{c.want});
    EXPECT_EQ(detached[0].cmd.env, AppInternals::env(*app));
    EXPECT_FALSE(contains(detached[0].cmd.env, "MAGPIE_NO_ACCOUNTS=1"));

    // The gateway belongs to the user, so it still answers after Close. Running stays true while
    // ready turns false, because this App itself is finished.
    app->Close();
    auto s = app->Status(Context());
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(app->Prepare(Context()).message(), msg::kClosed);
  }
}

// A macOS bundle is started and shown through `open`; here `open` is played by the
// recording runner, which starts the stand-in as the real one would start the app.
TEST_F(MagpieApp, MacBundleGoesThroughOpen) {
  std::string exe = test::writeScript(bin_, "Apps/magpie.app/Contents/MacOS/magpie",
                                      "exec '" + test::standin() + "' \"$@\"\n");
  std::string bundle = bin_.file("Apps/magpie.app");
  runner_->answer = [this,
                     exe](const core::Command& cmd) -> std::optional<Outcome<core::RunOutput>> {
    if (cmd.program != "open") return std::nullopt;
    // Just the tray request starts a process; the later gui requests are answered with success and
    // leave the running gateway alone.
    if (contains(cmd.args, "tray")) {
      auto child =
          core::systemProcessRunner().start({.program = exe, .args = {"tray"}, .env = cmd.env});
      if (!child) return test::ranWith("LSOpenURLsWithRole() failed", 1);
      // The runner keeps the child, because the local handle ends with this call while the gateway
      // must still answer the Status further down.
      runner_->kept.push_back(std::move(*child));
    }
    return test::ranWith("");
  };
  Hooks hooks;
  hooks.goos = Os::darwin;
  hooks.arch = "arm64";
  auto app = users(exe, vel::testing::unusedLoopbackPort(), {}, hooks);

  EXPECT_EQ(app->Status(Context()).path, bundle);
  ASSERT_FALSE(app->Prepare(Context()));
  auto opens = runner_->callsOf("open");
  ASSERT_EQ(opens.size(), 1u);
  // The flag -g opens an app in the background, so starting Magpie does not take the focus. The
  // Show calls below leave it out, as there the user asked for a window.
  EXPECT_EQ(opens[0].cmd.args, (std::vector<std::string>{"-g", "-a", bundle, "--args", "tray"}));
  EXPECT_EQ(opens[0].cmd.limit, 10s);
  EXPECT_TRUE(app->Status(Context()).running);

  ASSERT_FALSE(app->Show(Context(), engine::kViewHarnesses));
  ASSERT_FALSE(app->Show(Context(), engine::kViewUsage));
  opens = runner_->callsOf("open");
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[1].cmd.args, (std::vector<std::string>{"-a", bundle, "--args", "gui", "agents"}));
  EXPECT_EQ(opens[2].cmd.args, (std::vector<std::string>{"-a", bundle, "--args", "gui", "usage"}));
  // No ldconfig on macOS.
  EXPECT_TRUE(runner_->callsOf("ldconfig").empty());
}

TEST_F(MagpieApp, MacOpenFailureIsReported) {
  std::string exe = test::writeScript(bin_, "Apps/magpie.app/Contents/MacOS/magpie", "exit 0\n");
  // open exits with 1 for both requests; Prepare and Show must each turn that into the same
  // message and not pass on the command's own text.
  runner_->answer = [](const core::Command& cmd) -> std::optional<Outcome<core::RunOutput>> {
    if (cmd.program == "open") return test::ranWith("LSOpenURLsWithRole() failed", 1);
    return std::nullopt;
  };
  Hooks hooks;
  hooks.goos = Os::darwin;
  auto app = users(exe, vel::testing::unusedLoopbackPort(), {}, hooks);
  EXPECT_EQ(app->Prepare(Context()).message(), msg::kCannotOpen);
  EXPECT_EQ(app->Show(Context(), engine::kViewUsage).message(), msg::kCannotOpen);
}

TEST_F(MagpieApp, ShowTable) {
  std::string exe = test::writeScript(bin_, "magpie", "exit 0\n");
  // The order of the checks matters: an unknown view is refused before isolation is looked at, as
  // the fifth case shows. An empty argument list stands for a refusal that runs no command at all.
  struct Case {
    const char* name;
    bool isolated;
    std::string binary;
    engine::View view;
    std::string error;
    std::vector<std::string> detached;
  } cases[] = {
      {"harnesses", false, exe, engine::kViewHarnesses, "", {"gui", "agents"}},
      {"usage", false, exe, engine::kViewUsage, "", {"gui", "usage"}},
      {"unknown view", false, exe, "settings", msg::kUnknownView, {}},
      {"isolated", true, exe, engine::kViewUsage, msg::kIsolatedWindow, {}},
      {"unknown view first, even isolated", true, exe, "x", msg::kUnknownView, {}},
      {"not installed", false, bin_.file("missing"), engine::kViewUsage, msg::kNotInstalled, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<RecordingRunner>();
    // Detached programs are recorded but not launched, since this table is about the arguments
    // alone.
    runner_->fake_detach = true;
    auto app =
        c.isolated ? isolated(c.binary) : users(c.binary, vel::testing::unusedLoopbackPort());
    EXPECT_EQ(app->Show(Context(), c.view).message(), c.error);
    auto calls = runner_->calls();
    if (c.detached.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].kind, "detach");
      EXPECT_EQ(calls[0].cmd.args, c.detached);
    }
  }
}

// ---- Apply ------------------------------------------------------------------------

TEST_F(MagpieApp, ApplyImportsTheProviderWithItsSettingsAndIcon) {
  auto app = isolated(test::standin());
  engine::Provider p = test::sampleProvider();
  p.balance_url = "https://api.relay.example/balance";
  p.models_url = "https://api.relay.example/v1/models";
  p.forward_user_agent = true;
  p.native_compaction = true;
  // The length is given because the text is binary data: these 8 bytes are the PNG signature. The
  // whole icon is later compared byte for byte with the file stored in the home.
  p.icon = std::string("\x89PNG\r\n\x1a\n", 8) + "icon-bytes";

  // Apply returns its result and its error side by side, because an import can succeed and a later
  // step still fail; both have to be checked.
  auto [applied, e] = app->Apply(Context(), p, false);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(applied.provider_id, p.id);
  EXPECT_TRUE(applied.imported);
  EXPECT_TRUE(applied.models_ready);
  EXPECT_TRUE(applied.results.empty());

  // What the gateway program recorded.
  json::Value saved = state()["providers"][0];
  EXPECT_EQ(saved["id"], p.id);
  EXPECT_EQ(saved["name"], p.name);
  EXPECT_EQ(saved["key"], p.api_key);
  EXPECT_EQ(saved["website"], kWebsite);
  EXPECT_EQ(saved["chat"], p.endpoints.chat);
  EXPECT_EQ(saved["anthropic"], p.endpoints.messages);
  EXPECT_EQ(saved["models"], json::Value::array({"gpt-5", "claude-sonnet-4"}));
  const json::Value& settings = saved["settings"];
  EXPECT_EQ(settings["balance"], p.balance_url);
  EXPECT_EQ(settings["models.url"], p.models_url);
  // The two switches are stored as words: forwarding the user agent becomes agent, and native
  // compaction becomes native.
  EXPECT_EQ(settings["user-agent"], "agent");
  EXPECT_EQ(settings["compaction"], "native");
  ASSERT_TRUE(settings.contains("icon"));
  EXPECT_EQ(home_.read(".config/magpie/icons/" + p.id + ".png"), p.icon);

  // The icon's temporary file is gone, and the key went only into the import.
  EXPECT_TRUE(listDir(tmp_.path()).empty());
  // Balance address, model list, user agent, compaction and icon all travel in a single provider
  // command.
  ASSERT_EQ(runsOf("provider").size(), 1u);
  for (const auto& c : runner_->calls()) {
    std::string line = core::join(c.cmd.args, " ");
    bool import = !c.cmd.args.empty() && c.cmd.args[0] == "import";
    // The comparison works both ways: the key must appear in the import command and must be absent
    // from the others, where it would be one more exposure in a process list.
    EXPECT_EQ(line.find(p.api_key) != std::string::npos, import) << line;
    EXPECT_EQ(c.cmd.env, AppInternals::env(*app));
  }
}

TEST_F(MagpieApp, ApplyWithAPlainProviderRunsOnlyTheImport) {
  auto app = isolated(test::standin());
  engine::Provider p = test::sampleProvider();
  auto [applied, e] = app->Apply(Context(), p, false);
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(applied.models_ready);
  std::vector<std::string> words;
  for (const auto& c : runner_->calls()) words.push_back(c.kind + " " + c.cmd.args[0]);
  // With no optional settings there is nothing to write after the import, so the provider command
  // is left out. The gateway has to be started first.
  EXPECT_EQ(words, (std::vector<std::string>{"start serve", "run import"}));
  EXPECT_EQ(runsOf("import")[0].cmd.args,
            (std::vector<std::string>{"import", "-y", importLink(p, kWebsite)}));
}

TEST_F(MagpieApp, ApplyWithConnectAllAndNoToolsAsksTheUserToInstallOne) {
  auto app = isolated(test::standin());
  auto [applied, e] = app->Apply(Context(), test::sampleProvider(), true);
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(applied.imported);
  EXPECT_TRUE(applied.models_ready);
  ASSERT_EQ(applied.results.size(), 1u);
  EXPECT_EQ(applied.results[0].id, "magpie-agents");
  EXPECT_EQ(applied.results[0].status, "manual");
  EXPECT_EQ(applied.results[0].detail, msg::kNoToolDetected);
}

TEST_F(MagpieApp, ApplyRefusesAProviderBeforeRunningAnything) {
  auto app = isolated(test::standin());
  engine::Provider p = test::sampleProvider();
  // The model list sits on another host than the provider's endpoints. This is refused before the
  // gateway is started, so the list of calls stays empty.
  p.models_url = "https://elsewhere.example/v1/models";
  auto [applied, e] = app->Apply(Context(), p, false);
  EXPECT_EQ(e.message(), msg::kMixedOrigins);
  EXPECT_FALSE(applied.imported);
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(MagpieApp, ApplyReportsCommandFailuresWithTheKeyMasked) {
  engine::Provider p = test::sampleProvider();
  // The balance address gives Apply a setting to write; without it the third case would have no
  // provider command that could fail.
  p.balance_url = "https://api.relay.example/balance";
  const std::string longLine(300, 'x');
  // The message keeps the last output line, so checking is dropped, and masks the key in it. A
  // line of 300 characters is cut to 200 plus an ellipsis. A failure after the import still
  // reports imported as true.
  struct Case {
    const char* name;
    Knobs knobs;
    std::string error;
    bool imported;
  } cases[] = {
      {"import fails echoing the key",
       {{"VELLOR_STANDIN_MAGPIE_FAIL", "import"},
        {"VELLOR_STANDIN_MAGPIE_FAIL_MESSAGE",
         "checking\nupstream: key " + p.api_key + " revoked"}},
       "Magpie import 失败：upstream: key •••• revoked",
       false},
      {"import fails with a long line",
       {{"VELLOR_STANDIN_MAGPIE_FAIL", "import"}, {"VELLOR_STANDIN_MAGPIE_FAIL_MESSAGE", longLine}},
       "Magpie import 失败：" + longLine.substr(0, 200) + "…",
       false},
      {"settings fail after the import",
       {{"VELLOR_STANDIN_MAGPIE_FAIL", "provider set"}},
       "已导入 Magpie，但余额与模型清单设置未写入：Magpie provider 失败：simulated failure of "
       "provider set",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = isolated(test::standin(), c.knobs);
    auto [applied, e] = app->Apply(Context(), p, false);
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(applied.imported, c.imported);
    EXPECT_FALSE(applied.models_ready);
    // Close stops this case's gateway. Otherwise the next App would find it running in the same
    // home and would not start one with its own knobs.
    app->Close();
  }
}

TEST_F(MagpieApp, ApplyReportsCommandsThatRunOutOfTimeOrEndSilently) {
  struct Case {
    const char* name;
    Outcome<core::RunOutput> ran;
    const char* error;
    engine::Trouble trouble;
  } cases[] = {
      {"over its limit",
       {core::RunOutput{}, Error::make<core::TimeLimitError>("magpie", std::chrono::seconds(60))},
       "Magpie import 没有及时完成",
       engine::Trouble::command_timed_out},
      {"failing silently", test::ranWith("\x1b[0m \n", 1), "Magpie import 失败",
       engine::Trouble::command_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<RecordingRunner>();
    runner_->answer = [&](const core::Command& cmd) -> std::optional<Outcome<core::RunOutput>> {
      if (cmd.args[0] == "import") return c.ran;
      return std::nullopt;
    };
    auto app = isolated(test::standin());
    auto [applied, e] = app->Apply(Context(), test::sampleProvider(), false);
    EXPECT_EQ(e.message(), c.error);
    ASSERT_TRUE(e.as<engine::Failure>());
    EXPECT_EQ(e.as<engine::Failure>()->trouble(), c.trouble);
    EXPECT_EQ(e.as<engine::Failure>()->line(), "");
    EXPECT_FALSE(applied.imported);
  }
}

TEST_F(MagpieApp, ApplyWaitsForTheModelsOnlySoLong) {
  // A delay of 700 ms fits easily into 10 s, so the models turn up after some retries; 60,000 ms
  // is far beyond 800 ms, so the wait runs out.
  struct Case {
    const char* name;
    const char* delay_ms;
    core::Clock::duration wait;
    bool ready;
  } cases[] = {
      {"listed after a few retries", "700", 10s, true},
      {"not listed in time", "60000", 800ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hooks hooks;
    hooks.models_wait = c.wait;
    auto app =
        isolated(test::standin(), {{"VELLOR_STANDIN_MAGPIE_MODELS_DELAY_MS", c.delay_ms}}, hooks);
    auto [applied, e] = app->Apply(Context(), test::sampleProvider(), false);
    // The import stands in both cases; running out of time affects just models_ready and the
    // message.
    EXPECT_TRUE(applied.imported);
    EXPECT_EQ(applied.models_ready, c.ready);
    EXPECT_EQ(e.message(), c.ready ? "" : msg::kModelsNotListed);
    app->Close();
  }
}

// ---- the version gate, command output ----------------------------------------------

TEST_F(MagpieApp, VersionGateCountsAnOlderRunningMagpie) {
  // The minimum is 0.1.1246, so 1300 passes and 1200 does not. A running 0.1.1100 fails even
  // beside an installed 0.1.1300, as it is the one that would serve the request. A text such as
  // dev cannot be compared and counts as too old.
  struct Case {
    const char* name;
    const char* installed;  // nullptr: not installed
    const char* running;    // nullptr: nothing on the port
    bool outdated;
    std::string have;
  } cases[] = {
      {"new enough", "0.1.1300", nullptr, false, ""},
      {"installed too old", "0.1.1200", nullptr, true, "0.1.1200"},
      {"running an older build", "0.1.1300", "0.1.1100", true, "0.1.1100"},
      {"running a newer build", "0.1.1300", "0.1.1400", false, ""},
      {"running an unreadable version", "0.1.1300", "dev", true, "dev"},
      {"version unreadable", "", nullptr, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty version makes the script print the single word magpie, which is the unreadable
    // case; have is then empty as well.
    std::string path =
        test::writeScript(bin_, c.name, core::format("echo magpie %s\n", c.installed));
    std::unique_ptr<LoopbackServer> other;
    if (c.running) {
      other = std::make_unique<LoopbackServer>(
          httpResponse(200, core::format("{\"name\":\"magpie\",\"version\":\"%s\"}", c.running)));
      writePort(other->port());
    } else {
      // A port known to be free keeps a Magpie that happens to run on the test machine from
      // answering.
      writePort(vel::testing::unusedLoopbackPort());
    }
    auto app = isolated(path);
    Error e = AppInternals::ready(*app, Context(), "0.1.1246");
    auto* outdated = e.as<engine::Outdated>();
    // The cast gives null for other kinds of error, so this checks exactly whether the version was
    // the complaint. The assertion stops the test before have and need are read wrongly.
    ASSERT_EQ(outdated != nullptr, c.outdated) << e.message();
    if (outdated) {
      EXPECT_EQ(outdated->have, c.have);
      EXPECT_EQ(outdated->need, "0.1.1246");
    }
  }
  // A missing program gives its own error and not an outdated one, so callers can offer an
  // installation instead of an update.
  auto missing = isolated(bin_.file("missing"));
  EXPECT_TRUE(AppInternals::ready(*missing, Context(), "0.1.1246").is(errNotInstalled()));
}

TEST_F(MagpieApp, OutputAddsNoColorAndStripsEscapes) {
  std::string path = test::writeScript(
      bin_, "magpie", "printf '\\033[1mmagpie\\033[0m %s\\n' \"$NO_COLOR\"; exit 2\n");
  auto app = isolated(path);
  // The text comes back even though the script exits with 2. The script prints the value of
  // NO_COLOR between its bold codes, so magpie 1 proves both that the variable was set and that
  // the escapes were removed.
  auto [text, e] = AppInternals::output(*app, path, {"ls"});
  EXPECT_EQ(text, "magpie 1\n");
  EXPECT_TRUE(e.as<core::ExitError>());
  auto env = AppInternals::env(*app);
  // The variable is appended at the end because the lists are compared in order; the rest must be
  // the plain engine environment.
  env.push_back("NO_COLOR=1");
  EXPECT_EQ(runner_->calls().back().cmd.env, env);
}

TEST_F(MagpieApp, IsolatedMacWithoutApplicationsFolderHasNoHome) {
  Hooks mac;
  mac.goos = Os::darwin;
  // The same empty home gives three answers: none for an isolated Magpie on macOS, and the home
  // itself for an isolated one under the default system or for the user's own on macOS.
  EXPECT_EQ(AppInternals::home(*isolated("", {}, mac)), "");
  EXPECT_EQ(AppInternals::home(*isolated("", {}, {})), home_.path());
  EXPECT_EQ(AppInternals::home(*users("", vel::testing::unusedLoopbackPort(), {}, mac)),
            home_.path());
}

}  // namespace
}  // namespace vel::magpie
