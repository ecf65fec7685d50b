/*
 * Tests opening a URL in the desktop's own browser and the refusal to create a window without a
 * display. BareDesktop narrows the environment to a temporary folder, so openURL can find only the
 * xdg-open script a test puts there. That script records its arguments in a file, which the test
 * waits for and compares.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "shell/shell.h"
#include "testsupport/temp_dir.h"

namespace vel::shell {
namespace {

using namespace std::chrono_literals;
using vel::testing::EnvGuard;
using vel::testing::TempDir;

// A desktop without a browser: only what the test puts on PATH, and XDG folders that
// know no handlers.
struct BareDesktop {
  TempDir dir;
  EnvGuard env;
  BareDesktop() {
    std::filesystem::create_directories(dir.file("bin"));
    env.set("PATH", dir.file("bin"));
    env.set("HOME", dir.path());
    env.set("XDG_CONFIG_HOME", dir.file("config"));
    env.set("XDG_DATA_HOME", dir.file("data"));
    env.set("XDG_DATA_DIRS", dir.file("none"));
    env.set("XDG_CONFIG_DIRS", dir.file("none"));
    env.unset("BROWSER");
  }
  // An xdg-open that writes each argument on its own line.
  void fakeXdgOpen() {
    // The arguments go to args.tmp first and are then renamed, so once args exists it is complete
    // and waitForArgs cannot see half of it. mv needs its full path because PATH holds only the
    // test's bin folder.
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                         dir.file("args.tmp") + " && /bin/mv " + dir.file("args.tmp") + " " +
                         dir.file("args") + "\n";
    std::string path = dir.write("bin/xdg-open", script);
    ::chmod(path.c_str(), 0755);
  }
  bool waitForArgs() {
    // The script runs as a process of its own, so its file may appear after openURL returns; 3000
    // waits of 10 ms allow about 30 seconds.
    for (int i = 0; i < 3000 && !std::filesystem::exists(dir.file("args")); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return std::filesystem::exists(dir.file("args"));
  }
};

TEST(OpenURL, HandsTheURLOverAsOneArgumentWithoutAShell) {
  BareDesktop desktop;
  desktop.fakeXdgOpen();
  std::string marker = desktop.dir.file("pwned");
  std::string url = "https://example.test/a b?x=1&y=$(touch " + marker + ");`touch " + marker + "`";
  ASSERT_FALSE(openURL(url));
  ASSERT_TRUE(desktop.waitForArgs());
  // One line means one argument: splitting the URL at its space would give two. The marker file
  // would exist if a shell had run either touch command.
  EXPECT_EQ(desktop.dir.read("args"), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(OpenURL, RefusesWhatIsNotAnAbsoluteURL) {
  BareDesktop desktop;
  desktop.fakeXdgOpen();
  for (const char* bad : {"", "--help", "example.test/page", "/etc/passwd"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(openURL(bad));
  }
  // A wrongly started script needs time to leave its file; checking at once could pass too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(desktop.dir.file("args")));
}

TEST(OpenURL, ReportsWhenNothingCanOpenIt) {
  BareDesktop desktop;  // no xdg-open, no handler for the scheme
  Error e = openURL("vel-test-nohandler://page");
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("vel-test-nohandler://page"), std::string::npos);
}

TEST(Display, WithoutOneCreateExplainsServeMode) {
  EnvGuard env;
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  EXPECT_FALSE(hasDisplay());
  auto shell = Shell::create({.id = "app.velloran.Test"});
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().message(), kNoDisplayMessage);
  EXPECT_NE(kNoDisplayMessage.find("--serve"), std::string_view::npos);
  EXPECT_EQ(kNoDisplayMessage.find('\n'), std::string_view::npos);
}

TEST(Display, InvalidApplicationIdIsRefusedFirst) {
  auto shell = Shell::create({.id = "not an id"});
  ASSERT_FALSE(shell);
  EXPECT_NE(shell.error().message().find("invalid application id"), std::string::npos);
}

}  // namespace
}  // namespace vel::shell
