// Signing in, up and back through the bridge, against the stand-in site.

#include <gtest/gtest.h>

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

struct SignIn : testing::SiteBridgeTest {
  // The test keeps its own pointer to the engine, so the closed flag can still be read after the
  // service has shut down.
  std::shared_ptr<testing::AbsentEngine> engine = std::make_shared<testing::AbsentEngine>();

  void configure(Options& options) override {
    client->SetVersion("0.1.9");
    options.engine = engine;
  }

  void TearDown() override {
    // The search below runs after the base has torn down, so the collected answers must outlive
    // that step.
    SiteBridgeTest::TearDown();
    // Nothing secret ever reaches the page.
    for (const auto& body : answers) {
      // Only these passwords are looked for; a test that brings in a new one has to add it here to
      // be covered.
      for (const char* s : {"velloran-demo", "new-password-1", "vel-fresh-pass"}) {
        EXPECT_EQ(body.find(s), std::string::npos) << body;
      }
      EXPECT_EQ(body.find("access_token"), std::string::npos) << body;
      EXPECT_EQ(body.find("refresh_token"), std::string::npos) << body;
    }
  }

  // A wrong status is reported but does not stop the test. The whole answer is returned because a
  // failure can carry both an error and data.
  json::Value post(const std::string& path, const json::Value& body, int wantStatus = 200) {
    HttpResponse res = call("POST", path, json::dump(body));
    EXPECT_EQ(res.status, wantStatus) << res.body;
    return json::parse(res.body).value();
  }
};

TEST_F(SignIn, WrongPasswordThenRightThenOut) {
  auto wrong =
      post("/local/session",
           {{"action", "login"}, {"email", "demo@velloran.test"}, {"password", "nope-nope"}}, 400);
  EXPECT_EQ(wrong["error"]["code"], "invalid_credentials");
  EXPECT_EQ(wrong["error"]["message"], "邮箱或密码不对。");
  // A failed login still reports the session state beside the error, so the page knows where it
  // stands without asking again.
  EXPECT_EQ(wrong["data"]["signed_in"], false);

  // An e-mail made of spaces counts as empty.
  auto blank =
      post("/local/session", {{"action", "login"}, {"email", "  "}, {"password", "x"}}, 400);
  EXPECT_EQ(blank["error"]["message"], "请输入邮箱和密码");

  // The spaces around the address are dropped, as the address in the answer shows.
  auto in = post("/local/session", {{"action", "login"},
                                    {"email", " demo@velloran.test "},
                                    {"password", "velloran-demo"},
                                    {"remember", true}});
  EXPECT_EQ(in["data"]["signed_in"], true);
  EXPECT_EQ(in["data"]["user"]["email"], "demo@velloran.test");

  auto twoStep = post(
      "/local/session",
      {{"action", "login"}, {"email", "2fa@velloran.test"}, {"password", "velloran-2fa"}}, 400);
  EXPECT_EQ(twoStep["error"]["code"], "two_factor_required");
  // The earlier session stays when a later sign-in fails.
  EXPECT_EQ(twoStep["data"]["signed_in"], true);

  auto out = post("/local/session", {{"action", "logout"}});
  EXPECT_EQ(out["data"]["signed_in"], false);
  // Signing out has to reach the site as well, not only clear the session kept here.
  EXPECT_GE(site.Count("POST /api/v1/auth/logout"), 1);

  auto odd = post("/local/session", {{"action", "dance"}}, 400);
  EXPECT_EQ(odd["error"]["message"], "不支持的会话操作");
}

