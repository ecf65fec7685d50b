// The engine's two costs the window feels: Status, polled with every snapshot, against
// a running gateway; and Prepare from nothing to a gateway that answers. Both drive
// the stand-in gateway program in a temporary home.
//
// Run: build/bench/magpie/bench_magpie (VEL_BUILD_DIR points at another build's root).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "magpie/app.h"

namespace {

using vel::magpie::App;
using Clock = std::chrono::steady_clock;

// The environment variable, read at run time, wins over the macro of the same name fixed at
// compile time.
std::string standin() {
  const char* dir = std::getenv("VEL_BUILD_DIR");
  return std::string(dir ? dir : VEL_BUILD_DIR) + "/velloran-standin-magpie";
}

std::unique_ptr<App> isolatedApp(const std::string& home) {
  vel::magpie::Options options;
  options.binary = standin();
  options.environment = {"HOME=" + home, "USERPROFILE=" + home,
                         "XDG_CONFIG_HOME=" + home + "/.config"};
  vel::magpie::Hooks hooks;
  // Supplies a fixed one-entry environment instead of this process's own, so the caller's shell
  // variables do not come in through this hook.
  hooks.environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
  return std::make_unique<App>(std::move(options), std::move(hooks));
}

// Median and 99th percentile of the calls, in microseconds, as counters.
void reportSpread(benchmark::State& state, std::vector<double>& micros) {
  // Without samples, size() - 1 below would wrap around and back() would be undefined.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    // The cast rounds down: with 40 samples, p99 gives 0.99 * 39 = 38.61, so index 38, the second
    // largest.
    size_t i = static_cast<size_t>(q * static_cast<double>(micros.size() - 1));
    return micros[i];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

void BM_StatusRunning(benchmark::State& state) {
  // Declared before app, so it is destroyed after it, on the early return too.
  bench::TempDir home("vel-bench");
  auto app = isolatedApp(home.path());
  if (vel::Error e = app->Prepare(vel::Context())) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto s = app->Status(vel::Context());
    // The clock is read before push_back runs, so vector growth stays out of the samples, though
    // the library's own timing includes it.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!s.running) {
      state.SkipWithError("the gateway stopped answering");
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  reportSpread(state, micros);
  app->Close();
}
BENCHMARK(BM_StatusRunning)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_PrepareCold(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    auto home = std::make_unique<bench::TempDir>("vel-bench");
    auto app = isolatedApp(home->path());
    state.ResumeTiming();

    auto t0 = Clock::now();
    vel::Error e = app->Prepare(vel::Context());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());

    state.PauseTiming();
    app->Close();
    // The app goes before the home directory it was configured with.
    app.reset();
    home.reset();
    state.ResumeTiming();
    // Checked only after teardown and ResumeTiming, so a failed Prepare is still cleaned up and
    // the pause is closed before leaving the loop.
    if (e) {
      state.SkipWithError(e.message().c_str());
      break;
    }
  }
  reportSpread(state, micros);
}
// The unit affects the library's time columns only; the counters stay in microseconds.
BENCHMARK(BM_PrepareCold)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
