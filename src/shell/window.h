#pragma once
// The window as the rest of the program sees it. The window (GTK and WebKitGTK)
// lives in a module that only window mode loads (startup's window_module.cpp), so
// serve mode and --version never map the window libraries. This header is that
// module's whole interface: plain records and an abstract class, nothing to link.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/notify.h"
#include "core/result.h"

namespace vel::app {
class Handler;
}

namespace vel::shell {

// The scheme and host the window's pages live under; the bridge accepts the host
// as its fourth one (app::kShellHost).
inline constexpr std::string_view kScheme = "velloran";
inline constexpr std::string_view kStartURL = "velloran://app/";

struct AppOptions {
  // Reverse-domain identifier; the single-instance key (D-Bus name, lock file name).
  std::string id;
  std::string name = "Velloran";
  std::string description = "登录、接入模型、余额充值。";
};

struct Rgba {
  uint8_t r, g, b, a;
};

struct WindowOptions {
  std::string title = "Velloran";
  int width = 660;
  int height = 600;
  int min_width = 560;  // no maximum
  int min_height = 420;
  Rgba background{244, 244, 246, 255};
  std::string start_url{kStartURL};
  // Where the web view keeps local storage and caches; empty means the user's data and
  // cache folders (…/velloran/webkit). Fixture runs pass a folder of their own.
  std::string storage_dir;
};

class Window {
 public:
  virtual ~Window() = default;
  // The handler slot: every scheme request goes to it. Until it is set, and after it is
  // reset to null, requests answer 404. Thread-safe.
  virtual void setHandler(std::shared_ptr<const app::Handler> handler) = 0;
  // Runs on the main thread once the event loop has ended, before run() waits for
  // requests still in flight.
  virtual void setOnShutdown(std::function<void()> hook) = 0;
  // Creates the window, loads the start URL and runs the event loop until the
  // application quits. Returns once every request in flight has been answered.
  virtual Error run(const WindowOptions& window) = 0;
  // Desktop notifications through this window's application.
  virtual std::shared_ptr<app::Notifier> notifier() = 0;
  // Ends the event loop on the main thread (as closing the window does) and waits
  // until that is done. Callable from any thread, before, during and after run().
  virtual std::function<void()> quitFunction() const = 0;
};

// What creating the window found: this process is the instance, or it handed its
// launch to the running one (which brings its window forward) and should exit 0.
struct WindowLaunch {
  std::unique_ptr<Window> window;  // empty when handed over
  bool handedOver() const { return window == nullptr; }
};

// The module's entry table. `abi` changes whenever this header changes shape, so a
// module from another build is refused instead of misread.
struct WindowModule {
  uint32_t abi;
  // True when a graphical display can be opened (X11 or Wayland).
  bool (*hasDisplay)();
  // The one line to print when there is none.
  std::string_view noDisplayMessage;
  // Creates the application and applies the single-instance rule.
  Result<WindowLaunch> (*create)(const AppOptions& options);
};

inline constexpr uint32_t kWindowABI = 3;
// The C name of the function `const WindowModule* ()` the module exports.
inline constexpr const char* kWindowEntry = "vel_window_module";

}  // namespace vel::shell