TEST_F(SignIn, SignUpWithVerificationAndCodes) {
  auto options = json::parse(call("GET", "/local/auth", "").body).value();
  EXPECT_EQ(options["data"]["register"], "open");
  EXPECT_EQ(options["data"]["reset"], "open");

  // A malformed address is turned down before any code is asked for with the real one.
  auto badEmail = post("/local/signup", {{"action", "code"}, {"email", "not-an-email"}}, 400);
  EXPECT_EQ(badEmail["error"]["message"], "输入格式正确的邮箱");

  const std::string email = "fresh@velloran.test";
  auto code = post("/local/signup", {{"action", "code"}, {"email", email}});
  EXPECT_GT(code["data"]["countdown"].get<int>(), 0);
  auto sent = site.VerifyCode(email);
  ASSERT_TRUE(sent);

  auto promo =
      post("/local/signup", {{"action", "check"}, {"kind", "promo"}, {"code", "WELCOME5"}});
  EXPECT_EQ(promo["data"]["valid"], true);
  EXPECT_EQ(promo["data"]["message"], "优惠码有效，注册后送 $5.00 余额。");
  // The bonus also comes as a number, so the window can build its own sentence in another
  // language.
  EXPECT_EQ(promo["data"]["bonus"], 5);
  EXPECT_FALSE(promo["data"].contains("reason"));
  // Beside the Chinese words, a code the window translates.
  struct {
    const char* kind;
    const char* code;
    const char* reason;
    const char* message;
  } refused[] = {
      {"promo", "SPRING2024", "promo_code_expired", "这个优惠码已过期。"},
      {"promo", "PAUSED", "promo_code_disabled", "这个优惠码已停用。"},
      {"promo", "SOLDOUT", "promo_code_max_used", "这个优惠码已经被领完了。"},
      {"promo", "NO-SUCH-CODE", "promo_code_not_found", "没有这个优惠码。"},
      {"invitation", "INVITE-USED", "invitation_code_invalid", "邀请码无效或已被使用。"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.code);
    // The helper expects 200 here: a code that turns out invalid is a normal result of a check.
    // Asking about a kind that does not exist, like the coupon below, is a bad request and gets
    // 400.
    auto check = post("/local/signup", {{"action", "check"}, {"kind", c.kind}, {"code", c.code}});
    // Accepts a missing "valid" as well as a false one.
    EXPECT_FALSE(check["data"].value("valid", false));
    EXPECT_EQ(check["data"]["reason"], c.reason);
    EXPECT_EQ(check["data"]["message"], c.message);
    EXPECT_FALSE(check["data"].contains("bonus"));
  }
  auto kind = post("/local/signup", {{"action", "check"}, {"kind", "coupon"}, {"code", "X"}}, 400);
  EXPECT_EQ(kind["error"]["message"], "不支持核对这种码");

  // The password has five Chinese characters, which take 15 bytes in UTF-8. It is refused as
  // shorter than 6, so the length is counted in characters; a count of bytes would let it pass.
  auto shortPw = post("/local/signup",
                      {{"action", "register"}, {"email", email}, {"password", "五个汉字啊"}}, 400);
  EXPECT_EQ(shortPw["error"]["message"], "密码至少 6 位");

  // A wrong code must not use up the real one, which the next registration still needs.
  auto wrongCode = post("/local/signup",
                        {{"action", "register"},
                         {"email", email},
                         {"password", "vel-fresh-pass"},
                         {"verify_code", "000000"}},
                        400);
  EXPECT_EQ(wrongCode["error"]["code"], "invalid_verify_code");

  auto done = post("/local/signup", {{"action", "register"},
                                     {"email", email},
                                     {"password", "vel-fresh-pass"},
                                     {"verify_code", *sent},
                                     {"promo_code", "WELCOME5"}});
  EXPECT_FALSE(done.contains("error"));
  EXPECT_EQ(done["data"]["signed_in"], true);
  EXPECT_EQ(done["data"]["user"]["email"], email);
}

// A secret store that keeps nothing.
struct RefusingStore : platform::TokenStore {
  // Loading succeeds with empty tokens, so the service starts as if nothing had been remembered;
  // only saving fails.
  Result<platform::Tokens> Load(const Context&) override { return platform::Tokens{}; }
  platform::SaveOutcome Save(const Context&, const platform::Tokens&) override {
    return {platform::SaveState::failed, err("钥匙串锁着")};
  }
  Error Delete(const Context&) override { return {}; }
};

TEST_F(SignIn, SignUpThatCannotBeRememberedSaysSoByCode) {
  // The same service, but its site client keeps remembered sessions in a store that
  // refuses them.
  ASSERT_FALSE(service->Close());
  // The order matters. The first service is closed so that it gives up its data directory, then
  // the client is replaced, and only then is a service started that uses the new one.
  client = platform::Client::New(site.baseUrl(), std::make_shared<RefusingStore>());
  startService();

  const std::string email = "unsaved@velloran.test";
  post("/local/signup", {{"action", "code"}, {"email", email}});
  auto sent = site.VerifyCode(email);
  ASSERT_TRUE(sent);
  // With "remember" set, the new session has to be saved, and that is the step the store refuses.
  auto done = post("/local/signup", {{"action", "register"},
                                     {"email", email},
                                     {"password", "vel-fresh-pass"},
                                     {"verify_code", *sent},
                                     {"remember", true}});
  EXPECT_FALSE(done.contains("error")) << done.dump();
  EXPECT_EQ(done["data"]["signed_in"], true);
  // The account exists and is signed in, so the failed save is a notice and not an error; an error
  // would invite the user to register again.
  EXPECT_EQ(done["data"]["notice"], "registered_not_saved");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // reason that follows the bracket is left open.
  EXPECT_EQ(done["data"]["message"].get<std::string>().rfind(
                "账号注册好了，也已登录，但没能保存登录状态（", 0),
            0u)
      << done.dump();
}

