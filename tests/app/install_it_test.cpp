// One-click installs through the bridge: Cherry Studio's real installer over the
// stand-in site's release feed.

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cherry/app.h"
#include "core/json.h"
#include "core/process.h"
#include "magpie/app.h"
#include "site_bridge.h"

namespace vel::app::testing {
namespace {

using namespace std::chrono_literals;
using standins::site::ReleaseFaultKind;

class InstallBridgeTest : public SiteBridgeTest {
 protected:
  void configure(Options& o) override {
    cherry::Options c;
    // System and architecture are fixed, so the same file of the feed is chosen on whatever
    // machine the test runs.
    c.system = cherry::System::linux_desktop;
    c.arch = cherry::Arch::amd64;
    c.home = tmp.file("home");
    c.feed = site.CherryFeed();
    // An empty handler means that none is registered, which keeps the desktop settings of the
    // machine out of the result.
    c.handler = [] { return cherry::Handler{}; };
    cherryApp = std::make_shared<cherry::App>(std::move(c));
    o.image_app = cherryApp;
  }

  json::Value post(const std::string& body) {
    // The body is read without a check, so it has to be JSON, for refusals as well.
    return *json::parse(call("POST", "/local/install", body).body);
  }
  json::Value progress() {
    auto v = *json::parse(call("GET", "/local/install").body);
    // An empty object stands for an app that is not listed or has no install to report.
    return v["data"].value("cherry", json::Value::object());
  }
  // Waits until the install leaves the running states.
  json::Value finished() {
    // Up to 500 rounds of 10 ms, about 5 seconds. After that the latest progress is returned as it
    // is, and the caller's own check of the state fails.
    for (int i = 0; i < 500; ++i) {
      json::Value p = progress();
      std::string state = p.value("state", "");
      if (state == "done" || state == "failed") return p;
      std::this_thread::sleep_for(10ms);
    }
    return progress();
  }
  std::string apps() const { return tmp.file("home/Applications"); }
  size_t appsEntries() const {
    // With an error code a missing directory does not throw: it counts as zero entries, the same
    // as an empty one.
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(apps(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

  // Kept beside the service's copy, so a test can still ask for the progress after the service has
  // closed.
  std::shared_ptr<cherry::App> cherryApp;
};

TEST_F(InstallBridgeTest, StartsAndIsFollowedToTheEnd) {
  json::Value none = *json::parse(call("GET", "/local/install").body);
  // Magpie's stand-in engine offers no installer, so only Cherry Studio is listed.
  EXPECT_EQ(none["data"], (json::Value{{"cherry", json::Value::object()}}));

  // The answer only says that the install was started, so the outcome has to be awaited.
  EXPECT_EQ(post(R"({"app":"cherry"})")["data"], (json::Value{{"started", true}}));
  json::Value p = finished();
  EXPECT_EQ(p.value("state", ""), "done") << p.dump();
  EXPECT_EQ(p.value("version", ""), "1.5.3");
  // The two defaults differ, so progress without these members fails here and does not pass as 0
  // equal to 0.
  EXPECT_EQ(p.value("done", 0), p.value("total", -1));
  EXPECT_TRUE(std::filesystem::exists(apps() + "/Cherry-Studio.AppImage"));
}

TEST_F(InstallBridgeTest, SecondStartFollowsTheRunningOneAndCancelStopsIt) {
  // The download stops after 2048 bytes and stays open, which holds the install in its running
  // state until it is cancelled.
  int64_t id = site.AddReleaseFault({.kind = ReleaseFaultKind::stall, .after_bytes = 2048});
  EXPECT_EQ(post(R"({"app":"cherry"})")["data"], (json::Value{{"started", true}}));
  // The feed, then the file (both are /cherry/:file): the download has begun.
  ASSERT_TRUE(site.AwaitCount("GET /cherry/:file", 2, 5s));
  // An empty action counts as a start. The answer is the same as for the first one, so the count
  // of requests below is what shows that no second download began.
  EXPECT_EQ(post(R"({"app":"cherry","action":""})")["data"], (json::Value{{"started", true}}));

  EXPECT_EQ(post(R"({"app":"cherry","action":"cancel"})")["data"],
            (json::Value{{"cancelled", true}}));
  json::Value p = finished();
  site.RemoveReleaseFault(id);
  EXPECT_EQ(p.value("state", ""), "failed");
  EXPECT_EQ(p.value("error", ""), "已取消下载");
  EXPECT_EQ(site.Count("GET /cherry/:file"), 2) << "the feed and one download, not two";
  // The part already received must not be left among the applications.
  EXPECT_EQ(appsEntries(), 0u);

  // Over: nothing left to cancel.
  json::Value again = post(R"({"app":"cherry","action":"cancel"})");
  EXPECT_EQ(again["error"]["code"], "not_cancellable");
  EXPECT_EQ(again["error"]["message"], "现在不能取消：没有在下载，或者已经在安装了");
}

TEST_F(InstallBridgeTest, ClosingTheServiceEndsARunningInstall) {
  int64_t id = site.AddReleaseFault({.kind = ReleaseFaultKind::stall, .after_bytes = 2048});
  EXPECT_EQ(post(R"({"app":"cherry"})")["data"], (json::Value{{"started", true}}));
  ASSERT_TRUE(site.AwaitCount("GET /cherry/:file", 2, 5s));
  // Close has to end the install before it returns: the state is read right after it, without
  // waiting. A false value here means it closed without error.
  EXPECT_FALSE(service->Close());
  EXPECT_EQ(cherryApp->InstallProgress().state, download::State::failed);
  EXPECT_EQ(appsEntries(), 0u);
  site.RemoveReleaseFault(id);
}

// The snapshot shows Cherry Studio as the image app sees it, with `installable` from
// its installer, and the installed copy once an install has finished.
TEST_F(InstallBridgeTest, SnapshotShowsCherryStudio) {
  ASSERT_TRUE(client->Login(Context(), "demo@velloran.test", "velloran-demo", false));
  auto state = [&] { return json::parse(call("GET", "/local/state").body).value()["data"]; };
  // The whole object is compared, so before the install there may be neither a path nor a version
  // in it.
  EXPECT_EQ(state()["cherry"], (json::Value{{"installed", false}, {"installable", true}}));

  EXPECT_EQ(post(R"({"app":"cherry"})")["data"], (json::Value{{"started", true}}));
  // Fatal, because the path and version below mean nothing without a finished install.
  ASSERT_EQ(finished().value("state", ""), "done");
  json::Value cherry = state()["cherry"];
  EXPECT_EQ(cherry["installed"], true);
  EXPECT_EQ(cherry["path"], apps() + "/Cherry-Studio.AppImage");
  EXPECT_EQ(cherry["version"], "1.5.3");
}

TEST_F(InstallBridgeTest, Refusals) {
  struct Case {
    const char* name;
    const char* body;
    const char* code;
    const char* message;
  };
  // An unknown app is a bad request, while "magpie" is a known one whose engine here has no
  // installer, so it is unavailable for start and cancel alike.
  const Case cases[] = {
      {"unknown app", R"({"app":"photoshop"})", "invalid_request", "不支持安装这个应用"},
      {"no app", R"({})", "invalid_request", "不支持安装这个应用"},
      {"app without an installer", R"({"app":"magpie"})", "unavailable",
       "这台电脑不能一键安装，请从官网下载"},
      {"cancel without an installer", R"({"app":"magpie","action":"cancel"})", "unavailable",
       "这台电脑不能一键安装，请从官网下载"},
      {"unknown action", R"({"app":"cherry","action":"remove"})", "invalid_request",
       "未知的安装操作"},
      {"cancel before any install", R"({"app":"cherry","action":"cancel"})", "not_cancellable",
       "现在不能取消：没有在下载，或者已经在安装了"},
  };
  // None of the rows starts an install, which the last one depends on: it cancels when nothing has
  // ever run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value v = post(c.body);
    EXPECT_FALSE(v.contains("data")) << v.dump();
    EXPECT_EQ(v["error"]["code"], c.code);
    EXPECT_EQ(v["error"]["message"], c.message);
  }
}

// The desktop's own programs (its link registry) are not this test's to run.
class QuietDesktop final : public core::ProcessRunner {
 public:
  Outcome<core::RunOutput> run(const Context& ctx, const core::Command& cmd) override {
    // Keeps what follows the last slash, so /usr/bin/xdg-mime becomes xdg-mime. Without a slash
    // rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
    std::string program = cmd.program.substr(cmd.program.rfind('/') + 1);
    // An empty outcome carries no error, so the installer takes the registration as done.
    if (program == "xdg-mime" || program == "update-desktop-database") return {};
    return core::systemProcessRunner().run(ctx, cmd);
  }
  Result<std::unique_ptr<core::Child>> start(const core::Command& cmd) override {
    // Starting and detaching go to the real system, so the installed program can really be
    // launched.
    return core::systemProcessRunner().start(cmd);
  }
  Result<int> detach(const core::Command& cmd) override {
    return core::systemProcessRunner().detach(cmd);
  }
};

// Magpie's real installer as a fixture run builds it: isolated in a home of its own,
// reading the stand-in site's feed and downloading through its mirror.
class MagpieInstallBridgeTest : public SiteBridgeTest {
 protected:
  void configure(Options& o) override {
    std::string home = tmp.file("engine-home");
    magpie::Options m;
    // Home, configuration and data directories all lie in the temporary directory, so the
    // installer neither sees nor changes a Magpie the machine may have.
    m.environment = {"HOME=" + home, "USERPROFILE=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                     "XDG_DATA_HOME=" + home + "/.local/share"};
    m.site = site.baseUrl();
    m.mirror = site.baseUrl() + "/mirror/";
    magpie::Hooks hooks;
    hooks.runner = std::make_shared<QuietDesktop>();
    // The base environment is only a search path, so variables of the shell that runs the tests do
    // not reach the installer.
    hooks.environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
    o.engine = std::make_shared<magpie::App>(std::move(m), std::move(hooks));
  }

  json::Value state() { return json::parse(call("GET", "/local/state").body).value()["data"]; }
  json::Value magpieProgress() {
    auto v = *json::parse(call("GET", "/local/install").body);
    return v["data"].value("magpie", json::Value::object());
  }
};

// A new user: the snapshot offers the install, the bridge starts it, the progress is
// followed to its end, and the snapshot then shows Magpie installed and running.
TEST_F(MagpieInstallBridgeTest, InstallsAndTheSnapshotFollows) {
  ASSERT_TRUE(client->Login(Context(), "demo@velloran.test", "velloran-demo", false));
  json::Value before = state()["engine"];
  EXPECT_EQ(before["installed"], false);
  EXPECT_EQ(before["installable"], true);

  json::Value started = *json::parse(call("POST", "/local/install", R"({"app":"magpie"})").body);
  EXPECT_EQ(started["data"], (json::Value{{"started", true}}));
  json::Value p;
  // Up to 1500 rounds of 10 ms, about 15 seconds, three times the wait for Cherry Studio. The loop
  // also ends on "failed", and the check after it prints the progress.
  for (int i = 0; i < 1500; ++i) {
    p = magpieProgress();
    std::string s = p.value("state", "");
    if (s == "done" || s == "failed") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(p.value("state", ""), "done") << p.dump();
  EXPECT_EQ(p.value("version", ""), "0.1.1400");
  EXPECT_EQ(p.value("done", 0), p.value("total", -1));

  json::Value after = state()["engine"];
  EXPECT_EQ(after["installed"], true);
  // Finishing the install includes starting the program: no request for that was made here.
  EXPECT_EQ(after["running"], true);
  EXPECT_EQ(after["version"], "0.1.1400");
  // The path lies under the home given in configure, which shows that the isolation held.
  EXPECT_EQ(after["path"], tmp.file("engine-home/.local/bin/magpie"));
}

}  // namespace
}  // namespace vel::app::testing
