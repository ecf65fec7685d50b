// The session: sign-in and its store, refresh ahead of expiry and after a refusal, the
// store order around a refresh, sign-out and restore.

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "platform/client.h"
#include "platform/messages.h"
#include "site_fixture.h"

namespace vel::platform {
namespace {

using namespace std::chrono_literals;
using standins::site::Fault;
using standins::site::FaultKind;
using testing::apiOf;
using testing::kDemo;
using testing::kDemoPassword;
using Log = std::vector<std::string>;

// Tests pick the client they need: `newClient(store_)` can remember a sign-in, while `newClient()`
// has no store and so nothing to save or restore.
class SessionTest : public testing::SiteTest {};

TEST_F(SessionTest, SignInRemembersOnlyWhenAsked) {
  for (bool remember : {true, false}) {
    SCOPED_TRACE(remember ? "remember" : "forget");
    // An old record is planted in both rounds, so the remembered sign-in must replace it and the
    // other must remove it.
    store_->put(Tokens{"old-access", "old-refresh", {}, {}});
    auto client = newClient(store_);
    const uint64_t before = client->Session();
    // The spaces around the account name must be trimmed for the sign-in to succeed.
    auto user = client->Login(ctx_, std::string("  ") + kDemo + " ", kDemoPassword, remember);
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->email, kDemo);
    EXPECT_GT(user->id, 0);
    EXPECT_TRUE(client->SignedIn());
    EXPECT_EQ(client->CurrentUser().id, user->id);
    // A successful sign-in moves the session counter by exactly one, whether remembered or not.
    EXPECT_EQ(client->Session(), before + 1);
    if (remember) {
      ASSERT_TRUE(store_->saved());
      EXPECT_TRUE(core::startsWith(store_->saved()->access_token, "vat_"));
      EXPECT_EQ(store_->saved()->user.id, user->id);
      // The saved expiry is a point in time, not a duration, and must lie more than 3000 seconds
      // ahead.
      EXPECT_GT(store_->saved()->expires_at, std::chrono::system_clock::now() + 3000s);
    } else {
      EXPECT_FALSE(store_->saved());  // an old remembered sign-in does not outlive this one
    }
  }
}

TEST_F(SessionTest, AStoreThatFailsLeavesThePreviousSessionInPlace) {
  // Each row breaks one store operation during a second sign-in. Not remembering also needs the
  // store, because an older record has to be deleted; that is why the "clearing" row can fail at
  // all.
  struct Case {
    const char* name;
    bool remember;
    bool uncertain;
    std::string message;
  } cases[] = {
      {"saving", true, false,
       "安全保存登录状态失败：store unavailable (save)；可取消记住登录后重试"},
      {"clearing", false, false, "清除旧登录凭证失败：store unavailable (delete)"},
      // Not a failure like the others: the store may still complete the save, and the
      // user hears that this sign-in is not remembered.
      {"saving cut short", true, true,
       "钥匙串没有及时确认是否保存了登录状态：store did not answer in time (save)；"
       "这次登录不会被记住，下次打开也不会自动登录，可取消记住登录后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(store_);
    // The store is shared by the rows, so the faults of the row before must be lifted first. The
    // sign-in below deletes the old record and would otherwise fail on a leftover delete fault.
    store_->failSave(false);
    store_->failDelete(false);
    store_->uncertainSave(false);
    ASSERT_TRUE(client->Login(ctx_, "other@velloran.test", "velloran-other", false));
    const uint64_t session = client->Session();
    // The faults are set only now, after the first sign-in has succeeded. A remembering row gets a
    // failed or an uncertain save, the other one a failed delete.
    store_->failSave(c.remember && !c.uncertain);
    store_->uncertainSave(c.uncertain);
    store_->failDelete(!c.remember);
    auto user = client->Login(ctx_, kDemo, kDemoPassword, c.remember);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message(), c.message);
    // The site accepted the second sign-in, yet the client stays with the first user and the
    // counter does not move: the store has to succeed before the session is switched.
    EXPECT_EQ(client->CurrentUser().email, "other@velloran.test");
    EXPECT_EQ(client->Session(), session);
  }
}

TEST_F(SessionTest, SignInRefusals) {
  auto client = newClient(store_);
  auto twoFactor = client->Login(ctx_, "2fa@velloran.test", "velloran-2fa", true);
  ASSERT_FALSE(twoFactor);
  EXPECT_EQ(twoFactor.error().message(), msg::kTwoFactor);
  // `as` gives a pointer, so a wrong error type must stop the test here before the next line
  // dereferences it.
  ASSERT_NE(twoFactor.error().as<SessionError>(), nullptr);
  EXPECT_EQ(twoFactor.error().as<SessionError>()->trouble(), SessionTrouble::two_factor);

  auto wrong = client->Login(ctx_, kDemo, "not-it", true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(apiOf(wrong.error()).reason(), "INVALID_CREDENTIALS");
  EXPECT_EQ(apiOf(wrong.error()).status(), 401);

  // The token pair is complete but the user id is 0, so the answer is refused as carrying no
  // credentials.
  answer(
      "/api/v1/auth/login", 200,
      R"({"code":0,"data":{"access_token":"a","refresh_token":"r","expires_in":60,"user":{"id":0}}})");
  auto noUser = client->Login(ctx_, kDemo, kDemoPassword, true);
  ASSERT_FALSE(noUser);
  EXPECT_EQ(noUser.error().message(), msg::kNoCredentials);
  ASSERT_NE(noUser.error().as<SessionError>(), nullptr);
  EXPECT_EQ(noUser.error().as<SessionError>()->trouble(), SessionTrouble::no_credentials);

  // The three refused sign-ins asked to be remembered, and still nothing was saved and the counter
  // never left 0.
  EXPECT_FALSE(client->SignedIn());
  EXPECT_FALSE(store_->saved());
  EXPECT_EQ(client->Session(), 0u);
}

// Tokens are renewed when they expire within 30 seconds, not later.
TEST_F(SessionTest, RefreshesAheadOfExpiry) {
  // The lifetimes lie on either side of the 30-second limit: 20 is within it and costs one
  // refresh, 40 is not and costs none.
  struct Case {
    int ttl;
    int64_t refreshes;
  } cases[] = {{20, 1}, {40, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    startSite(c.ttl);
    auto client = newClient(store_);
    signIn(*client, true);
    // The token is copied before `Me` runs, because a refresh would overwrite the saved one.
    const std::string first = store_->saved()->access_token;
    auto me = client->Me(ctx_);
    ASSERT_TRUE(me) << me.error().message();
    EXPECT_EQ(count("refresh.ok"), c.refreshes);
    // The profile read went out once, with the token it was meant to carry.
    EXPECT_EQ(count("GET /api/v1/user/profile"), 1);
    // This checks both directions: the bearer differs from the first token when a refresh was due
    // and equals it when none was.
    EXPECT_EQ(lastBearer() != first, c.refreshes == 1);
    EXPECT_EQ(store_->saved()->access_token, lastBearer());
  }
}

TEST_F(SessionTest, TheSavedRecordIsGoneWhileItsRefreshTokenIsExchanged) {
  // A lifetime of 20 seconds is inside the renewal limit, so the first call after signing in must
  // refresh.
  startSite(20);
  auto client = newClient(store_);
  signIn(*client, true);
  const Tokens before = *store_->saved();
  // Three states are needed: unset means the exchange was never seen, which is a different failure
  // from a record that was still saved.
  std::optional<bool> savedDuringExchange;
  // The hook looks at the store as the refresh request goes out, the one moment when the old
  // record must already be gone.
  tap_->onRequest([&](const core::HttpRequest& r) {
    if (r.url.find("/auth/refresh") != std::string::npos) {
      savedDuringExchange = store_->saved().has_value();
    }
  });
  // Signing in has written to the store too; clearing the log leaves just the refresh's own steps.
  store_->clearLog();
  ASSERT_TRUE(client->Groups(ctx_));
  ASSERT_TRUE(savedDuringExchange);
  EXPECT_FALSE(*savedDuringExchange);
  // If the program ended between these two steps, no record would remain, rather than one whose
  // refresh token had already been exchanged.
  EXPECT_EQ(store_->log(), (Log{"delete", "save"}));
  EXPECT_NE(store_->saved()->refresh_token, before.refresh_token);
  // The user is carried over into the new record from the session.
  EXPECT_EQ(store_->saved()->user.id, before.user.id);
}

// What each outcome of a refresh leaves behind: the session, the saved record and the
// session counter.
TEST_F(SessionTest, RefreshOutcomes) {
  // The rows fall into two groups. With a 401 or 403 the site has refused, so the session ends and
  // the second "delete" clears the store again. With no answer, a 502 or a timeout the outcome is
  // unknown, so the session stays and "save" puts the old record back after the delete that
  // precedes each exchange.
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    bool revoke;  // the site ends the sign-in for real
    bool signed_in;
    Log log;
    int status;
    bool uncertain;
  } cases[] = {
      {"refused 401", std::nullopt, true, false, {"delete", "delete"}, 401, false},
      {"refused 403",
       Fault{.route = "/api/v1/auth/refresh", .status = 403, .reason = "USER_NOT_ACTIVE"},
       false,
       false,
       {"delete", "delete"},
       403,
       false},
      {"no answer",
       Fault{.route = "/api/v1/auth/refresh", .kind = FaultKind::close},
       false,
       true,
       {"delete", "save"},
       0,
       true},
      {"site failure",
       Fault{.route = "/api/v1/auth/refresh", .status = 502},
       false,
       true,
       {"delete", "save"},
       502,
       true},
      {"timed out",
       Fault{.route = "/api/v1/auth/refresh", .kind = FaultKind::delay, .delay_ms = 5000},
       false,
       true,
       {"delete", "save"},
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startSite(20);
    // A new store for each row keeps faults, records and log entries from reaching the next one.
    store_ = std::make_shared<testing::MemoryStore>();
    auto client = newClient(store_);
    signIn(*client, true);
    const Tokens before = *store_->saved();
    const uint64_t session = client->Session();
    if (c.fault) addFault(*c.fault);
    if (c.revoke) {
      // Ending the access token alone would leave the refresh token good; the second argument ends
      // that as well, which makes the exchange fail with 401.
      ASSERT_TRUE(site().ExpireAccess(kDemo, true));
    }
    store_->clearLog();

    // The deadline of 500 ms is far below the planted delay of 5000 ms, so that row ends by
    // timeout. No HTTP answer arrives then, and the status is 0.
    auto [ctx, cancel] = withTimeout(ctx_, 500ms);
    auto groups = client->Groups(ctx);
    cancel();
    ASSERT_FALSE(groups);
    EXPECT_EQ(apiOf(groups.error()).status(), c.status);
    EXPECT_EQ(apiOf(groups.error()).uncertain(), c.uncertain);
    EXPECT_EQ(client->SignedIn(), c.signed_in);
    EXPECT_EQ(store_->log(), c.log);
    // The counter moves when the session ends and stays when it survives.
    EXPECT_EQ(client->Session(), c.signed_in ? session : session + 1);
    if (c.signed_in) {
      ASSERT_TRUE(store_->saved());
      // The same refresh token is back in the store, so a later call or a restart can try it
      // again.
      EXPECT_EQ(store_->saved()->refresh_token, before.refresh_token);
    } else {
      EXPECT_FALSE(store_->saved());
    }
    // The read that set off the refresh is not sent after any of these failures.
    EXPECT_EQ(count("GET /api/v1/groups/available"), 0);
  }
}

TEST_F(SessionTest, ARefreshThatCannotBeKeptSafelyEndsTheSession) {
  // In the expected logs a "!" marks a store step that failed. If the old record cannot be
  // cleared, the exchange is not attempted: 0 requests and a single "delete!". In the other two
  // rows the exchange has happened, so the old pair cannot be relied on, and a final "delete"
  // leaves nothing behind.
  struct Case {
    const char* name;
    bool fail_delete, fail_save;
    const char* body;  // the refresh answer, when the site's own is not wanted
    std::string message;
    Log log;
    bool counted;  // the session counter moved
    int64_t exchanges;
  } cases[] = {
      {"old record cannot be cleared",
       true,
       false,
       nullptr,
       "刷新前无法清除已保存的旧登录凭证（store unavailable (delete)），未发送刷新请求；请重新登录",
       {"delete!"},
       false,
       0},
      {"new record cannot be saved",
       false,
       true,
       nullptr,
       msg::kRefreshNotSaved,
       {"delete", "save!", "delete"},
       true,
       1},
      {"half a token pair",
       false,
       false,
       R"({"code":0,"data":{"access_token":"vat_new","expires_in":3600}})",
       msg::kRefreshIncomplete,
       {"delete", "delete"},
       true,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startSite(20);
    store_ = std::make_shared<testing::MemoryStore>();
    auto client = newClient(store_);
    signIn(*client, true);
    const uint64_t session = client->Session();
    // Only the last row plants an answer. It holds a new access token without a refresh token,
    // which is not accepted as a renewal.
    if (c.body) answer("/api/v1/auth/refresh", 200, c.body);
    // The faults come after the remembered sign-in, which itself has to save a record.
    store_->failDelete(c.fail_delete);
    store_->failSave(c.fail_save);
    store_->clearLog();

    auto groups = client->Groups(ctx_);
    ASSERT_FALSE(groups);
    EXPECT_EQ(groups.error().message(), c.message);
    // The user is signed out in all three rows, including the first, where the counter does not
    // move.
    EXPECT_FALSE(client->SignedIn());
    EXPECT_EQ(client->CurrentUser().id, 0);
    EXPECT_EQ(store_->log(), c.log);
    EXPECT_EQ(client->Session(), c.counted ? session + 1 : session);
    EXPECT_EQ(count("POST /api/v1/auth/refresh"), c.exchanges);
    EXPECT_EQ(count("GET /api/v1/groups/available"), 0);
  }
}

TEST_F(SessionTest, ARefusalWithoutARefreshTokenStands) {
  auto client = newClient(store_);
  // The planted answer has no `refresh_token`. Sign-in still accepts it, but the session cannot be
  // renewed later.
  answer("/api/v1/auth/login", 200,
         R"({"code":0,"data":{"access_token":"vat_lonely","expires_in":3600,"user":{"id":1}}})");
  ASSERT_TRUE(client->Login(ctx_, kDemo, kDemoPassword, false));
  auto groups = client->Groups(ctx_);
  ASSERT_FALSE(groups);
  EXPECT_EQ(apiOf(groups.error()).status(), 401);
  // With nothing to exchange, the 401 goes straight to the caller: one read, no retry and no
  // refresh.
  EXPECT_EQ(count("GET /api/v1/groups/available"), 1);
  EXPECT_EQ(count("POST /api/v1/auth/refresh"), 0);
}

TEST_F(SessionTest, SignOutIsLocalWhateverTheSiteOrStoreSays) {
  // In every row the local session ends and the counter moves. Only the message and the state of
  // the store tell the rows apart.
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    bool fail_delete;
    std::string message;  // empty: success
  } cases[] = {
      {"clean", std::nullopt, false, ""},
      {"no network", Fault{.route = "/api/v1/auth/logout", .kind = FaultKind::close}, false,
       msg::kLogoutUnconfirmed},
      {"store keeps the record", std::nullopt, true,
       "本地会话已退出，但钥匙串清除失败：store unavailable (delete)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site().ClearFaults();
    store_ = std::make_shared<testing::MemoryStore>();
    auto client = newClient(store_);
    signIn(*client, true);
    // The refresh token is kept from before the sign-out, so it can be tried afterwards.
    const std::string refresh = store_->saved()->refresh_token;
    const uint64_t session = client->Session();
    if (c.fault) addFault(*c.fault);
    store_->failDelete(c.fail_delete);

    // An empty message means success, so one comparison serves the successful row and the failing
    // ones.
    Error e = client->Logout(ctx_);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_FALSE(client->SignedIn());
    EXPECT_EQ(client->CurrentUser().id, 0);
    EXPECT_EQ(client->Session(), session + 1);
    // A record is left exactly when the store refused to delete it.
    EXPECT_EQ(static_cast<bool>(store_->saved()), c.fail_delete);
    // The row without a network is skipped: its sign-out never got an answer, so nothing can be
    // said about the token at the site.
    if (!c.fault) {
      // The site revoked the sign-in: its refresh token is worthless now.
      auto other = newClient();
      // The planted sign-in gives a second client the old refresh token next to an access token
      // the site did not issue. Its read could succeed only by exchanging that refresh token, so
      // the 401 below shows that the site no longer accepts it.
      answer("/api/v1/auth/login", 200,
             core::format(R"({"code":0,"data":{"access_token":"x","refresh_token":"%s",)"
                          R"("expires_in":0,"user":{"id":1}}})",
                          refresh),
             "", "application/json");
      ASSERT_TRUE(other->Login(ctx_, kDemo, kDemoPassword, false));
      EXPECT_EQ(apiOf(other->Groups(ctx_).error()).status(), 401);
      site().ClearFaults();
    }
  }
}

TEST_F(SessionTest, RestoreTakesTheRememberedSession) {
  {
    // The first client is destroyed at the end of this block. What the next one knows can come
    // only from the store.
    auto first = newClient(store_);
    signIn(*first, true);
  }
  auto client = newClient(store_);
  ASSERT_FALSE(client->SignedIn());
  // `Restore` returns an error object that tests false when nothing went wrong, so this asserts
  // success.
  ASSERT_FALSE(client->Restore(ctx_));
  EXPECT_TRUE(client->SignedIn());
  EXPECT_EQ(client->CurrentUser().email, kDemo);
  // Taking up a saved session does not count as a new one: the counter stays at 0, unlike after a
  // sign-in.
  EXPECT_EQ(client->Session(), 0u);
  ASSERT_TRUE(client->Groups(ctx_));

  // The restored session is remembered: a refresh writes the new pair back.
  ASSERT_TRUE(site().ExpireAccess(kDemo));
  store_->clearLog();
  ASSERT_TRUE(client->Groups(ctx_));
  // The refresh after a refusal keeps the same store order as the one ahead of expiry.
  EXPECT_EQ(store_->log(), (Log{"delete", "save"}));
}

TEST_F(SessionTest, RestoreWithoutASessionToRestore) {
  auto bare = newClient();
  // Having nothing to restore is no error, be it for want of a store or because the store is
  // empty. Callers must ask `SignedIn()` to tell this from a restored session.
  EXPECT_FALSE(bare->Restore(ctx_));
  EXPECT_FALSE(bare->SignedIn());

  auto empty = newClient(store_);
  EXPECT_FALSE(empty->Restore(ctx_));
  EXPECT_FALSE(empty->SignedIn());

  // A record is present, so the error below comes from the failed load and not from an empty
  // store.
  store_->put(Tokens{"a", "r", {}, {}});
  store_->failLoad(true);
  auto broken = newClient(store_);
  Error e = broken->Restore(ctx_);
  EXPECT_EQ(e.message(), "store unavailable (load)");
  EXPECT_FALSE(broken->SignedIn());
}

TEST_F(SessionTest, MeKeepsTheSessionsUserCurrent) {
  auto client = newClient();
  signIn(*client);
  // The balance is changed directly at the site, so the client can learn of 77.25 only through the
  // profile read.
  auto a = site().Control("POST", "/__control/users",
                          R"({"email":"demo@velloran.test","balance":77.25})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto me = client->Me(ctx_);
  ASSERT_TRUE(me);
  EXPECT_DOUBLE_EQ(me->balance, 77.25);
  EXPECT_DOUBLE_EQ(client->CurrentUser().balance, 77.25);

  // A profile with id 0 names no account. It is refused, and the current user must stay as it was
  // instead of being overwritten by it.
  answer("/api/v1/user/profile", 200, R"({"code":0,"data":{"id":0,"email":"x"}})");
  auto nobody = client->Me(ctx_);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), msg::kNoAccountIdentity);
  EXPECT_EQ(client->CurrentUser().email, kDemo);
}

}  // namespace
}  // namespace vel::platform
