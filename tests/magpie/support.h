#pragma once
// Shared pieces of the Magpie engine's tests: a process runner that records what it
// is asked and answers or passes on, a tiny loopback HTTP server that answers like
// some other program, the stand-in gateway's path, and a way into App's helpers.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_fwd.h"
#include "core/process.h"
#include "magpie/app.h"
#include "testsupport/temp_dir.h"

namespace vel::magpie {

// Reaches App's private helpers under its lock, as its own operations do.
struct AppInternals {
  // Holds Magpie as a long operation would.
  static Held hold(App& app) { return app.mu_.acquire(Context()).value(); }
  static Result<int> port(App& app) {
    auto held = app.mu_.acquire(Context()).value();
    return app.port();
  }
  static std::vector<std::string> env(const App& app) { return app.env(); }
  static std::string configDir(const App& app) { return app.configDir(); }
  static std::string home(const App& app) { return app.home_; }
  static Error ready(App& app, const Context& ctx, const std::string& minimum) {
    auto held = app.mu_.acquire(Context()).value();
    return app.ready(ctx, minimum);
  }
  static Outcome<std::string> output(App& app, const std::string& path,
                                     std::vector<std::string> args) {
    auto held = app.mu_.acquire(Context()).value();
    return app.output(Context(), std::chrono::seconds(10), path, std::move(args));
  }
  static int childPid(App& app) {
    auto held = app.mu_.acquire(Context()).value();
    return app.serve_ ? app.serve_->pid() : 0;
  }
  static std::string desktopState(App& app, const Context& ctx, const std::string& tool) {
    return app.desktopState(ctx, tool);
  }
  static std::string claudeDesktopModel(App& app) {
    auto held = app.mu_.acquire(Context()).value();
    return app.claudeDesktopModel();
  }
};

namespace test {

std::string standin();

// True once nothing of process `pid` is left (gone or a zombie), waiting up to 5 s.
bool eventuallyGone(int pid);

// Records every run, start and detach. run() is answered by `answer` when it gives a
// value, else passed to the real runner; start() and detach() always reach the real
// runner unless `fake_detach` is set. Detached processes are ended when the runner
// goes, so no test leaves a gateway behind.
class RecordingRunner final : public core::ProcessRunner {
 public:
  struct Call {
    std::string kind;  // "run", "start", "detach"
    core::Command cmd;
  };
  using Answer = std::function<std::optional<Outcome<core::RunOutput>>(const core::Command&)>;

  ~RecordingRunner() override;

  Outcome<core::RunOutput> run(const Context& ctx, const core::Command& cmd) override;
  Result<std::unique_ptr<core::Child>> start(const core::Command& cmd) override;
  Result<int> detach(const core::Command& cmd) override;

  std::vector<Call> calls() const;
  // The calls whose program's base name is `name`.
  std::vector<Call> callsOf(const std::string& name) const;

  Answer answer;
  bool fake_detach = false;

  // Children started for tests that open Magpie "through the system" (open on macOS).
  std::vector<std::unique_ptr<core::Child>> kept;

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<int> detached_;
};

// A canned answer of a program that ran.
Outcome<core::RunOutput> ranWith(const std::string& output, int code = 0);
// A program that could not start.
Outcome<core::RunOutput> notStarted(const std::string& program);

// Answers every HTTP request on 127.0.0.1 with one fixed response; an empty response
// means never answering.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string response);
  ~LoopbackServer();
  int port() const { return port_; }

 private:
  void serve();
  int fd_ = -1;
  int port_ = 0;
  std::string response_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A whole HTTP/1.1 response with a body.
std::string httpResponse(int status, const std::string& body, const std::string& extraHeaders = "");

// A temporary home for an isolated App: HOME, USERPROFILE and XDG_CONFIG_HOME in it,
// plus the stand-in's knobs.
std::vector<std::string> isolatedEnvironment(const std::string& home,
                                             const std::map<std::string, std::string>& knobs = {});

// The program's own environment in tests: nothing of the real user's.
std::vector<std::string> plainEnvironment();

// A provider the stand-in accepts.
engine::Provider sampleProvider();

// An executable shell script at `path` (parents created).
std::string writeScript(const testing::TempDir& dir, const std::string& name,
                        const std::string& body);

// A parsed JSON file, or null when it is missing or does not parse.
json::Value readJSON(const std::string& path);

// Engine tests over the stand-in in a temporary home: an isolated App as a fixture
// run builds it, a recording runner, and the home's files.
class EngineTest : public ::testing::Test {
 protected:
  using Knobs = std::map<std::string, std::string>;

  std::unique_ptr<App> isolated(const std::string& binary, const Knobs& knobs = {},
                                Hooks hooks = {});
  // The runs whose first argument is `word`, and all runs as "word word ...".
  std::vector<RecordingRunner::Call> runsOf(const std::string& word) const;
  std::vector<std::string> commandLines() const;
  // A tool's folder in the home, so that the stand-in detects it.
  void install(const std::string& folder) const;

  testing::TempDir home_;
  testing::TempDir tmp_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
};

}  // namespace test
}  // namespace vel::magpie
