// The one place that talks to GIO: which desktop entry handles cherrystudio: links.

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "cherry/app.h"

namespace vel::cherry {

Handler gioHandler() {
  Handler h;
  GAppInfo* info = g_app_info_get_default_for_uri_scheme("cherrystudio");
  if (!info) return h;
  if (const char* exe = g_app_info_get_executable(info)) {
    if (g_path_is_absolute(exe)) {
      h.program = exe;
    } else if (gchar* found = g_find_program_in_path(exe)) {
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
