// Several bridge threads at once: status polls while a provider is imported and the
// engine is closed. Run under the thread sanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "core/json.h"
#include "magpie/app.h"
#include "magpie/messages.h"
#include "magpie/support.h"

namespace vel::magpie {
namespace {

using namespace std::chrono_literals;

TEST(MagpieConcurrency, StatusPollsWhileApplyRunsAndCloseStopsTheGateway) {
  testing::TempDir home;
  Options options;
  options.binary = test::standin();
  options.environment =
      test::isolatedEnvironment(home.path(), {{"VELLOR_STANDIN_MAGPIE_MODELS_DELAY_MS", "400"}});
  Hooks hooks;
  hooks.environ = test::plainEnvironment;
  App app(std::move(options), std::move(hooks));

  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 3; ++i) {
    pollers.emplace_back([&] {
      while (!stop) {
        auto s = app.Status(Context());
        EXPECT_TRUE(s.installed);
        ++polls;
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  auto [applied, e] = app.Apply(Context(), test::sampleProvider(), false);
  EXPECT_FALSE(e) << e.message();
  EXPECT_TRUE(applied.models_ready);
  int pid = AppInternals::childPid(app);
  EXPECT_GT(pid, 0);

  std::thread closer([&] { app.Close(); });
  app.Close();
  closer.join();
  stop = true;
  for (auto& t : pollers) t.join();

  EXPECT_GT(polls.load(), 0);
  EXPECT_TRUE(test::eventuallyGone(pid));
  EXPECT_FALSE(app.Status(Context()).ready);
}

TEST(MagpieConcurrency, PrepareFromSeveralThreadsStartsOneGateway) {
  testing::TempDir home;
  auto runner = std::make_shared<test::RecordingRunner>();
  Options options;
  options.binary = test::standin();
  options.environment = test::isolatedEnvironment(home.path());
  Hooks hooks;
  hooks.environ = test::plainEnvironment;
  hooks.runner = runner;
  App app(std::move(options), std::move(hooks));

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (app.Prepare(Context())) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  size_t starts = 0;
  for (const auto& c : runner->calls()) starts += c.kind == "start";
  EXPECT_EQ(starts, 1u);
}

// A long import holds Magpie; a status poll whose context ends meanwhile answers from
// the last status read instead of waiting, and a rescan does not wait at all.
TEST(MagpieConcurrency, StatusAndRescanDoNotWaitForALongImport) {
  testing::TempDir home;
  auto runner = std::make_shared<test::RecordingRunner>();
  std::latch importing(1), release(1);
  runner->answer = [&](const core::Command& cmd) -> std::optional<Outcome<core::RunOutput>> {
    if (!cmd.args.empty() && cmd.args[0] == "import") {
      importing.count_down();
      release.wait();
    }
    return std::nullopt;  // the real stand-in runs it
  };
  Options options;
  options.binary = test::standin();
  options.environment = test::isolatedEnvironment(home.path());
  Hooks hooks;
  hooks.environ = test::plainEnvironment;
  hooks.runner = runner;
  App app(std::move(options), std::move(hooks));

  // Before anything ran there is no status to fall back on: a caller who cannot wait
  // hears that Magpie is busy.
  engine::Status before;
  {
    auto held = AppInternals::hold(app);
    auto [ctx, cancel] = withCancel(Context());
    cancel();
    before = app.Status(ctx);
    EXPECT_FALSE(before.installed);
    EXPECT_EQ(before.error, msg::kBusy);
    EXPECT_EQ(before.reason, engine::Problem::busy);
  }
  const engine::Status known = app.Status(Context());
  ASSERT_TRUE(known.installed) << known.error;

  Outcome<engine::Applied> applied;
  std::jthread importer([&] { applied = app.Apply(Context(), test::sampleProvider(), false); });
  importing.wait();

  auto [ctx, cancel] = withTimeout(Context(), 50ms);
  engine::Status during = app.Status(ctx);
  EXPECT_TRUE(ctx.done()) << "came back before its deadline: the import did not hold Magpie";
  EXPECT_EQ(json::toValue(during), json::toValue(known));
  app.Rescan();  // would hang here if it waited for the import

  // An operation that has to wait gives up with its context.
  EXPECT_TRUE(app.Prepare(ctx).is(core::deadlineExceeded()));

  release.count_down();
  importer.join();
  EXPECT_FALSE(applied.error) << applied.error.message();
  EXPECT_TRUE(applied.value.models_ready);
  EXPECT_TRUE(app.Status(Context()).running);
  app.Close();
}

// Restarting a desktop app does not need Magpie: while a long operation holds it,
// restarts and the tool rows' desktop states share only the state cache.
TEST(MagpieConcurrency, DesktopStatesAndRestartsWhileMagpieIsHeld) {
  testing::TempDir home;
  auto runner = std::make_shared<test::RecordingRunner>();
  runner->answer = [](const core::Command& cmd) -> std::optional<Outcome<core::RunOutput>> {
    if (cmd.program == "powershell") return test::ranWith("running\n");
    return test::ranWith("unexpected", 127);
  };
  Options options;
  options.binary = test::standin();
  Hooks hooks;
  hooks.goos = Os::windows;
  hooks.runner = runner;
  hooks.environ = [path = home.path()] {
    auto env = test::plainEnvironment();
    env.push_back("USERPROFILE=" + path);
    return env;
  };
  App app(std::move(options), std::move(hooks));
  auto held = AppInternals::hold(app);

  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < 50; ++n) {
          if (AppInternals::desktopState(app, Context(), "claude-desktop") != "running") ++failures;
        }
      });
    }
    threads.emplace_back([&] {
      for (int n = 0; n < 20; ++n) {
        if (app.RestartApp(Context(), n % 2 ? "codex" : "claude-desktop")) ++failures;
      }
    });
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(runner->callsOf("powershell").size(), 21u);
}

}  // namespace
}  // namespace vel::magpie
