#include "app/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "app/fault.h"
#include "core/files.h"
#include "fakes.h"
#include "testsupport/temp_dir.h"

namespace vel::app {
namespace {

using namespace std::chrono_literals;

Result<std::unique_ptr<Service>> newService(const std::string& dir) {
  return Service::New(testing::offlineOptions(dir));
}

TEST(Service, DeviceIdentity) {
  struct Case {
    const char* name;
    std::string device_json;  // empty: absent
    std::string older;        // empty: absent
    std::string want;         // expected identity; "*32" for a fresh one
    const char* error;        // or the construction error
  } cases[] = {
      {"fresh", "", "", "*32", nullptr},
      {"kept", R"({"id":"0123456789abcdef0123456789abcdef"})", "",
       "0123456789abcdef0123456789abcdef", nullptr},
      {"older 16", "", "0123456789abcdef", "0123456789abcdef", nullptr},
      {"older 15", "", "0123456789abcde", "", "本地设备身份不可读，未重新生成接入身份"},
      {"short id", R"({"id":"xyz"})", "", "", "本地设备身份不可读，未重新生成接入身份"},
      {"damaged", R"({"id":)", "", "", "本地设备身份不可读，未重新生成接入身份"},
      {"not hex", R"({"id":"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"})", "", "", "本地设备身份格式异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vel::testing::TempDir tmp;
    if (!c.device_json.empty()) tmp.write("device.json", c.device_json);
    if (!c.older.empty()) tmp.write("device-id", c.older);
    auto s = newService(tmp.path());
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
      if (c.device_json.empty()) {
        EXPECT_FALSE(std::filesystem::exists(tmp.file("device.json")));
      }
      // The store was closed: the directory can be opened again at once.
      EXPECT_TRUE(localstate::Store::Open(tmp.path()));
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    if (c.want == "*32") {
      EXPECT_EQ((*s)->device().size(), 32u);
    } else {
      EXPECT_EQ((*s)->device(), c.want);
    }
    EXPECT_EQ(tmp.read("device.json"), "{\"id\":\"" + (*s)->device() + "\"}");
  }
}

TEST(Service, NeedsAValidSiteAndAnEngine) {
  vel::testing::TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(Options&)> spoil;
  } cases[] = {
      {"no site client", [](Options& o) { o.platform = nullptr; }},
      {"no engine", [](Options& o) { o.engine = nullptr; }},
      {"site base with a path",
       [](Options& o) { o.platform = platform::Client::New("http://127.0.0.1:9/api"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = testing::offlineOptions(tmp.path());
    c.spoil(o);
    auto s = Service::New(std::move(o));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "后端构造缺少有效的平台或引擎");
  }
}

TEST(Service, SecondOwnerIsRefused) {
  vel::testing::TempDir tmp;
  auto first = newService(tmp.path()).value();
  auto second = newService(tmp.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(localstate::errInUse()));
}

// Probes of the locks: a take that must succeed at once gets plenty of time, one that
// must wait gives up quickly. Neither can pass by luck: a free lock is taken at once
// and a held one never is.
Context plenty() {
  return withTimeout(Context(), 10s).first;
}
Context brief() {
  return withTimeout(Context(), 20ms).first;
}
bool mustWait(const Result<Held>& r) {
  return !r && r.error().is(core::deadlineExceeded());
}

TEST(ServiceConcurrency, SwitchWaitsForReadersAndGatedOperations) {
  vel::testing::TempDir tmp;
  auto s = newService(tmp.path()).value();

  // A reader (like the wallet) holds the account lock: a switch has to wait for it,
  // readers share it, and a gated operation runs beside it.
  auto reader = s->reading(Context()).value();
  EXPECT_TRUE(mustWait(s->switching(brief())));
  EXPECT_TRUE(s->reading(plenty()));
  EXPECT_TRUE(s->gated(plenty())) << "the gate is not the account lock";

  std::atomic<bool> released{false};
  std::latch started(1);
  std::jthread signIn([&] {
    started.count_down();
    auto held = s->switching(Context());
    ASSERT_TRUE(held);
    EXPECT_TRUE(released.load()) << "the switch ran before the reader finished";
    // A switch holds both: the gate and the account lock.
    EXPECT_TRUE(mustWait(s->gated(brief())));
    EXPECT_TRUE(mustWait(s->reading(brief())));
  });
  started.wait();
  released = true;
  reader.reset();
  signIn.join();
  // Both were given back.
  EXPECT_TRUE(s->switching(plenty()));

  // The account part answers while a gated operation holds the gate; a second gated
  // operation gives up when its context ends.
  auto gate = s->gated(Context()).value();
  EXPECT_TRUE(s->reading(plenty()));
  auto blocked = s->gated(brief());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().cancelled());
  // A switch that cannot get the account lock gives the gate back.
  gate.reset();
  auto otherReader = s->reading(Context()).value();
  auto [switchCtx, cancelSwitch] = withCancel(Context());
  std::jthread gaveUp(
      [&, c = switchCtx] { EXPECT_TRUE(s->switching(c).error().is(core::canceled())); });
  cancelSwitch();
  gaveUp.join();
  EXPECT_TRUE(s->gated(plenty()));
}

TEST(ServiceConcurrency, CloseWaitsForTheGateAndIsIdempotent) {
  vel::testing::TempDir tmp;
  auto s = newService(tmp.path()).value();
  auto gate = s->gated(Context()).value();
  std::atomic<bool> released{false};
  std::jthread closer([&] {
    EXPECT_FALSE(s->Close());
    EXPECT_TRUE(released.load()) << "Close must wait for the running gated operation";
  });
  // Close cancels running requests first: the gated operation sees its context end.
  EXPECT_TRUE(s->background().sleep(1h).is(core::canceled()));
  released = true;
  gate.reset();
  closer.join();
  EXPECT_FALSE(s->Close());
  using Take = Result<Held> (Service::*)(const Context&);
  for (Take take : {&Service::gated, &Service::reading, &Service::switching}) {
    auto r = (s.get()->*take)(Context());
    ASSERT_FALSE(r);
    auto* f = r.error().as<Fault>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code(), FaultCode::closed);
    EXPECT_EQ(f->message(), "后端已关闭");
  }
  // The directory is released.
  EXPECT_TRUE(localstate::Store::Open(tmp.path()));
}

}  // namespace
}  // namespace vel::app
