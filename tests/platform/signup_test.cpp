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

class SignupTest : public testing::SiteTest {};

TEST_F(SignupTest, SettingsKeepNotSentApartFromFalse) {
  auto client = newClient();
  auto shipped = client->SignupSettings(ctx_);
  ASSERT_TRUE(shipped) << shipped.error().message();
  EXPECT_EQ(shipped->RegistrationEnabled, true);
  EXPECT_TRUE(shipped->PromoCodeEnabled);
  EXPECT_EQ(shipped->AgreementDocuments.size(), 2u);
  EXPECT_EQ(shipped->ContactInfo, "客服邮箱 support@velloran.test");

  answer("/api/v1/settings/public", 200,
         R"({"code":0,"data":{"password_reset_enabled":false,"turnstile_enabled":true}})");
  auto sparse = client->SignupSettings(ctx_);
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->RegistrationEnabled, std::nullopt);
  EXPECT_EQ(sparse->EmailVerifyEnabled, std::nullopt);
  EXPECT_EQ(sparse->PasswordResetEnabled, false);
}

TEST(SignupSettings, CaptchaAndAgreement) {
  struct Case {
    const char* name;
    SignupSettings s;
    bool captcha, agreement;
  } cases[] = {
      {"nothing", {}, false, false},
      {"turnstile with a key", {.TurnstileEnabled = true, .TurnstileSiteKey = "0x4A"}, true, false},
      {"turnstile without a key", {.TurnstileEnabled = true}, false, false},
      {"tencent with an app id",
       {.TencentCaptchaEnabled = true, .TencentCaptchaAppID = "19"},
       true,
       false},
      {"aliyun without a prefix",
       {.AliyunCaptchaEnabled = true, .AliyunCaptchaSceneID = "s"},
       false,
       false},
      {"aliyun complete",
       {.AliyunCaptchaEnabled = true, .AliyunCaptchaSceneID = "s", .AliyunCaptchaPrefix = "p"},
       true,
       false},
      {"agreement with a title",
       {.AgreementEnabled = true, .AgreementDocuments = {{" "}, {"用户协议"}}},
       false,
       true},
      {"agreement with blank titles",
       {.AgreementEnabled = true, .AgreementDocuments = {{"  "}}},
       false,
       false},
      {"titles without the switch", {.AgreementDocuments = {{"用户协议"}}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.Captcha(), c.captcha);
    EXPECT_EQ(c.s.Agreement(), c.agreement);
  }
}

TEST(CaptchaRequired, ReadsTheSitesReason) {
  struct Case {
    Error e;
    bool want;
  } cases[] = {
      {apiError(400, "turnstile_failed", "x", false), true},
      {apiError(400, "CAPTCHA_REQUIRED", "x", false), true},
      {apiError(400, "need_captcha_now", "x", false), true},
      {apiError(400, "TURNSTILE", "x", false), false},
      {apiError(400, "", "captcha", false), false},
      {err("TURNSTILE_FAILED"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.message() + " " + (c.e.as<APIError>() ? c.e.as<APIError>()->Reason : ""));
    EXPECT_EQ(CaptchaRequired(c.e), c.want);
  }
}

TEST_F(SignupTest, CodesAndTheirChecks) {
  auto client = newClient();
  auto countdown = client->SendVerifyCode(ctx_, "  new@velloran.test ");
  ASSERT_TRUE(countdown) << countdown.error().message();
  EXPECT_EQ(*countdown, 60);
  EXPECT_TRUE(site().VerifyCode("new@velloran.test"));

  auto welcome = client->CheckPromoCode(ctx_, " WELCOME5 ");
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(welcome->Valid);
  EXPECT_DOUBLE_EQ(welcome->Bonus, 5);

  auto soldOut = client->CheckPromoCode(ctx_, "SOLDOUT");
  ASSERT_TRUE(soldOut);
  EXPECT_FALSE(soldOut->Valid);
  EXPECT_EQ(soldOut->Reason, "PROMO_CODE_MAX_USED");

  auto invite = client->CheckInvitationCode(ctx_, "INVITE-USED");
  ASSERT_TRUE(invite);
  EXPECT_FALSE(invite->Valid);
  EXPECT_EQ(invite->Reason, "INVITATION_CODE_INVALID");

  auto again = client->SendVerifyCode(ctx_, "new@velloran.test");
  ASSERT_FALSE(again);
  EXPECT_EQ(apiOf(again.error()).Reason, "VERIFY_CODE_TOO_FREQUENT");
}

TEST_F(SignupTest, RegistrationSignsTheNewUserIn) {
  auto client = newClient(store_);
  const std::string email = "fresh@velloran.test";
  ASSERT_TRUE(client->SendVerifyCode(ctx_, email));
  auto code = site().VerifyCode(email);
  ASSERT_TRUE(code);
  Signup s{.Email = " " + email + " ",
           .Password = "secret-123",
           .VerifyCode = " " + *code,
           .PromoCode = "   ",
           .InvitationCode = ""};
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

TEST_F(SignupTest, ARegistrationThatEndsWithoutANormalSignIn) {
  const char* noUser =
      R"({"code":0,"data":{"access_token":"vat_x","refresh_token":"vrt_x","expires_in":3600,"user":{"id":0}}})";
  const char* good =
      R"({"code":0,"data":{"access_token":"vat_x","refresh_token":"vrt_x","expires_in":3600,"user":{"id":42,"email":"n@velloran.test"}}})";
  struct Case {
    const char* name;
    const char* answer;
    bool remember, failSave, failDelete;
    bool signedIn;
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
    site().ClearFaults();
    answer("/api/v1/auth/register", 200, c.answer);
    store_ = std::make_shared<testing::MemoryStore>();
    store_->failSave(c.failSave);
    store_->failDelete(c.failDelete);
    auto client = newClient(store_);
    auto out =
        client->Register(ctx_, c.remember, {.Email = "n@velloran.test", .Password = "pw-123456"});
    ASSERT_TRUE(out.error);
    auto* r = out.error.as<Registered>();
    ASSERT_NE(r, nullptr) << out.error.message();
    EXPECT_EQ(r->SignedIn, c.signedIn);
    EXPECT_EQ(out.error.message(), c.cause);
    EXPECT_EQ(client->SignedIn(), c.signedIn);
    EXPECT_EQ(out.value.id, c.signedIn ? 42 : 0);
    EXPECT_FALSE(store_->saved());
  }
}

TEST_F(SignupTest, ARefusedRegistrationIsTheSitesError) {
  auto client = newClient();
  auto out = client->Register(ctx_, false,
                              {.Email = kDemo, .Password = "secret-123", .VerifyCode = "000000"});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error.as<Registered>(), nullptr);
  EXPECT_EQ(apiOf(out.error).Reason, "EMAIL_EXISTS");
  EXPECT_FALSE(client->SignedIn());
}

TEST_F(SignupTest, PasswordRecovery) {
  auto client = newClient();
  ASSERT_FALSE(client->ForgotPassword(ctx_, std::string(" ") + kDemo));
  auto link = site().ResetLink(kDemo);
  ASSERT_TRUE(link);
  auto url = core::parseUrl(*link);
  ASSERT_TRUE(url);
  std::string token = core::firstValue(core::parseQuery(url->rawQuery), "token");

  Error reset = client->ResetPassword(ctx_, kDemo, token, "brand-new-pass");
  ASSERT_FALSE(reset) << reset.message();
  EXPECT_TRUE(client->Login(ctx_, kDemo, "brand-new-pass", false));

  Error reused = client->ResetPassword(ctx_, kDemo, token, "another-pass");
  EXPECT_EQ(apiOf(reused).Reason, "INVALID_RESET_TOKEN");
}

}  // namespace
}  // namespace vel::platform
