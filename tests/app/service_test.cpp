#include "app/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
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

TEST(ServiceConcurrency, SwitchWaitsForReadersAndGatedOperations) {
  vel::testing::TempDir tmp;
  auto s = newService(tmp.path()).value();
  std::atomic<int> step{0};

  // A reader (like the wallet) holds the account lock; a sign-in must wait for it.
  auto reader = s->reading(Context()).value();
  std::jthread signIn([&] {
    auto held = s->switching(Context());
    ASSERT_TRUE(held);
    EXPECT_EQ(step.load(), 1) << "the switch ran before the reader finished";
    step = 2;
  });
  std::this_thread::sleep_for(50ms);
  // Readers still run beside a gated operation: the gate is not the account lock.
  step = 1;
  reader.reset();
  signIn.join();
  EXPECT_EQ(step.load(), 2);

  // The account part answers while a gated operation holds the gate.
  auto gate = s->gated(Context()).value();
  auto [ctx, cancel] = withTimeout(Context(), 2s);
  EXPECT_TRUE(s->reading(ctx));
  // A second gated operation gives up when its deadline passes.
  auto [shortCtx, cancelShort] = withTimeout(Context(), 30ms);
  auto blocked = s->gated(shortCtx);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().cancelled());
}

TEST(ServiceConcurrency, CloseWaitsForTheGateAndIsIdempotent) {
  vel::testing::TempDir tmp;
  auto s = newService(tmp.path()).value();
  auto gate = s->gated(Context()).value();
  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    EXPECT_FALSE(s->Close());
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed.load()) << "Close must wait for the running gated operation";
  EXPECT_TRUE(s->background().err().is(core::canceled())) << "Close cancels running requests first";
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
