// Starting Magpie, waiting for its gateway, and stopping the child an isolated run
// keeps.

#include <condition_variable>

#include "core/text.h"
#include "magpie/app.h"
#include "magpie/messages.h"
#include "magpie/webkit.h"

namespace vel::magpie {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeEvery = 200ms;
constexpr auto kOpenLimit = 10s;
constexpr auto kInterruptGrace = 2s;

Error because(const char* text, Error cause) {
  return Error::make<core::TextError>(text, std::move(cause));
}

}  // namespace

Error App::Prepare(const Context& ctx) {
  auto held = TRY(mu_.acquire(ctx));
  auto path = prepare(ctx);
  return path ? Error() : path.error();
}

Result<std::string> App::prepare(const Context& ctx) {
  // 1. Nothing starts after Close.
  if (closed_) return fail(err(msg::kClosed));
  // 2. The executable.
  std::string path = binaryPath();
  if (path.empty()) return fail(errNotInstalled());
  // 3. Already answering; anything but Magpie on its port is reported, never used.
  auto running = hello(ctx);
  if (running) return path;
  if (!running.error().is(errNotRunning())) return fail(running.error());
  // 4. Start it; a child that exited since the last call is forgotten first.
  if (serve_ && serve_->exited()) forgetServe();
  TRY(start(ctx, path));
  // 5. Wait for the gateway.
  auto deadline = core::Clock::now() + start_wait_;
  for (;;) {
    auto left = std::max<core::Clock::duration>(deadline - core::Clock::now(), {});
    auto step = std::min<core::Clock::duration>(kProbeEvery, left);
    // The isolated child's exit wakes the wait at once.
    bool exited = false;
    if (serve_) {
      auto [bounded, cancel] = withTimeout(ctx, step);
      exited = serve_->wait(bounded).has_value();
      cancel();
    } else {
      TRY(ctx.sleep(step));
    }
    if (Error e = ctx.err()) return fail(e);
    auto answer = hello(ctx);
    if (answer) return path;
    if (!answer.error().is(errNotRunning())) return fail(answer.error());
    if (exited) {
      forgetServe();
      return fail(err(msg::kExitedEarly));
    }
    if (core::Clock::now() >= deadline) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(start_wait_).count();
      return fail(errorf(msg::kNotUpInTime, seconds));
    }
  }
}

Error App::start(const Context& ctx, const std::string& path) {
  // Isolated: a gateway child of our own, stopped again by Close.
  if (isolated()) {
    if (serve_) return {};
    core::Command cmd;
    cmd.program = path;
    cmd.args = {"serve"};
    cmd.env = env();
    auto child = runner_->start(cmd);
    if (!child) return because(msg::kCannotStart, child.error());
    serve_ = std::move(*child);
    return {};
  }
  // The user's Magpie: its normal menu-bar app, left running.
  std::string bundle = bundleOf(path);
  if (!bundle.empty()) {
    if (Error e = open(ctx, {"-g", "-a", bundle, "--args", "tray"})) {
      return because(msg::kCannotOpen, e);
    }
    return {};
  }
  // Without WebKitGTK the tray app cannot run on Linux, but its gateway can.
  bool gatewayOnly = goos_ == Os::linux_ && !hasWebKit(*runner_, environ_());
  return detach(path, {gatewayOnly ? "serve" : "tray"});
}

Error App::detach(const std::string& path, std::vector<std::string> args) {
  core::Command cmd;
  cmd.program = path;
  cmd.args = std::move(args);
  cmd.env = env();
  auto pid = runner_->detach(cmd);
  if (!pid) return because(msg::kCannotOpen, pid.error());
  return {};
}

Error App::open(const Context& ctx, std::vector<std::string> args) {
  core::Command cmd;
  cmd.program = "open";
  cmd.args = std::move(args);
  cmd.env = env();
  cmd.limit = kOpenLimit;
  return runner_->run(ctx, cmd).error;
}

void App::Close() {
  // Waits for the running operation, however long: the service has cancelled its
  // requests before it closes the engine, so it is on its way out.
  auto held = mu_.acquire(Context::background());
  closed_ = true;
  stopServe();
}

// Asks the child to finish what it is doing, then insists. A Magpie started through
// open or detach belongs to the user and keeps running.
void App::stopServe() {
  if (!serve_) return;
  // A child that is gone already cannot be signalled; the waits below tell either way.
  (void)serve_->interrupt();
  auto [grace, cancel] = withTimeout(Context(), kInterruptGrace);
  bool gone = serve_->wait(grace).has_value();
  cancel();
  if (!gone) {
    (void)serve_->kill();
    (void)serve_->wait(Context());  // nothing more to do for a child that will not go
  }
  forgetServe();
}

void App::forgetServe() {
  serve_.reset();
}

}  // namespace vel::magpie
