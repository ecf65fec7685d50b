// The window module's entry: the one symbol the program looks up after loading it.
#include "shell/shell.h"
#include "shell/window.h"

namespace vel::shell {
namespace {

Result<WindowLaunch> createWindow(const AppOptions& options) {
  auto launch = TRY(Shell::create(options));
  return WindowLaunch{std::move(launch.shell)};
}

}  // namespace
}  // namespace vel::shell

extern "C" __attribute__((visibility("default"))) const vel::shell::WindowModule*
vel_window_module();

extern "C" const vel::shell::WindowModule* vel_window_module() {
  static const vel::shell::WindowModule module{vel::shell::kWindowABI, &vel::shell::hasDisplay,
                                               vel::shell::kNoDisplayMessage,
                                               &vel::shell::createWindow};
  return &module;
}
