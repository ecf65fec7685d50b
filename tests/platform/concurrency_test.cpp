// The session lock under load: one refresh for calls refused together, calls that wait
// for a running refresh, parallel ordinary calls, and a user read that outlives its
// session. Run under the thread sanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "platform/client.h"
#include "platform/messages.h"
#include "site_fixture.h"

namespace vel::platform {
namespace {

using namespace std::chrono_literals;
using standins::site::FaultKind;
using testing::apiOf;
using testing::kDemo;
using testing::Meeting;

class SessionConcurrency : public testing::SiteTest {};

// Both calls leave with the same, now refused, token: the first renewal refreshes, the
// second finds the new token and replays with it. A second refresh would present a
// spent refresh token, which the site punishes by ending the sign-in.
TEST_F(SessionConcurrency, TwoRefusedCallsCauseOneRefresh) {
  auto client = newClient(store_);
  signIn(*client, true);
  ASSERT_TRUE(site().ExpireAccess(kDemo));
  const std::string stale = store_->saved()->access_token;

  Meeting refused(2);
  std::atomic<int> late{0};
  tap_->onRequest([&](const core::HttpRequest& r) {
    auto auth = core::headerValue(r.headers, "Authorization");
    if (r.url.find("/user/profile") != std::string::npos && auth == "Bearer " + stale) {
      if (!refused.arriveAndWait()) ++late;
    }
  });

  Result<User> results[2];
  {
    std::jthread a([&] { results[0] = client->Me(ctx_); });
    std::jthread b([&] { results[1] = client->Me(ctx_); });
  }
  EXPECT_EQ(late.load(), 0) << "the two calls did not overlap";
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->email, kDemo);
  }
  EXPECT_EQ(count("refresh.ok"), 1);
  EXPECT_EQ(count("refresh.reused"), 0);
  EXPECT_EQ(count("GET /api/v1/user/profile"), 4);
  ASSERT_TRUE(client->Me(ctx_));
  EXPECT_EQ(lastBearer(), store_->saved()->access_token);
}

// The key list's later pages are read side by side; when the session ends under them,
// every page refused with the old token waits for one refresh and is asked again.
TEST_F(SessionConcurrency, KeyPagesReadSideBySideShareOneRefresh) {
  startSite([](json::Value& v) { v["key_batches"][0]["count"] = 1000; });  // 11 pages
  auto client = newClient(store_);
  signIn(*client, true);
  const std::string stale = "Bearer " + store_->saved()->access_token;

  // Pages 2 to 11 go out together; the session ends just before any of them is sent.
  Meeting together(10);
  std::atomic<int> alone{0};
  std::once_flag expire;
  tap_->onRequest([&](const core::HttpRequest& r) {
    size_t at = r.url.find("/api/v1/keys?page=");
    int page = at == std::string::npos ? 0 : std::atoi(r.url.c_str() + at + 18);
    if (page < 2 || page > 11) return;
    if (core::headerValue(r.headers, "Authorization") != stale) return;
    if (!together.arriveAndWait()) ++alone;
    std::call_once(expire, [&] { EXPECT_TRUE(site().ExpireAccess(kDemo)); });
  });

  auto keys = client->Keys(ctx_);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->size(), 1012u);
  EXPECT_EQ(alone.load(), 0) << "the pages were not read side by side";
  EXPECT_EQ(count("refresh.ok"), 1);
  EXPECT_EQ(count("refresh.reused"), 0);
  // Pages 2 to 11 twice (refused, then again), the first once.
  EXPECT_EQ(count("GET /api/v1/keys"), 21);
  EXPECT_TRUE(client->SignedIn());
}

// Calls that need a token while a refresh is on the wire wait for it and use its
// result instead of refreshing again.
TEST_F(SessionConcurrency, CallsWaitForARunningRefresh) {
  {
    auto first = newClient(store_);
    signIn(*first, true);
  }
  Tokens nearlyExpired = *store_->saved();
  nearlyExpired.expires_at = std::chrono::system_clock::now() + 20s;
  store_->put(nearlyExpired);
  auto client = newClient(store_);
  ASSERT_FALSE(client->Restore(ctx_));
  addFault({.route = "/api/v1/auth/refresh", .kind = FaultKind::delay, .delay_ms = 300});

  constexpr int kCalls = 4;
  Result<std::vector<Group>> results[kCalls];
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = client->Groups(ctx_); });
  }
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(count("POST /api/v1/auth/refresh"), 1);
  EXPECT_TRUE(client->SignedIn());
}

// Ordinary calls do not hold the session lock on the wire: two of them are in flight
// together.
TEST_F(SessionConcurrency, OrdinaryCallsRunSideBySide) {
  auto client = newClient();
  signIn(*client);
  Meeting both(2);
  std::atomic<int> alone{0};
  tap_->onRequest([&](const core::HttpRequest& r) {
    if (r.url.find("/groups/available") != std::string::npos ||
        r.url.find("/model-plaza") != std::string::npos) {
      if (!both.arriveAndWait()) ++alone;
    }
  });
  Result<std::vector<Group>> groups;
  Result<std::vector<PlazaGroup>> plaza;
  {
    std::jthread a([&] { groups = client->Groups(ctx_); });
    std::jthread b([&] { plaza = client->ModelPlaza(ctx_); });
  }
  EXPECT_EQ(alone.load(), 0);
  EXPECT_TRUE(groups);
  EXPECT_TRUE(plaza);
}

