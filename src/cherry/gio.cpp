// The one place that talks to GIO: which desktop entry handles cherrystudio: links.

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <string>

#include "cherry/app.h"

namespace vel::cherry {

Handler gioHandler() {
  Handler h;
  GAppInfo* info = g_app_info_get_default_for_uri_scheme("cherrystudio");
  if (!info) return h;
  // GIO's own executable is the Exec line cut at the first space, which breaks quoted
  // paths with spaces; the line is read whole and split by the quoting rules instead.
  std::string program;
  if (G_IS_DESKTOP_APP_INFO(info)) {
    if (gchar* exec = g_desktop_app_info_get_string(G_DESKTOP_APP_INFO(info), "Exec")) {
      gchar** argv = nullptr;
      if (g_shell_parse_argv(exec, nullptr, &argv, nullptr) && argv && argv[0]) program = argv[0];
      g_strfreev(argv);
      g_free(exec);
    }
  } else if (const char* exe = g_app_info_get_executable(info)) {
    program = exe;
  }
  if (g_path_is_absolute(program.c_str())) {
    h.program = program;
  } else if (!program.empty()) {
    if (gchar* found = g_find_program_in_path(program.c_str())) {
      h.program = found;
      g_free(found);
    }
  }
  if (G_IS_DESKTOP_APP_INFO(info)) {
    if (gchar* v = g_desktop_app_info_get_string(G_DESKTOP_APP_INFO(info), "X-AppImage-Version")) {
      h.version = v;
      g_free(v);
    }
  }
  g_object_unref(info);
  return h;
}

}  // namespace vel::cherry
