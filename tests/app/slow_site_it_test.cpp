// A slow site call must not hold up calls that do not depend on it: the stand-in site
// holds one answer back until the test lets it go.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/routes.h"
#include "app/service.h"
#include "core/json.h"
#include "fakes.h"
#include "platform/client.h"
#include "site_bridge.h"
#include "standins/site/server.h"
#include "testsupport/temp_dir.h"

namespace vel::app {
namespace {

using namespace std::chrono_literals;
using standins::site::FaultKind;

// Longer than any test waits: only removing the fault lets the answer go.
constexpr int kHeldMs = 10 * 60 * 1000;

struct SlowSiteConcurrency : testing::SiteBridgeTest {
  void configure(Options& options) override { options.rates = fx::Fixed(7.2, fx::Source::site); }
  void SetUp() override {
    SiteBridgeTest::SetUp();
    ASSERT_TRUE(client->Login(Context(), "demo@velloran.test", "velloran-demo", false));
  }
  void TearDown() override {
    site.ClearFaults();
    SiteBridgeTest::TearDown();
  }
};

// The full snapshot's key list is held back. The account part reads its own (not held)
// and answers beside it; who is signed in is answered at once. /local/auth passes the
// gate, which the full snapshot holds for its whole run, so it waits by design (and
// gives up at its deadline).
TEST_F(SlowSiteConcurrency, UnrelatedCallsDoNotWaitForAHeldKeyList) {
  int64_t hold = site.AddFault({.method = "GET",
                                .route = "/api/v1/keys",
                                .kind = FaultKind::delay,
                                .delay_ms = kHeldMs,
                                .count = 1});
  std::atomic<bool> fullDone{false};
  HttpResponse full;
  std::jthread snapshot([&] {
    full = serve("/local/state");
    fullDone = true;
  });
  ASSERT_TRUE(site.AwaitCount("GET /api/v1/keys", 1, 20s));

  auto account = std::async(std::launch::async, [&] { return serve("/local/state?part=account"); });
  if (account.wait_for(20s) != std::future_status::ready) {
    site.RemoveFault(hold);
    FAIL() << "the account part waited for the full snapshot's key list";
  }
  HttpResponse part = account.get();
  ASSERT_EQ(part.status, 200) << part.body;
  json::Value v = json::parse(part.body).value()["data"];
  EXPECT_EQ(v["signed_in"], true);
  EXPECT_EQ(v["partial"], true);
  EXPECT_FALSE(v["keys"].empty());
  EXPECT_TRUE(client->SignedIn());
  EXPECT_FALSE(fullDone.load()) << "the key list was let go early";

  auto [ctx, cancel] = withTimeout(Context(), 50ms);
  auto auth = service->AuthOptions(ctx);
  ASSERT_FALSE(auth);
  EXPECT_TRUE(auth.error().is(core::deadlineExceeded())) << auth.error().message();

  EXPECT_TRUE(site.RemoveFault(hold));
  snapshot.join();
  EXPECT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(json::parse(full.body).value()["data"]["signed_in"], true);
}

// A slow refresh holds the site client's session lock: calls that need a token wait
// for it (they must go out with the new one), but asking who is signed in, and the
// sign-in page's options, do not.
TEST_F(SlowSiteConcurrency, SessionReadsDoNotWaitForAHeldRefresh) {
  ASSERT_TRUE(site.ExpireAccess("demo@velloran.test"));
  int64_t hold = site.AddFault({.method = "POST",
                                .route = "/api/v1/auth/refresh",
                                .kind = FaultKind::delay,
                                .delay_ms = kHeldMs,
                                .count = 1});
  Result<platform::User> me;
  std::jthread caller([&] { me = client->Me(Context()); });
  ASSERT_TRUE(site.AwaitCount("POST /api/v1/auth/refresh", 1, 20s));

  auto reads = std::async(std::launch::async, [&] {
    return std::pair{client->SignedIn(), client->CurrentUser().email};
  });
  auto options = std::async(std::launch::async, [&] { return serve("/local/auth"); });
  bool readsReady = reads.wait_for(20s) == std::future_status::ready;
  bool optionsReady = options.wait_for(20s) == std::future_status::ready;
  if (!readsReady || !optionsReady) site.RemoveFault(hold);
  ASSERT_TRUE(readsReady) << "who is signed in waited for the refresh";
  ASSERT_TRUE(optionsReady) << "/local/auth waited for the refresh";
  auto [signedIn, email] = reads.get();
  EXPECT_TRUE(signedIn);
  EXPECT_EQ(email, "demo@velloran.test");
  EXPECT_EQ(options.get().status, 200);

  EXPECT_TRUE(site.RemoveFault(hold));
  caller.join();
  EXPECT_TRUE(me) << me.error().message();
}

}  // namespace
}  // namespace vel::app
