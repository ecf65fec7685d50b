#pragma once
// The desktop window: one GTK application with one web view. Its pages and every
// /local/ call come from the bridge through the velloran:// scheme, in process, so
// window mode opens no TCP port. GTK and WebKit stay behind this header; the program
// itself reaches the window only through window.h and the module entry (module.cpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/window.h"

namespace vel::app {
class Handler;
}

namespace vel::shell {

// Opens `url` with the desktop's default handler (xdg-open, else GIO's default
// application) without a shell. Returns only the error of starting it; the handler
// runs on its own and nobody waits for it. Usable from any thread, with or without a
// running window.
Error openURL(const std::string& url);

// True when a graphical display can be opened (X11 or Wayland).
bool hasDisplay();
// The one line to print when there is none.
extern const std::string_view kNoDisplayMessage;

class Shell final : public Window {
 public:
  // What create() found: this process is the instance, or it handed its launch to the
  // running one (which brings its window forward) and should exit with status 0.
  struct Launch {
    std::unique_ptr<Shell> shell;  // empty when handed over
    bool handedOver() const { return shell == nullptr; }
  };

  // Creates the application and applies the single-instance rule: through the session
  // bus, or without one through a lock file and a socket in the runtime folder. Fails
  // without a display, on a WebKitGTK older than 2.40 and on an invalid id. Call on
  // the thread that will call run().
  static Result<Launch> create(const AppOptions& options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The handler slot: every scheme request goes to it. Until it is set, and after it is
  // reset to null, requests answer 404. Thread-safe.
  void setHandler(std::shared_ptr<const app::Handler> handler) override;

  // Runs on the main thread once the event loop has ended (last window closed, quit
  // called, SIGINT/SIGTERM/SIGHUP), before run() waits for requests still in flight.
  void setOnShutdown(std::function<void()> hook) override;

  // Creates the window, loads the start URL and runs the event loop until the
  // application quits. Returns once every request in flight has been answered.
  Error run(const WindowOptions& window = {}) override;

  // A DesktopNotifier (notify.h).
  std::shared_ptr<app::Notifier> notifier() override;

  // Destroys the window and ends the event loop on the main thread, and waits until
  // that is done. Callable from any thread, from the main thread too, before run()
  // (run() then returns at once) and after it (nothing happens); safe to keep after the
  // shell is gone.
  std::function<void()> quitFunction() const override;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vel::shell
