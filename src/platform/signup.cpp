// Everything before a session exists: public settings, verification codes, code checks,
// registration and password recovery.

#include "platform/signup.h"

#include "core/text.h"
#include "platform/client.h"
#include "platform/messages.h"
#include "platform/wire.h"

namespace vel::platform {

namespace {

struct Countdown {
  int64_t countdown = 0;
  static constexpr auto fields() { return std::tuple{field("countdown", &Countdown::countdown)}; }
};

}  // namespace

bool SignupSettings::Captcha() const {
  // A provider counts only when it is switched on and its identifiers are filled in. A switch with
  // an empty key gives false, and the last provider needs both its scene and its prefix.
  return (turnstile_enabled && !turnstile_site_key.empty()) ||
         (tencent_captcha_enabled && !tencent_captcha_app_id.empty()) ||
         (aliyun_captcha_enabled && !aliyun_captcha_scene_id.empty() &&
          !aliyun_captcha_prefix.empty());
}

bool SignupSettings::Agreement() const {
  if (!agreement_enabled) return false;
  for (const auto& d : agreement_documents) {
    // One document with a visible title is enough; a title of blanks trims to nothing and is
    // passed over.
    if (!core::trim(d.title).empty()) return true;
  }
  return false;
}

bool CaptchaRequired(const Error& e) {
  const auto* api = e.as<APIError>();
  // Errors that carry no API answer, such as a cancelled wait, never ask for a human check.
  if (!api) return false;
  // Upper-casing makes the match ignore case. TURNSTILE_ must open the reason, while CAPTCHA may
  // stand anywhere, so "invalid_captcha" matches.
  std::string reason = core::toUpper(api->reason());
  return core::startsWith(reason, "TURNSTILE_") || reason.find("CAPTCHA") != std::string::npos;
}

Result<platform::SignupSettings> Client::SignupSettings(const Context& ctx) {
  platform::SignupSettings out;
  TRY(send(ctx, wire::get("/api/v1/settings/public", wire::into(out)), ""));
  return out;
}

Result<int64_t> Client::SendVerifyCode(const Context& ctx, std::string_view email) {
  Countdown out;
  json::Value body = {{"email", core::trim(email)}};
  TRY(send(ctx, wire::post("/api/v1/auth/send-verify-code", body, wire::into(out)), ""));
  return out.countdown;
}

Result<CodeCheck> Client::CheckPromoCode(const Context& ctx, std::string_view code) {
  CodeCheck out;
  json::Value body = {{"code", core::trim(code)}};
  TRY(send(ctx, wire::post("/api/v1/auth/validate-promo-code", body, wire::into(out)), ""));
  return out;
}

Result<CodeCheck> Client::CheckInvitationCode(const Context& ctx, std::string_view code) {
  CodeCheck out;
  json::Value body = {{"code", core::trim(code)}};
  TRY(send(ctx, wire::post("/api/v1/auth/validate-invitation-code", body, wire::into(out)), ""));
  return out;
}

// The outcome can carry a user and an error together. A user with a Registered error means signed
// in but not remembered; an empty user with a Registered error means the account exists without a
// session.
Outcome<User> Client::Register(const Context& ctx, bool remember, const Signup& signup) {
  // Held until the return, so no sign-in or token refresh can run between the request and begin(),
  // which replaces the tokens.
  auto held = mu_.acquire(ctx);
  if (!held) return {User{}, held.error()};

  // 1. The body: optional codes only when given.
  json::Value body = json::Value::object();
  body["email"] = core::trim(signup.email);
  // Sent exactly as typed, unlike the email, since blanks may belong to a password.
  body["password"] = signup.password;
  for (auto [name, value] :
       {std::pair{"verify_code", &signup.verify_code}, std::pair{"promo_code", &signup.promo_code},
        std::pair{"invitation_code", &signup.invitation_code}}) {
    // A code made only of blanks is left out of the body altogether.
    if (std::string v = core::trim(*value); !v.empty()) body[name] = v;
  }

  // 2. Nothing was created when this fails, or the site says why.
  detail::SignIn answer;
  if (Error e = send(ctx, wire::post("/api/v1/auth/register", body, wire::into(answer)), "")) {
    return {User{}, e};
  }

  // 3. From here on the account exists, whatever else goes wrong.
  if (answer.access_token.empty() || answer.user.id <= 0) {
    return {User{}, Error::make<Registered>(false, err(msg::kRegisteredNotSignedIn))};
  }
  auto user = begin(ctx, remember, answer);
  if (user) return {*user, {}};
  // Kept because the first failure explains why the session is not remembered, even if the second
  // attempt works.
  Error first = user.error();
  // 5. A store that cannot keep the session should not cost the user the sign-in.
  if (remember) {
    // With remember false, begin() clears the stored record instead of saving one. If that fails
    // as well, no session starts and the first failure is reported.
    if (auto again = begin(ctx, false, answer))
      return {*again, Error::make<Registered>(true, first)};
  }
  return {User{}, Error::make<Registered>(false, first)};
}

Error Client::ForgotPassword(const Context& ctx, std::string_view email) {
  json::Value body = {{"email", core::trim(email)}};
  return send(ctx, wire::post("/api/v1/auth/forgot-password", body), "");
}

Error Client::ResetPassword(const Context& ctx, std::string_view email, std::string_view token,
                            std::string_view password) {
  json::Value body = json::Value::object();
  body["email"] = core::trim(email);
  // The token and the new password go out untrimmed; only the email is trimmed.
  body["token"] = std::string(token);
  body["new_password"] = std::string(password);
  return send(ctx, wire::post("/api/v1/auth/reset-password", body), "");
}

}  // namespace vel::platform
