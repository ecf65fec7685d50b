#pragma once
// Drives the default main context from a test until a condition holds, the way the
// window's event loop would; gives up after a generous bound so a broken build fails
// instead of hanging.

#include <glib.h>

#include <chrono>
#include <functional>

namespace vel::shell::testing {

inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

}  // namespace vel::shell::testing