TEST_F(SignIn, RecoverWithPastedLink) {
  const std::string email = "demo@velloran.test";
  auto sent = post("/local/recover", {{"action", "send"}, {"email", " " + email + " "}});
  EXPECT_EQ(sent["data"]["sent"], true);
  EXPECT_EQ(sent["data"]["email"], email);
  auto link = site.ResetLink(email);
  ASSERT_TRUE(link);

  // This link has a token but names no e-mail, so it is refused as incomplete. The real link is
  // not touched and stays usable for the next step.
  auto partial = post("/local/recover",
                      {{"action", "reset"},
                       {"link", "https://x.test/reset?token=abc"},
                       {"password", "new-password-1"}},
                      400);
  EXPECT_EQ(partial["error"]["code"], "invalid_link");

  // The link wrapped by a mail tracker is understood too.
  std::string wrapped = "https://track.example/c?u=" + core::queryEscape(*link);
  auto reset = post("/local/recover",
                    {{"action", "reset"}, {"link", wrapped}, {"password", "new-password-1"}});
  EXPECT_FALSE(reset.contains("error")) << reset.dump();
  // A reset signs the user in at once. The request itself named no address, so the e-mail in the
  // answer was worked out by the service.
  EXPECT_EQ(reset["data"]["signed_in"], true);
  EXPECT_EQ(reset["data"]["email"], email);

  // The link works once.
  auto again = post("/local/recover",
                    {{"action", "reset"}, {"link", *link}, {"password", "new-password-1"}}, 400);
  // The link is sent without the wrapping this time and can be read, so the code is about its
  // spent token and not invalid_link.
  EXPECT_EQ(again["error"]["code"], "invalid_reset_token");
}

TEST_F(SignIn, SiteFaultsAndClosedService) {
  standins::site::Fault limit;
  limit.route = "/api/v1/auth/login";
  limit.kind = standins::site::FaultKind::rate_limit;
  site.AddFault(limit);
  // The password is the right one, so only the planted fault can make this login fail.
  auto limited = post(
      "/local/session",
      {{"action", "login"}, {"email", "demo@velloran.test"}, {"password", "velloran-demo"}}, 400);
  EXPECT_EQ(limited["error"]["code"], "too_frequent");
  // Faults stay until they are cleared, and one left behind would disturb the requests that
  // follow.
  site.ClearFaults();

  standins::site::Fault captcha;
  captcha.route = "/api/v1/auth/send-verify-code";
  captcha.status = 400;
  captcha.reason = "TURNSTILE_VERIFICATION_FAILED";
  captcha.message = "need a check";
  site.AddFault(captcha);
  auto human = post("/local/signup", {{"action", "code"}, {"email", "a@b.cd"}}, 400);
  // The site's reason comes out as a code of the app's own, which tells the window to send the
  // user to the website.
  EXPECT_EQ(human["error"]["code"], "website_required");
  site.ClearFaults();

  // Failed exchanges carry a code the window says in its own words, whatever the text.
  struct Case {
    const char* name;
    standins::site::FaultKind kind;
    // The status a row plants on the site; 0 where the kind of fault, not a status, makes the
    // exchange fail.
    int status;
    const char* want;
  };
  for (const Case& c :
       {Case{"closed without an answer", standins::site::FaultKind::close, 0, "site_no_answer"},
        Case{"an HTML page", standins::site::FaultKind::html, 0, "site_failed"},
        Case{"refused in the site's words", standins::site::FaultKind::status, 400,
             "site_refused"}}) {
    SCOPED_TRACE(c.name);
    standins::site::Fault f;
    f.route = "/api/v1/auth/login";
    f.kind = c.kind;
    f.status = c.status;
    // Planted in all three cases, though the code must follow from how the exchange failed and not
    // from this text.
    f.message = "the site's own words";
    site.AddFault(f);
    auto failed =
        post("/local/session",
             {{"action", "login"}, {"email", "demo@velloran.test"}, {"password", "x-y-z-w"}}, 400);
    EXPECT_EQ(failed["error"]["code"], c.want);
    // Any text will do as long as there is some, because the window goes by the code.
    EXPECT_FALSE(failed["error"]["message"].get<std::string>().empty());
    site.ClearFaults();
  }

  standins::site::Fault down;
  down.route = "/api/v1/settings/public";
  down.kind = standins::site::FaultKind::html;
  site.AddFault(down);
  HttpResponse opts = call("GET", "/local/auth", "");
  // The same HTML fault that gives site_failed on a login is reported as unavailable when the
  // sign-up options cannot be read.
  EXPECT_EQ(json::parse(opts.body).value()["error"]["code"], "unavailable");

  EXPECT_FALSE(service->Close());
  // Closing the service closes its engine too.
  EXPECT_TRUE(engine->closed.load());
  // The routes still answer after the service has closed: the request gets a 503 with a code of
  // its own rather than no answer.
  HttpResponse closed = call("GET", "/local/auth", "");
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(json::parse(closed.body).value()["error"]["code"], "closed");
}

}  // namespace
}  // namespace vel::app
