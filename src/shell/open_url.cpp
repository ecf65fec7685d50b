#define G_LOG_DOMAIN "velloran-shell"
#include <gio/gio.h>

#include "core/text.h"
#include "shell/shell.h"

namespace vel::shell {

namespace {

Error startXdgOpen(const char* program, const std::string& url) {
  const gchar* argv[] = {program, url.c_str(), nullptr};
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate
  // process that exits at once, so the handler never becomes our zombie and nobody
  // has to wait for it. Its chatter is not ours to show.
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                                        G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, flags, nullptr, nullptr, nullptr,
                     &error)) {
    Error e = errorf("open %s: %s", url, error->message);
    g_error_free(error);
    return e;
  }
  return {};
}

Error launchDefault(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    Error e = errorf("open %s: %s", url, error->message);
    g_error_free(error);
    return e;
  }
  return {};
}

}  // namespace

Error openURL(const std::string& url) {
  // A scheme is required, which also keeps an argument like "--help" from reaching
  // xdg-open as an option.
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return errorf("open %q: not an absolute URL", url);
  }
  // xdg-open knows the desktop's preferences and falls back to $BROWSER; GIO's own
  // lookup serves where it is missing.
  if (gchar* program = g_find_program_in_path("xdg-open")) {
    Error e = startXdgOpen(program, url);
    g_free(program);
    return e;
  }
  return launchDefault(url);
}

}  // namespace vel::shell
