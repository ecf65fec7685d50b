// Sign-up and recovery: public settings and what they imply, codes, registration with
// its session, and the password reset.

#include "platform/signup.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/url.h"
#include "platform/client.h"
#include "platform/messages.h"
#include "site_fixture.h"

namespace vel::platform {
namespace {

using testing::apiOf;
using testing::kDemo;

// Each test gets its own site, tap and in-memory store from the base fixture, and nobody is signed
// in. The registration tests rely on that when they check SignedIn().
class SignupTest : public testing::SiteTest {};

TEST_F(SignupTest, SettingsKeepNotSentApartFromFalse) {
  auto client = newClient();
  auto shipped = client->SignupSettings(ctx_);
  ASSERT_TRUE(shipped) << shipped.error().message();
  EXPECT_EQ(shipped->registration_enabled, true);
  EXPECT_TRUE(shipped->promo_code_enabled);
  EXPECT_EQ(shipped->agreement_documents.size(), 2u);
  EXPECT_EQ(shipped->contact_info, "客服邮箱 support@velloran.test");

  // From here the route gives this canned body instead of the site's own settings, so the second
  // read meets a data object with just two fields.
  answer("/api/v1/settings/public", 200,
         R"({"code":0,"data":{"password_reset_enabled":false,"turnstile_enabled":true}})");
  auto sparse = client->SignupSettings(ctx_);
  ASSERT_TRUE(sparse);
  // Fields left out come back as nullopt, while password_reset_enabled, sent as false, stays
  // false. Reading a missing field as false would make the two cases look alike to callers.
  EXPECT_EQ(sparse->registration_enabled, std::nullopt);
  EXPECT_EQ(sparse->email_verify_enabled, std::nullopt);
  EXPECT_EQ(sparse->password_reset_enabled, false);
}

// Captcha() needs a provider's switch together with the values that provider uses: a site key, an
// app id, or both a scene id and a prefix. Agreement() needs its switch and at least one title
// that is not blank, so the pair " " and "用户协议" passes through its second entry, while "  " alone
// does not.
TEST(SignupSettings, CaptchaAndAgreement) {
  struct Case {
    const char* name;
    SignupSettings s;
    bool captcha, agreement;
  } cases[] = {
      {"nothing", {}, false, false},
      {"turnstile with a key",
       {.turnstile_enabled = true, .turnstile_site_key = "0x4A"},
       true,
       false},
      {"turnstile without a key", {.turnstile_enabled = true}, false, false},
      {"tencent with an app id",
       {.tencent_captcha_enabled = true, .tencent_captcha_app_id = "19"},
       true,
       false},
      {"aliyun without a prefix",
       {.aliyun_captcha_enabled = true, .aliyun_captcha_scene_id = "s"},
       false,
       false},
      {"aliyun complete",
       {.aliyun_captcha_enabled = true,
        .aliyun_captcha_scene_id = "s",
        .aliyun_captcha_prefix = "p"},
       true,
       false},
      {"agreement with a title",
       {.agreement_enabled = true, .agreement_documents = {{" "}, {"用户协议"}}},
       false,
       true},
      {"agreement with blank titles",
       {.agreement_enabled = true, .agreement_documents = {{"  "}}},
       false,
       false},
      {"titles without the switch", {.agreement_documents = {{"用户协议"}}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.Captcha(), c.captcha);
    EXPECT_EQ(c.s.Agreement(), c.agreement);
  }
}

// The decision rests on the reason of an APIError and ignores letter case. The word captcha may
// stand anywhere in it, as in need_captcha_now, but a bare TURNSTILE is not enough. A message
// saying "captcha" with an empty reason does not count, nor does a plain err() whose text looks
// like a reason.
TEST(CaptchaRequired, ReadsTheSitesReason) {
  struct Case {
    Error e;
    bool want;
  } cases[] = {
      {apiError(400, "turnstile_failed", "x", core::Delivery::answered), true},
      {apiError(400, "CAPTCHA_REQUIRED", "x", core::Delivery::answered), true},
      {apiError(400, "need_captcha_now", "x", core::Delivery::answered), true},
      {apiError(400, "TURNSTILE", "x", core::Delivery::answered), false},
      {apiError(400, "", "captcha", core::Delivery::answered), false},
      {err("TURNSTILE_FAILED"), false},
  };
  for (const auto& c : cases) {
    // The last case is not an APIError, so as() gives null there and has to be tested before the
    // reason is read.
    SCOPED_TRACE(c.e.message() + " " + (c.e.as<APIError>() ? c.e.as<APIError>()->reason() : ""));
    EXPECT_EQ(CaptchaRequired(c.e), c.want);
  }
}

TEST_F(SignupTest, CodesAndTheirChecks) {
  auto client = newClient();
  // The address goes in with spaces around it, and the site then holds the code under the trimmed
  // form.
  auto countdown = client->SendVerifyCode(ctx_, "  new@velloran.test ");
  ASSERT_TRUE(countdown) << countdown.error().message();
  EXPECT_EQ(*countdown, 60);
  EXPECT_TRUE(site().VerifyCode("new@velloran.test"));

  auto welcome = client->CheckPromoCode(ctx_, " WELCOME5 ");
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(welcome->valid);
  EXPECT_DOUBLE_EQ(welcome->bonus, 5);

  // A code the site turns down is still a successful call: valid is false and reason says why. The
  // invitation check below follows the same pattern.
  auto soldOut = client->CheckPromoCode(ctx_, "SOLDOUT");
  ASSERT_TRUE(soldOut);
  EXPECT_FALSE(soldOut->valid);
  EXPECT_EQ(soldOut->reason, "PROMO_CODE_MAX_USED");

  auto invite = client->CheckInvitationCode(ctx_, "INVITE-USED");
  ASSERT_TRUE(invite);
  EXPECT_FALSE(invite->valid);
  EXPECT_EQ(invite->reason, "INVITATION_CODE_INVALID");

  // Asking again for the same address right after the first code is an error, not a verdict like
  // those above. It depends on the first send in this test having gone through.
  auto again = client->SendVerifyCode(ctx_, "new@velloran.test");
  ASSERT_FALSE(again);
  EXPECT_EQ(apiOf(again.error()).reason(), "VERIFY_CODE_TOO_FREQUENT");
}

TEST_F(SignupTest, RegistrationSignsTheNewUserIn) {
  // The client gets store_ itself, so the tokens it keeps can be seen through saved() afterwards.
  auto client = newClient(store_);
  const std::string email = "fresh@velloran.test";
  ASSERT_TRUE(client->SendVerifyCode(ctx_, email));
  // The code is read straight from the site in place of a mailbox, which works only after
  // SendVerifyCode has made one.
  auto code = site().VerifyCode(email);
  ASSERT_TRUE(code);
  // The address and code carry stray spaces, one optional code is blank and the other empty. The
  // request body checked at the end shows what becomes of each.
  Signup s{.email = " " + email + " ",
           .password = "secret-123",
           .verify_code = " " + *code,
           .promo_code = "   ",
           .invitation_code = ""};
  auto out = client->Register(ctx_, true, s);
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.value.email, email);
  EXPECT_TRUE(client->SignedIn());
  EXPECT_EQ(client->CurrentUser().id, out.value.id);
  ASSERT_TRUE(store_->saved());

  // Blank optional codes are left out, given ones trimmed.
  auto body = json::parse(*tap_->requestsTo("/auth/register").at(0).body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["email"], email);
  EXPECT_FALSE(body->contains("promo_code"));
  EXPECT_FALSE(body->contains("invitation_code"));
  EXPECT_EQ((*body)["verify_code"], *code);
  EXPECT_EQ((*body)["password"], "secret-123");
}

// In each case the site accepts the registration and something after it goes wrong, so the error
// must be a Registered, which keeps it apart from a refusal. The second and third cases differ
// only in the delete switch: when a save fails, whether the store can still be cleared decides if
// the user stays signed in.
TEST_F(SignupTest, ARegistrationThatEndsWithoutANormalSignIn) {
  // The tokens are complete here, but a user id of 0 counts as no user, so no session may start
  // from them.
  const char* noUser =
      R"({"code":0,"data":{"access_token":"vat_x","refresh_token":"vrt_x","expires_in":3600,"user":{"id":0}}})";
  const char* good =
      R"({"code":0,"data":{"access_token":"vat_x","refresh_token":"vrt_x","expires_in":3600,"user":{"id":42,"email":"n@velloran.test"}}})";
  struct Case {
    const char* name;
    const char* answer;
    bool remember, fail_save, fail_delete;
    bool signed_in;
    std::string cause;
  } cases[] = {
      {"no user in the answer", noUser, true, false, false, false, msg::kRegisteredNotSignedIn},
      {"store refuses to save", good, true, true, false, true,
       "安全保存登录状态失败：store unavailable (save)；可取消记住登录后重试"},
      {"store refuses everything", good, true, true, true, false,
       "安全保存登录状态失败：store unavailable (save)；可取消记住登录后重试"},
      {"not remembering, store refuses to clear", good, false, false, true, false,
       "清除旧登录凭证失败：store unavailable (delete)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the fault of the case before, so the route gives this case's answer.
    site().ClearFaults();
    answer("/api/v1/auth/register", 200, c.answer);
    // A new store clears the switches and tokens of the last case. It must be in place before
    // newClient, which takes its own pointer to it.
    store_ = std::make_shared<testing::MemoryStore>();
    store_->failSave(c.fail_save);
    store_->failDelete(c.fail_delete);
    auto client = newClient(store_);
    auto out =
        client->Register(ctx_, c.remember, {.email = "n@velloran.test", .password = "pw-123456"});
    // The outcome carries a value and an error side by side, so a set error does not mean that the
    // value is empty.
    ASSERT_TRUE(out.error);
    auto* r = out.error.as<Registered>();
    ASSERT_NE(r, nullptr) << out.error.message();
    EXPECT_EQ(r->signed_in, c.signed_in);
    EXPECT_EQ(out.error.message(), c.cause);
    EXPECT_EQ(client->SignedIn(), c.signed_in);
    // The value follows signed_in, not the error: id 42 from the answer when the session stands, 0
    // when it does not.
    EXPECT_EQ(out.value.id, c.signed_in ? 42 : 0);
    EXPECT_FALSE(store_->saved());
  }
}

// A refusal leaves no new account, so the error is the site's own APIError and not a Registered.
// No code was sent beforehand, yet the site names the taken address as the reason.
TEST_F(SignupTest, ARefusedRegistrationIsTheSitesError) {
  auto client = newClient();
  auto out = client->Register(ctx_, false,
                              {.email = kDemo, .password = "secret-123", .verify_code = "000000"});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error.as<Registered>(), nullptr);
  EXPECT_EQ(apiOf(out.error).reason(), "EMAIL_EXISTS");
  EXPECT_FALSE(client->SignedIn());
}

TEST_F(SignupTest, PasswordRecovery) {
  auto client = newClient();
  // ForgotPassword returns an Error, so false means that it worked. The leading space must not
  // keep the site from finding the account.
  ASSERT_FALSE(client->ForgotPassword(ctx_, std::string(" ") + kDemo));
  auto link = site().ResetLink(kDemo);
  ASSERT_TRUE(link);
  auto url = core::parseUrl(*link);
  ASSERT_TRUE(url);
  // The token is taken out of the link's query, the way the page behind the link would receive it.
  std::string token = core::firstValue(core::parseQuery(url->raw_query), "token");

  Error reset = client->ResetPassword(ctx_, kDemo, token, "brand-new-pass");
  ASSERT_FALSE(reset) << reset.message();
  // Signing in with the new password proves that the site took the change, which a missing error
  // alone would not.
  EXPECT_TRUE(client->Login(ctx_, kDemo, "brand-new-pass", false));

  // A token works once: the same one with another password is refused after the first reset has
  // used it.
  Error reused = client->ResetPassword(ctx_, kDemo, token, "another-pass");
  EXPECT_EQ(apiOf(reused).reason(), "INVALID_RESET_TOKEN");
}

}  // namespace
}  // namespace vel::platform
