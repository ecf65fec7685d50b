// The one place that talks to GIO: which desktop entry handles cherrystudio: links.
// GIO is opened the first time the question is asked, never at start.

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <string>

#include "cherry/app.h"
#include "core/dynlib.h"

namespace vel::cherry {

namespace {

struct Gio {
  core::DynLib dl{"libgio-2.0.so.0"};
  decltype(&::g_app_info_get_default_for_uri_scheme) app_info_get_default_for_uri_scheme = nullptr;
  decltype(&::g_app_info_get_executable) app_info_get_executable = nullptr;
  decltype(&::g_desktop_app_info_get_type) desktop_app_info_get_type = nullptr;
  decltype(&::g_desktop_app_info_get_string) desktop_app_info_get_string = nullptr;
  decltype(&::g_type_check_instance_is_a) type_check_instance_is_a = nullptr;
  decltype(&::g_shell_parse_argv) shell_parse_argv = nullptr;
  decltype(&::g_strfreev) strfreev = nullptr;
  decltype(&::g_free) free = nullptr;
  decltype(&::g_path_is_absolute) path_is_absolute = nullptr;
  decltype(&::g_find_program_in_path) find_program_in_path = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;

  Gio() {
    dl.bind(app_info_get_default_for_uri_scheme, "g_app_info_get_default_for_uri_scheme");
    dl.bind(app_info_get_executable, "g_app_info_get_executable");
    dl.bind(desktop_app_info_get_type, "g_desktop_app_info_get_type");
    dl.bind(desktop_app_info_get_string, "g_desktop_app_info_get_string");
    dl.bind(type_check_instance_is_a, "g_type_check_instance_is_a");
    dl.bind(shell_parse_argv, "g_shell_parse_argv");
    dl.bind(strfreev, "g_strfreev");
    dl.bind(free, "g_free");
    dl.bind(path_is_absolute, "g_path_is_absolute");
    dl.bind(find_program_in_path, "g_find_program_in_path");
    dl.bind(object_unref, "g_object_unref");
  }

  // The GIO macros G_IS_DESKTOP_APP_INFO and G_DESKTOP_APP_INFO, through the pointers.
  GDesktopAppInfo* desktopInfo(GAppInfo* info) const {
    auto* instance = reinterpret_cast<GTypeInstance*>(info);
    if (!type_check_instance_is_a(instance, desktop_app_info_get_type())) return nullptr;
    return reinterpret_cast<GDesktopAppInfo*>(info);
  }
};

const Gio& gio() {
  static const Gio loaded;
  return loaded;
}

}  // namespace

// Without GIO there is no desktop entry to ask: the search goes on without one.
Handler gioHandler() {
  Handler h;
  const Gio& g = gio();
  if (g.dl.error()) return h;
  GAppInfo* info = g.app_info_get_default_for_uri_scheme("cherrystudio");
  if (!info) return h;
  GDesktopAppInfo* desktop = g.desktopInfo(info);
  // GIO's own executable is the Exec line cut at the first space, which breaks quoted
  // paths with spaces; the line is read whole and split by the quoting rules instead.
  std::string program;
  if (desktop) {
    if (gchar* exec = g.desktop_app_info_get_string(desktop, "Exec")) {
      gchar** argv = nullptr;
      if (g.shell_parse_argv(exec, nullptr, &argv, nullptr) && argv && argv[0]) program = argv[0];
      g.strfreev(argv);
      g.free(exec);
    }
  } else if (const char* exe = g.app_info_get_executable(info)) {
    program = exe;
  }
  if (g.path_is_absolute(program.c_str())) {
    h.program = program;
  } else if (!program.empty()) {
    if (gchar* found = g.find_program_in_path(program.c_str())) {
      h.program = found;
      g.free(found);
    }
  }
  if (desktop) {
    if (gchar* v = g.desktop_app_info_get_string(desktop, "X-AppImage-Version")) {
      h.version = v;
      g.free(v);
    }
  }
  g.object_unref(info);
  return h;
}

}  // namespace vel::cherry
