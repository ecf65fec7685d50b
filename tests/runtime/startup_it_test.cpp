// The program as a whole: flags, start-up errors, what serve mode does when another
// process owns the data directory, and which modes load the window.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "localstate/store.h"
#include "standins/site/server.h"
#include "testsupport/temp_dir.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

// True when `output` is one start-up line: "YYYY/MM/DD hh:mm:ss " and then `text`.
bool datedLine(const std::string& output, const std::string& text) {
  const std::string_view shape = "0000/00/00 00:00:00 ";
  if (output.size() != shape.size() + text.size() + 1 || !output.ends_with(text + "\n"))
    return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = output[i] >= '0' && output[i] <= '9';
    if (shape[i] == '0' ? !digit : output[i] != shape[i]) return false;
  }
  return true;
}

// Waits until a started instance owns its data directory (device.json is written
// then), or gives up when it has exited.
bool ownsDataDir(core::Child& child, const std::string& dataDir) {
  std::string device = dataDir + "/device.json";
  for (int i = 0; i < 1200 && !std::filesystem::exists(device) && !child.exited(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::filesystem::exists(device);
}

std::string mapsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Program {
  testing::TempDir tmp;
  core::SystemProcessRunner runner;

  core::Command command(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    core::Command c;
    c.program = testing::builtProgram("velloran");
    c.args = std::move(args);
    c.env = {"HOME=" + tmp.file("home"),
             "PATH=/usr/bin:/bin",
             "VELLOR_FIXTURE=1",
             "VELLOR_API_URL=http://127.0.0.1:9",
             "VELLOR_DATA_DIR=" + tmp.file("data"),
             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + tmp.file("no-bus")};
    for (auto& e : extraEnv) {
      std::string name = e.substr(0, e.find('='));
      std::erase_if(c.env, [&](const std::string& kept) { return kept.starts_with(name + "="); });
      c.env.push_back(std::move(e));
    }
    c.limit = 60s;
    return c;
  }
};

TEST(Startup, FlagsAndStartupErrors) {
  Program p;
  auto version = p.runner.run(Context(), p.command({"--version"}));
  EXPECT_FALSE(version.error) << version.error.message();
  EXPECT_EQ(version.value.output, "Velloran 0.1.9\n");

  // A start-up error is one line with the local date and time, and status 1.
  auto bad = p.runner.run(Context(), p.command({"--serve"}, {"VELLOR_FIXTURE=2"}));
  EXPECT_EQ(bad.value.status.code, 1);
  EXPECT_TRUE(datedLine(bad.value.output, "VELLOR_FIXTURE must be 0 or 1")) << bad.value.output;

  // A stand-in Magpie site is for fixture runs only.
  auto site = p.runner.run(
      Context(),
      p.command({"--serve"}, {"VELLOR_FIXTURE=0", "VELLOR_MAGPIE_SITE=http://127.0.0.1:9"}));
  EXPECT_EQ(site.value.status.code, 1);
  EXPECT_TRUE(datedLine(site.value.output,
                        "VELLOR_MAGPIE_SITE is for fixture runs (VELLOR_FIXTURE=1) only"))
      << site.value.output;

  auto unknown = p.runner.run(Context(), p.command({"--frobnicate"}));
  EXPECT_EQ(unknown.value.status.code, 2);

  // The stand-in release host is refused outside fixture mode before anything starts.
  auto feed = p.runner.run(
      Context(),
      p.command({"--serve"}, {"VELLOR_FIXTURE=", "VELLOR_UPDATE_FEED=http://127.0.0.1:9"}));
  EXPECT_EQ(feed.value.status.code, 1);
  EXPECT_TRUE(datedLine(feed.value.output,
                        "VELLOR_UPDATE_FEED is for fixture runs (VELLOR_FIXTURE=1) only"))
      << feed.value.output;
}

// A fixture run with VELLOR_UPDATE_FEED checks the stand-in release host a second
// after start, trusts its test key, and downloads this computer's file from the mirror.
TEST(Startup, FixtureRunTakesUpdatesFromTheStandInHost) {
  standins::site::Server site;
  ASSERT_TRUE(site.Start({.log = false}));
  Program p;
  auto serving =
      p.runner.start(p.command({"--serve"}, {"VELLOR_UPDATE_FEED=" + site.UpdateFeed()}));
  ASSERT_TRUE(serving) << serving.error().message();
  std::string file = p.tmp.file("data/update/velloran-9.9.0-linux-amd64");
  for (int i = 0; i < 600 && !std::filesystem::exists(file); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(std::filesystem::exists(file)) << "the update was never downloaded";
  EXPECT_EQ(site.Count("GET /updates/mirror/latest/download/latest.json"), 1);
  EXPECT_EQ(site.Count("GET /updates/mirror/download/:tag/:file"), 1);
  EXPECT_EQ(site.Count("GET /updates/:owner/:name/releases/latest/download/latest.json"), 0);
  std::ifstream seen(p.tmp.file("data/update-seen.json"));
  std::stringstream text;
  text << seen.rdbuf();
  EXPECT_EQ(text.str(), R"({"version":"9.9.0"})");
  ASSERT_FALSE((*serving)->interrupt());
  ASSERT_TRUE((*serving)->wait(Context()));
}

// A second serve-mode process that finds the data directory owned says so and fails:
// there is no window to hand over to, and a silent success would leave the caller
// waiting for a launch address that never comes.
TEST(Startup, SecondServeOwnerSaysTheFolderIsInUse) {
  Program p;
  auto first = p.runner.start(p.command({"--serve"}));
  ASSERT_TRUE(first) << first.error().message();
  // (Probing with a store of our own before the first instance owns the directory
  // would put a lock file into the fixture directory and make it refuse it.)
  ASSERT_TRUE(ownsDataDir(**first, p.tmp.file("data")))
      << "the first instance never took the directory";
  auto probe = localstate::Store::Open(p.tmp.file("data"));
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().is(localstate::errInUse()));

  auto second = p.runner.run(Context(), p.command({"--serve"}));
  EXPECT_EQ(second.value.status.code, 1);
  EXPECT_TRUE(datedLine(second.value.output, localstate::errInUse().message()))
      << second.value.output;

  ASSERT_FALSE((*first)->interrupt());
  auto status = (*first)->wait(Context());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << "SIGINT closes serve mode cleanly";
}

// Serve mode never draws a window, so it never maps the window libraries (and the
// libraries only a site call or the keyring need wait until then); window
// mode loads the window module it carries, every symbol bound, before it looks for a
// display.
TEST(Startup, OnlyWindowModeLoadsTheWindow) {
  Program p;
  auto serving = p.runner.start(p.command({"--serve"}));
  ASSERT_TRUE(serving) << serving.error().message();
  ASSERT_TRUE(ownsDataDir(**serving, p.tmp.file("data")));
  std::string maps = mapsOf((*serving)->pid());
  ASSERT_NE(maps.find("libstdc++"), std::string::npos) << "the maps were not read";
  // Nor, before anything asks for them, the TLS stack, the keyring client or GIO.
  for (const char* lib : {"libgtk-3", "libwebkit2gtk", "libjavascriptcore", "velloran-window",
                          "libcurl", "libgnutls", "libsecret", "libgio-2", "libglib-2"}) {
    SCOPED_TRACE(lib);
    EXPECT_EQ(maps.find(lib), std::string::npos) << "serve mode mapped it";
  }
  ASSERT_FALSE((*serving)->interrupt());
  ASSERT_TRUE((*serving)->wait(Context()));

  // Without a display the window mode says so, which it can only after the module
  // loaded (a missing symbol would have been the error instead).
  auto window = p.runner.run(Context(), p.command({}, {"DISPLAY=", "WAYLAND_DISPLAY="}));
  EXPECT_NE(window.value.status.code, 0);
  EXPECT_NE(window.value.output.find("no graphical display"), std::string::npos)
      << window.value.output;
}

}  // namespace
}  // namespace vel
