// The update actions through the service, with the real updater against a release
// host in memory: what the page reads, and the code it gets for each failure.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/fault.h"
#include "app/service.h"
#include "core/json.h"
#include "fakes.h"
#include "testsupport/temp_dir.h"
#include "update/host.h"
#include "update/self_updater.h"

namespace vel::app {
namespace {

using namespace std::chrono_literals;
using update::testing::FakeHost;

const std::string kMirror = "https://mirror.test/app/";

// Everything one update test needs, with the updater's outside effects replaced by members. The
// callbacks set in start() capture this, so a Rig must stay where it was built. The updater and
// service are declared last and so are destroyed first, while the members those callbacks use
// still exist.
struct Rig {
  vel::testing::TempDir tmp;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  // Atomic because the test polls it while the quit callback may run on another thread.
  std::atomic<int> quits{0};
  std::vector<std::string> opened;
  // The default install step returns an empty Error, which means success. A test that needs
  // another outcome replaces this before start().
  update::Placement placement{
      [](const Context&, const std::string&, const std::string&) { return Error(); },
      {},
      "linux-amd64"};
  std::shared_ptr<update::SelfUpdater> updater;
  std::unique_ptr<Service> service;

  void start() {
    update::Options o;
    o.current = "1.0.0";
    o.repo = "vel/app";
    o.mirror = kMirror;
    o.public_key = standins::site::testUpdatePublicKey();
    o.dir = tmp.file("data/update");
    o.code_host = "https://code.test/";
    o.client = host;
    // Returns a copy of the placement as it is at the moment of the call.
    o.locate = [this] { return placement; };
    o.quit = [this] { ++quits; };
    o.open_url = [this](const std::string& url) {
      opened.push_back(url);
      return Error();
    };
    o.quit_after = 1ms;
    updater = std::shared_ptr<update::SelfUpdater>(update::SelfUpdater::New(std::move(o)).value());
    Options so = testing::offlineOptions(tmp.file("data"));
    so.updater = updater;
    service = Service::New(std::move(so)).value();
  }
  // Puts a signed release description and its program on the host. The same name and bytes go into
  // both, so the download matches what the description promises. The only target offered is
  // linux-amd64.
  void publish(const std::string& version, const std::string& minVersion = "") {
    std::string name = "velloran-" + version;
    std::string bytes = update::testing::programBytes(version);
    host->serve(kMirror + "latest/download/latest.json",
                update::testing::signedRelease(update::testing::releaseText(
                    version, {{"linux-amd64", name, bytes}}, minVersion)));
    host->serve(kMirror + "download/v" + version + "/" + name, bytes);
  }
  json::Value view() { return toJson(service->Update()); }
};

// An error that is not a Fault reads as operation_failed, so a wrong error type shows up as a
// failed comparison rather than a null dereference.
FaultCode codeOf(const Error& e) {
  const auto* f = e.as<Fault>();
  return f ? f->code() : FaultCode::operation_failed;
}

TEST(UpdateActions, TheViewAndEachActionsFailure) {
  Rig s;
  s.start();
  // Before the first check the page gets the same shape as ever: an empty state.
  EXPECT_EQ(json::dump(s.view()), R"({"current":"1.0.0","enabled":true,"state":""})");

  auto early = s.service->InstallUpdate();
  EXPECT_EQ(codeOf(early.error), FaultCode::update_not_ready);
  EXPECT_EQ(early.error.message(), "新版本还没有下载好");

  // The running version 1.0.0 is below the minimum 1.5.0, which is what makes the view say
  // required.
  s.publish("2.0.0", "1.5.0");
  ASSERT_FALSE(s.updater->Check(Context()));
  json::Value v = s.view();
  EXPECT_EQ(v["state"], "ready");
  EXPECT_EQ(v["version"], "2.0.0");
  EXPECT_EQ(v["required"], true);
  EXPECT_TRUE(v.contains("checked_at"));

  // "later" is kept beside the updater's state.
  auto later = s.service->PutOffUpdate(" 2.0.0 ");
  ASSERT_FALSE(later.error);
  // The version was passed with a space on each side and comes back trimmed.
  EXPECT_EQ(toJson(later.value)["later"], "2.0.0");

  auto installed = s.service->InstallUpdate();
  ASSERT_FALSE(installed.error) << installed.error.message();
  // The quit comes some time after InstallUpdate has returned, so this waits up to 500 times 10
  // ms, five seconds, and stops at the first one.
  for (int i = 0; i < 500 && s.quits == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.quits, 1);
}

TEST(UpdateActions, FailedInstallAndManualPage) {
  Rig s;
  // Must be set before start(). The text of this plain error reaches the page unchanged, under the
  // code update_failed.
  s.placement.install = [](const Context&, const std::string&, const std::string&) {
    return err("no room");
  };
  s.start();
  s.publish("2.0.0");
  ASSERT_FALSE(s.updater->Check(Context()));
  auto failed = s.service->InstallUpdate();
  EXPECT_EQ(codeOf(failed.error), FaultCode::update_failed);
  EXPECT_EQ(failed.error.message(), "no room");
  // The result carries a value beside its error, so the page can show the failed state without
  // asking again.
  json::Value v = toJson(failed.value);
  EXPECT_EQ(v["state"], "failed");
  EXPECT_EQ(v["reason"], "install");

  Rig manual;
  // With no install function and the package placement, InstallUpdate opens the release page and
  // reports no error. The check also has to succeed although publish() lists no file for
  // linux-amd64-deb.
  manual.placement = update::Placement{{}, update::How::package, "linux-amd64-deb"};
  manual.start();
  manual.publish("2.0.0");
  ASSERT_FALSE(manual.updater->Check(Context()));
  EXPECT_EQ(manual.view()["how"], "package");
  auto opened = manual.service->InstallUpdate();
  ASSERT_FALSE(opened.error);
  EXPECT_EQ(manual.opened, std::vector<std::string>{kMirror + "latest"});
}

TEST(UpdateActions, WithoutAReleaseAddressNothingCanBeChecked) {
  vel::testing::TempDir tmp;
  // Only the version is set. Construction still succeeds; the missing address shows up as enabled
  // being false and as an error when a check is asked for.
  update::Options o;
  o.current = "1.0.0";
  Options so = testing::offlineOptions(tmp.file("data"));
  so.updater = std::shared_ptr<update::SelfUpdater>(update::SelfUpdater::New(std::move(o)).value());
  auto service = Service::New(std::move(so)).value();
  auto checked = service->CheckUpdate();
  EXPECT_EQ(codeOf(checked.error), FaultCode::update_unsupported);
  EXPECT_EQ(checked.error.message(), "这个版本不能自动更新");
  EXPECT_EQ(toJson(checked.value)["enabled"], false);

  // No updater at all: every action says this build cannot update itself and the view is empty.
  auto bare = Service::New(testing::offlineOptions(tmp.file("bare"))).value();
  auto none = bare->InstallUpdate();
  EXPECT_EQ(codeOf(none.error), FaultCode::update_unsupported);
  // The version is empty too, since it comes from the updater and this service has none.
  EXPECT_EQ(json::dump(toJson(bare->Update())), R"({"current":"","enabled":false,"state":""})");
}

}  // namespace
}  // namespace vel::app