// A profile read that was on the wire while the user signed out must not bring the
// old user back into the signed-out session.
TEST_F(SessionConcurrency, AUserReadUnderAnEndedSessionIsNotKept) {
  auto client = newClient();
  signIn(*client);
  // The site forgets to revoke, so the read in flight is still answered.
  answer("/api/v1/auth/logout", 200, R"({"code":0,"message":"ok"})");
  Meeting sent(2), release(2);
  tap_->onRequest([&](const core::HttpRequest& r) {
    if (r.url.find("/user/profile") != std::string::npos) {
      sent.arriveAndWait();
      release.arriveAndWait();
    }
  });
  Result<User> me;
  {
    std::jthread reader([&] { me = client->Me(ctx_); });
    ASSERT_TRUE(sent.arriveAndWait());
    EXPECT_FALSE(client->Logout(ctx_));
    release.arriveAndWait();
  }
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->email, kDemo);
  EXPECT_FALSE(client->SignedIn());
  EXPECT_EQ(client->CurrentUser().id, 0);
}

// A caller whose deadline passes while someone else's refresh holds the session gives
// up instead of waiting it out.
TEST_F(SessionConcurrency, AWaiterGivesUpAtItsDeadline) {
  startSite(20);
  auto client = newClient();
  signIn(*client);
  Meeting refreshing(2);
  tap_->onRequest([&](const core::HttpRequest& r) {
    if (r.url.find("/auth/refresh") != std::string::npos) refreshing.arriveAndWait();
  });
  addFault({.route = "/api/v1/auth/refresh", .kind = FaultKind::delay, .delay_ms = 1500});
  Result<std::vector<Group>> slow;
  std::jthread first([&] { slow = client->Groups(ctx_); });
  ASSERT_TRUE(refreshing.arriveAndWait());
  auto [ctx, cancel] = withTimeout(ctx_, 100ms);
  auto hurried = client->Groups(ctx);
  cancel();
  ASSERT_FALSE(hurried);
  EXPECT_TRUE(hurried.error().cancelled());
  EXPECT_EQ(count("GET /api/v1/groups/available"), 0);
  first.join();
  EXPECT_TRUE(slow) << slow.error().message();
}

// Who is signed in is answered from memory while a refresh is on the wire: the page's
// account part must not wait for someone else's exchange.
TEST_F(SessionConcurrency, SessionReadsDoNotWaitForARunningRefresh) {
  auto client = newClient();
  signIn(*client);
  const uint64_t session = client->Session();
  Meeting parked(2), release(2);
  std::atomic<bool> waitedAlone{false};
  tap_->onRequest([&](const core::HttpRequest& r) {
    if (r.url.find("/auth/refresh") == std::string::npos) return;
    if (!parked.arriveAndWait() || !release.arriveAndWait()) waitedAlone = true;
  });
  ASSERT_TRUE(site().ExpireAccess(kDemo));
  Result<std::vector<Group>> groups;
  std::jthread caller([&] { groups = client->Groups(ctx_); });
  ASSERT_TRUE(parked.arriveAndWait());
  // The refresh holds the session lock now; these would wait for it if they took it.
  EXPECT_TRUE(client->SignedIn());
  EXPECT_EQ(client->CurrentUser().email, kDemo);
  EXPECT_EQ(client->Session(), session);
  EXPECT_TRUE(release.arriveAndWait());
  caller.join();
  EXPECT_FALSE(waitedAlone.load());
  EXPECT_TRUE(groups) << groups.error().message();
}

// A sign-out whose caller cannot wait for a running refresh ends the session here at
// once; the refresh, when it comes back, keeps and saves nothing.
TEST_F(SessionConcurrency, ASignOutThatCannotWaitForARefreshEndsTheSessionAtOnce) {
  {
    auto first = newClient(store_);
    signIn(*first, true);
  }
  Tokens nearlyExpired = *store_->saved();
  nearlyExpired.expires_at = std::chrono::system_clock::now() + 20s;
  store_->put(nearlyExpired);
  auto client = newClient(store_);
  ASSERT_FALSE(client->Restore(ctx_));
  Meeting parked(2), release(2);
  tap_->onRequest([&](const core::HttpRequest& r) {
    if (r.url.find("/auth/refresh") == std::string::npos) return;
    parked.arriveAndWait();
    release.arriveAndWait();
  });
  Result<std::vector<Group>> groups;
  std::jthread caller([&] { groups = client->Groups(ctx_); });
  ASSERT_TRUE(parked.arriveAndWait());

  auto [ended, cancel] = withCancel(ctx_);
  cancel();
  Error out = client->Logout(ended);
  ASSERT_TRUE(out);
  EXPECT_EQ(out.message(), msg::kLogoutUnconfirmed);
  EXPECT_FALSE(client->SignedIn());
  EXPECT_FALSE(store_->saved());

  ASSERT_TRUE(release.arriveAndWait());
  caller.join();
  EXPECT_FALSE(groups);
  EXPECT_FALSE(client->SignedIn());
  EXPECT_EQ(client->CurrentUser().id, 0);
  EXPECT_FALSE(store_->saved()) << "the refreshed session came back after the sign-out";
}

}  // namespace
}  // namespace vel::platform
