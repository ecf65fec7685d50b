// Several bridge threads at once: status polls while a provider is imported and the
// engine is closed. Run under the thread sanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "magpie/app.h"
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

}  // namespace
}  // namespace vel::magpie
