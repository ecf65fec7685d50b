// The program as a whole: flags, start-up errors, and what serve mode does when
// another process owns the data directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/process.h"
#include "localstate/store.h"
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

  auto unknown = p.runner.run(Context(), p.command({"--frobnicate"}));
  EXPECT_EQ(unknown.value.status.code, 2);
}

// A second serve-mode process that finds the data directory owned says so and fails:
// there is no window to hand over to, and a silent success would leave the caller
// waiting for a launch address that never comes.
TEST(Startup, SecondServeOwnerSaysTheFolderIsInUse) {
  Program p;
  auto first = p.runner.start(p.command({"--serve"}));
  ASSERT_TRUE(first) << first.error().message();
  // device.json is written once the first instance owns the directory. (Probing with
  // a store of our own before that would put a lock file into the fixture directory
  // and make the first instance refuse it.)
  std::string device = p.tmp.file("data/device.json");
  for (int i = 0; i < 1200 && !std::filesystem::exists(device) && !(*first)->exited(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(device)) << "the first instance never took the directory";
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

}  // namespace
}  // namespace vel
