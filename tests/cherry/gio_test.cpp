// The link handler as GIO finds it, in a private set of XDG folders. GIO reads the
// environment once per process, so this is the only test here that reaches it (the
// others give the app their own handler).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cherry/app.h"
#include "testsupport/temp_dir.h"

namespace vel::cherry {
namespace {

TEST(GioHandlerTest, FindsTheDesktopEntryForCherryStudioLinks) {
  vel::testing::TempDir tmp;
  vel::testing::EnvGuard env;
  env.set("XDG_DATA_HOME", tmp.file("data"));
  env.set("XDG_DATA_DIRS", tmp.file("none"));
  env.set("XDG_CONFIG_HOME", tmp.file("config"));
  env.set("XDG_CONFIG_DIRS", tmp.file("none"));
  env.set("XDG_CURRENT_DESKTOP", "");
  std::string program = tmp.write("apps/Cherry Studio.AppImage", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  tmp.write("data/applications/cherrystudio.desktop", desktopEntry(program, "1.5.3"));
  tmp.write("config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/cherrystudio=cherrystudio.desktop\n");

  Handler h = gioHandler();
  EXPECT_EQ(h.program, program);
  EXPECT_EQ(h.version, "1.5.3");
}

}  // namespace
}  // namespace vel::cherry
