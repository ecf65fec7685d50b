// One-click installs through the bridge: Cherry Studio's real installer over the
// stand-in site's release feed.

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cherry/app.h"
#include "core/json.h"
#include "site_bridge.h"

namespace vel::app::testing {
namespace {

using namespace std::chrono_literals;
using standins::site::ReleaseFaultKind;

class InstallBridgeTest : public SiteBridgeTest {
 protected:
  void configure(Options& o) override {
    cherry::Options c;
    c.system = cherry::System::linux_desktop;
    c.arch = cherry::Arch::amd64;
    c.home = tmp.file("home");
    c.feed = site.CherryFeed();
    c.handler = [] { return cherry::Handler{}; };
    cherryApp = std::make_shared<cherry::App>(std::move(c));
    o.image_app = cherryApp;
  }

  json::Value post(const std::string& body) {
    return *json::parse(call("POST", "/local/install", body).body);
  }
  json::Value progress() {
    auto v = *json::parse(call("GET", "/local/install").body);
    // Falls back to an empty object, so value() with a default can be used on the result even when
    // no install is listed.
    return v["data"].value("cherry", json::Value::object());
  }
  // Waits until the install leaves the running states.
  json::Value finished() {
    // Waits about five seconds at most, 500 rounds of 10 ms plus the calls. After that the last
    // progress is returned, so a stuck install fails the caller's check and does not hang the
    // test.
    for (int i = 0; i < 500; ++i) {
      json::Value p = progress();
      std::string state = p.value("state", "");
      if (state == "done" || state == "failed") return p;
      std::this_thread::sleep_for(10ms);
    }
    return progress();
  }
  std::string apps() const { return tmp.file("home/Applications"); }
  // With the error code, a missing directory counts as 0 entries and does not throw. That matters
  // because a cancelled install may never have created it.
  size_t appsEntries() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(apps(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

  std::shared_ptr<cherry::App> cherryApp;
};

TEST_F(InstallBridgeTest, StartsAndIsFollowedToTheEnd) {
  json::Value none = *json::parse(call("GET", "/local/install").body);
  // Magpie's stand-in engine offers no installer, so only Cherry Studio is listed.
  EXPECT_EQ(none["data"], (json::Value{{"cherry", json::Value::object()}}));

  EXPECT_EQ(post(R"({"app":"cherry"})")["data"], (json::Value{{"started", true}}));
  json::Value p = finished();
  EXPECT_EQ(p.value("state", ""), "done") << p.dump();
  EXPECT_EQ(p.value("version", ""), "1.5.3");
  // The two defaults differ on purpose: if both fields were missing, 0 and -1 would still not be
  // equal.
  EXPECT_EQ(p.value("done", 0), p.value("total", -1));
  EXPECT_TRUE(std::filesystem::exists(apps() + "/Cherry-Studio.AppImage"));
}

TEST_F(InstallBridgeTest, SecondStartFollowsTheRunningOneAndCancelStopsIt) {
  // The download stops after 2048 bytes and hangs, so the install is certain to be still running
  // when the second start and the cancel arrive.
  int64_t id = site.AddReleaseFault({.kind = ReleaseFaultKind::stall, .after_bytes = 2048});
  EXPECT_EQ(post(R"({"app":"cherry"})")["data"], (json::Value{{"started", true}}));
  // The start answers before the download begins. Without this wait the cancel could come before
  // there is a request to interrupt.
  ASSERT_TRUE(site.AwaitCount("GET /cherry/:file", 1, 5s));
  // An empty action means the same as none: a start, which answers as if it had begun the install.
  EXPECT_EQ(post(R"({"app":"cherry","action":""})")["data"], (json::Value{{"started", true}}));

  EXPECT_EQ(post(R"({"app":"cherry","action":"cancel"})")["data"],
            (json::Value{{"cancelled", true}}));
  json::Value p = finished();
  site.RemoveReleaseFault(id);
  EXPECT_EQ(p.value("state", ""), "failed");
  EXPECT_EQ(p.value("error", ""), "已取消下载");
  // One request for the file in all, so the second start joined the running download and did not
  // open another.
  EXPECT_EQ(site.Count("GET /cherry/:file"), 1);
  // The part already downloaded must be gone as well, not only the finished file.
  EXPECT_EQ(appsEntries(), 0u);

  // Over: nothing left to cancel.
  json::Value again = post(R"({"app":"cherry","action":"cancel"})");
  EXPECT_EQ(again["error"]["code"], "not_cancellable");
  EXPECT_EQ(again["error"]["message"], "现在不能取消：没有在下载，或者已经在安装了");
}

// Closing has to stop the download and wait for its end: the state is checked right afterwards,
// without polling.
TEST_F(InstallBridgeTest, ClosingTheServiceEndsARunningInstall) {
  int64_t id = site.AddReleaseFault({.kind = ReleaseFaultKind::stall, .after_bytes = 2048});
  EXPECT_EQ(post(R"({"app":"cherry"})")["data"], (json::Value{{"started", true}}));
  ASSERT_TRUE(site.AwaitCount("GET /cherry/:file", 1, 5s));
  EXPECT_FALSE(service->Close());
  // Asked of the app object directly, because the closed service no longer answers on the bridge.
  EXPECT_EQ(cherryApp->InstallProgress().state, download::State::failed);
  EXPECT_EQ(appsEntries(), 0u);
  site.RemoveReleaseFault(id);
}

// The snapshot shows Cherry Studio as the image app sees it, with `installable` from
// its installer, and the installed copy once an install has finished.
TEST_F(InstallBridgeTest, SnapshotShowsCherryStudio) {
  ASSERT_TRUE(client->Login(Context(), "demo@velloran.test", "velloran-demo", false));
  // Fetches a new snapshot at each call, so the same lambda shows the state before and after the
  // install.
  auto state = [&] { return json::parse(call("GET", "/local/state").body).value()["data"]; };
  EXPECT_EQ(state()["cherry"], (json::Value{{"installed", false}, {"installable", true}}));

  EXPECT_EQ(post(R"({"app":"cherry"})")["data"], (json::Value{{"started", true}}));
  // The snapshot may be compared only once the install is over, since the start returns while it
  // is still running.
  ASSERT_EQ(finished().value("state", ""), "done");
  json::Value cherry = state()["cherry"];
  EXPECT_EQ(cherry["installed"], true);
  EXPECT_EQ(cherry["path"], apps() + "/Cherry-Studio.AppImage");
  EXPECT_EQ(cherry["version"], "1.5.3");
}

// Each refusal gives just an error without data. An app that is unknown is told apart from one
// that is known but has no installer here, and the latter is refused for a start and a cancel
// alike.
TEST_F(InstallBridgeTest, Refusals) {
  struct Case {
    const char* name;
    const char* body;
    const char* code;
    const char* message;
  };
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value v = post(c.body);
    EXPECT_FALSE(v.contains("data")) << v.dump();
    EXPECT_EQ(v["error"]["code"], c.code);
    EXPECT_EQ(v["error"]["message"], c.message);
  }
}

}  // namespace
}  // namespace vel::app::testing
