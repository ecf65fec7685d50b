// Signing in and out, signing up and recovering a password.

#include "app/account.h"

#include <map>

#include "app/fault.h"
#include "app/messages.h"
#include "app/routes.h"
#include "app/service.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/api_error.h"
#include "platform/client.h"
#include "platform/signup.h"

namespace vel::app {
namespace {

// The site's reasons (in upper case), the fault each becomes and what the user is told.
struct SiteReason {
  FaultCode code;
  // Points at a string literal in the table below, so it lives as long as the program and nobody
  // frees it.
  const char* message;
};
// Built on the first call and shared by all later ones; C++ makes that first build thread-safe.
// Keys must be in upper case, because callers pass the site's reason through toUpper before the
// lookup and a lower-case key would not be found.
const std::map<std::string, SiteReason, std::less<>>& siteReasons() {
  using enum FaultCode;
  static const std::map<std::string, SiteReason, std::less<>> reasons = {
      {"INVALID_CREDENTIALS", {invalid_credentials, "邮箱或密码不对。"}},
      {"USER_NOT_ACTIVE", {user_not_active, "这个账号已被停用，请联系客服。"}},
      {"EMAIL_EXISTS", {email_exists, "这个邮箱已经注册过了，直接登录就行。"}},
      {"EMAIL_RESERVED", {email_reserved, "这个邮箱不能用来注册，请换一个。"}},
      {"EMAIL_SUFFIX_NOT_ALLOWED",
       {email_suffix_not_allowed, "这个邮箱的域名不能注册，请换一个邮箱。"}},
      {"EMAIL_ALIAS_NOT_ALLOWED",
       {email_alias_not_allowed,
        "不能用邮箱别名注册：去掉 Gmail 用户名里的点、+ 和后面的标签，再试一次。"}},
      {"EMAIL_DOMAIN_REGISTRATION_LIMIT",
       {email_domain_registration_limit, "这个邮箱域名的注册名额已经用完，请换一个常用邮箱。"}},
      {"REGISTRATION_DISABLED", {registration_disabled, "本站暂时关闭了注册。"}},
      {"EMAIL_VERIFY_REQUIRED", {email_verify_required, "需要先验证邮箱。"}},
      {"VERIFY_CODE_REQUIRED", {verify_code_required, "输入邮箱里收到的验证码。"}},
      {"INVALID_VERIFY_CODE", {invalid_verify_code, "验证码不对或已过期，请重新获取。"}},
      {"VERIFY_CODE_TOO_FREQUENT", {verify_code_too_frequent, "发送太频繁了，请稍等一会儿再试。"}},
      {"VERIFY_CODE_MAX_ATTEMPTS", {verify_code_max_attempts, "验证码输错太多次了，请重新获取。"}},
      {"EMAIL_NOT_CONFIGURED", {email_not_configured, "本站暂时发不了邮件，请联系客服。"}},
      {"INVALID_RESET_TOKEN", {invalid_reset_token, "重设链接无效或已过期，请重新找回密码。"}},
      {"PASSWORD_REQUIRED", {password_required, "输入密码。"}},
      {"INVITATION_CODE_REQUIRED", {invitation_code_required, "需要邀请码才能注册。"}},
      {"INVITATION_CODE_INVALID", {invitation_code_invalid, "邀请码无效或已被使用。"}},
      {"PROMO_CODE_NOT_FOUND", {promo_code_not_found, "没有这个优惠码。"}},
      {"PROMO_CODE_EXPIRED", {promo_code_expired, "这个优惠码已过期。"}},
      {"PROMO_CODE_DISABLED", {promo_code_disabled, "这个优惠码已停用。"}},
      {"PROMO_CODE_MAX_USED", {promo_code_max_used, "这个优惠码已经被领完了。"}},
      {"PROMO_CODE_ALREADY_USED", {promo_code_already_used, "你已经用过这个优惠码了。"}},
      {"PROMO_CODE_INVALID", {promo_code_invalid, "优惠码无效。"}},
      {"SERVICE_UNAVAILABLE", {service_unavailable, "服务暂时不可用，请稍后再试。"}},
  };
  return reasons;
}

// Gives false for an error that is not an APIError, so session and read errors fall through to
// siteFault. Callers ask this before siteFault when they have a message of their own for an
// unclear result.
bool uncertain(const Error& e) {
  auto* api = e.as<platform::APIError>();
  return api && api->uncertain();
}

// Characters, not bytes: a password of five Chinese characters is five long.
size_t characters(std::string_view s) {
  size_t n = 0;
  // In UTF-8 the second and later bytes of a character have the form 10xxxxxx; counting the bytes
  // that do not gives the characters. "密码" is six bytes, two of them lead bytes, so the result is
  // 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// For input refused here, before a request goes to the site.
Error invalid(const char* message) {
  return fault(FaultCode::invalid_request, message);
}

// The message of a code check, as the page shows it in Chinese.
std::string codeWords(CodeKind kind, const platform::CodeCheck& check) {
  // An invitation has just two wordings; the site's reason is consulted for promotions alone.
  if (kind == CodeKind::invitation) return check.valid ? msg::kInviteValid : msg::kInviteInvalid;
  if (check.valid) {
    return check.bonus > 0 ? format(msg::kPromoValidBonus, check.bonus) : msg::kPromoValid;
  }
  auto& reasons = siteReasons();
  // Searches the whole table, so a reason without the PROMO_CODE_ prefix also yields its message
  // here, while codeReason answers promo_code_invalid for it.
  if (auto it = reasons.find(core::toUpper(check.reason)); it != reasons.end()) {
    return it->second.message;
  }
  return msg::kPromoInvalid;
}

// Why a checked code is not valid, as a code the window translates: the site's
// reason when it is a promotion reason this program knows, else the kind's general one.
std::optional<FaultCode> codeReason(CodeKind kind, const platform::CodeCheck& check) {
  if (check.valid) return std::nullopt;
  if (kind == CodeKind::invitation) return FaultCode::invitation_code_invalid;
  std::string reason = core::toUpper(check.reason);
  auto& reasons = siteReasons();
  // The prefix keeps out reasons that say nothing about the code itself: SERVICE_UNAVAILABLE is in
  // the table but gives promo_code_invalid here, PROMO_CODE_EXPIRED gives promo_code_expired.
  if (auto it = reasons.find(reason); it != reasons.end() && reason.starts_with("PROMO_CODE_")) {
    return it->second.code;
  }
  return FaultCode::promo_code_invalid;
}

// Plain comparisons avoid std::isspace, which depends on the locale and is undefined for negative
// char values, such as the bytes of Chinese text where char is signed.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::optional<ResetLink> linkOf(const core::Url& u) {
  auto q = core::parseQuery(u.raw_query);
  std::string email = core::trim(core::firstValue(q, "email"));
  std::string token = core::trim(core::firstValue(q, "token"));
  // Both parts are needed to reset a password. A link with one of them missing or blank counts as
  // no link, which lets resetLink go on to look for a wrapped one.
  if (email.empty() || token.empty()) return std::nullopt;
  return ResetLink{email, token};
}

}  // namespace

namespace {

// The switch has no default, so a compiler can warn when a new trouble is left out; a value
// outside the list falls to operation_failed after it.
FaultCode sessionCode(platform::SessionTrouble trouble) {
  switch (trouble) {
    case platform::SessionTrouble::two_factor:
      return FaultCode::two_factor_required;
    case platform::SessionTrouble::no_credentials:
      return FaultCode::sign_in_incomplete;
    case platform::SessionTrouble::not_saved:
      return FaultCode::session_not_saved;
    case platform::SessionTrouble::not_cleared:
      return FaultCode::session_not_cleared;
    case platform::SessionTrouble::logout_not_cleared:
      return FaultCode::logout_not_cleared;
    case platform::SessionTrouble::logout_unconfirmed:
      return FaultCode::logout_unconfirmed;
  }
  return FaultCode::operation_failed;
}

FaultCode readCode(platform::ReadTrouble trouble) {
  switch (trouble) {
    case platform::ReadTrouble::too_many_keys:
      return FaultCode::keys_too_many;
    case platform::ReadTrouble::keys_changed:
      return FaultCode::keys_changed;
    case platform::ReadTrouble::incomplete:
      // An answer that is no use, like one that does not read at all.
      return FaultCode::site_failed;
    case platform::ReadTrouble::models_unreachable:
      return FaultCode::models_unreachable;
    case platform::ReadTrouble::models_refused:
      return FaultCode::models_refused;
    case platform::ReadTrouble::models_empty:
      return FaultCode::models_empty;
  }
  return FaultCode::operation_failed;
}

}  // namespace

// The order of the tests decides the result: the program's own typed errors first, then captcha,
// then the site's reason, and the HTTP status last. Logout passes its result here without checking
// it, so an empty error must come out empty.
Error siteFault(const Error& e) {
  if (auto* s = e.as<platform::SessionError>())
    return fault(sessionCode(s->trouble()), e.message(), e);
  if (auto* r = e.as<platform::ReadError>()) return fault(readCode(r->trouble()), e.message(), e);
  auto* api = e.as<platform::APIError>();
  if (!api) return e;
  // Tested before the reason table, so a captcha demand sends the user to the website whatever
  // reason or status came with it.
  if (platform::CaptchaRequired(e))
    return fault(FaultCode::website_required, msg::kWebsiteRequired);
  auto& reasons = siteReasons();
  // A known reason outranks the status: a 429 with VERIFY_CODE_TOO_FREQUENT keeps its own code.
  // The original error is not attached, so a 401 with INVALID_CREDENTIALS stays a wrong password;
  // writeAnswer would turn an APIError with status 401 into login_required.
  if (auto it = reasons.find(core::toUpper(api->reason())); it != reasons.end()) {
    return fault(it->second.code, it->second.message);
  }
  if (api->status() == 429) return fault(FaultCode::too_frequent, msg::kTooFrequent);
  // A refused token is the bridge's login_required.
  if (api->status() == 401) return e;
  // The rest by what happened on the way, so the window can say it in its language:
  // nothing left, no answer came, an answer that is no use, a redirect, or a refusal
  // (with the site's own words, when it gave any, for the window to quote).
  if (api->status() == 0) {
    return fault(api->notSent() ? FaultCode::site_unreachable : FaultCode::site_no_answer,
                 api->message(), e);
  }
  if (api->uncertain()) return fault(FaultCode::site_failed, api->message(), e);
  if (auto* h = e.as<core::HttpError>(); h && h->failure() == core::HttpFailure::redirect) {
    return fault(FaultCode::site_redirected, api->message(), e);
  }
  return fault(FaultCode::site_refused, api->message(), e, api->words());
}

std::string why(const Error& e) {
  std::string text = e.message();
  // The mark takes three bytes in UTF-8, so its own size is cut off; removing a single char would
  // leave a broken character.
  if (text.ends_with("。")) text.resize(text.size() - std::string_view("。").size());
  return text;
}

bool emailShape(std::string_view raw) {
  std::string email = core::trim(raw);
  size_t at = email.find('@');
  // Exactly one "@" is accepted, and not in first place: "@b.c" and "a@b@c" both fail.
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) {
    return false;
  }
  for (char c : email) {
    if (isSpace(c)) return false;
  }
  // A view into the local trimmed copy, valid until the return. The loop tests i + 1 < size
  // instead of i < size - 1, because size - 1 would wrap around for an empty domain. "b.c" passes
  // at i = 1; "b." and ".c" find no dot in range.
  std::string_view domain = std::string_view(email).substr(at + 1);
  // A dot with something on either side.
  for (size_t i = 1; i + 1 < domain.size(); ++i) {
    if (domain[i] == '.') return true;
  }
  return false;
}

std::optional<ResetLink> resetLink(std::string_view pasted) {
  auto u = core::parseUrl(core::trim(pasted));
  if (!u) return std::nullopt;
  // The pasted address itself comes first; its parameters are searched when it lacks an e-mail or
  // token.
  if (auto link = linkOf(*u)) return link;
  // A mail tracker may wrap the real link in one of its own parameters.
  for (const auto& [name, values] : core::parseQuery(u->raw_query)) {
    for (const auto& value : values) {
      auto inner = core::parseUrl(value);
      // A parameter that is plain text or a bare path has no host and is skipped. The search goes
      // one level deep: a link wrapped twice is not found.
      if (!inner || inner->host.empty()) continue;
      if (auto link = linkOf(*inner)) return link;
    }
  }
  return std::nullopt;
}

// Asks the platform afresh at each call, so where it is called matters: after an operation it
// shows the session that operation left behind.
SessionView Service::sessionView() const {
  return SessionView{platform_->SignedIn(), platform_->CurrentUser()};
}

Result<app::AuthOptions> Service::AuthOptions(const Context& ctx) {
  // The result needs a name: what it holds is released when it is destroyed, and a temporary would
  // be gone before the settings are read.
  auto held = TRY(gated(ctx));
  auto settings = platform_->SignupSettings(ctx);
  if (!settings) {
    if (uncertain(settings.error()))
      return fail(fault(FaultCode::unavailable, msg::kAuthOptionsUnavailable));
    return fail(siteFault(settings.error()));
  }
  const platform::SignupSettings& s = *settings;
  app::AuthOptions o;
  // When the site does not say, verification is taken as required, though the record's own default
  // is false.
  o.email_verify = s.email_verify_enabled.value_or(true);
  o.promo_code = s.promo_code_enabled;
  o.invitation_code = s.invitation_code_enabled;
  o.contact = core::trim(s.contact_info);
  // Closed is tested before captcha and agreement, so nobody is sent to the website for a
  // registration that is shut there too.
  if (s.backend_mode || s.registration_enabled == false) {
    o.register_ = Availability::closed;
  } else if (s.Captcha()) {
    o.register_ = Availability::website;
    o.website = WebsiteReason::captcha;
  } else if (s.Agreement()) {
    o.register_ = Availability::website;
    o.website = WebsiteReason::agreement;
  }
  // An agreement does not affect resetting. Both parts share the one website field without
  // conflict: agreement is chosen above when there is no captcha, so setting captcha here cannot
  // overwrite it.
  if (s.backend_mode || s.password_reset_enabled == false) {
    o.reset = Availability::closed;
  } else if (s.Captcha()) {
    o.reset = Availability::website;
    o.website = WebsiteReason::captcha;
  }
  // Under a domain quota the whitelist is not passed on and suffixes stays empty. Otherwise
  // entries are trimmed and lower-cased, and blank ones dropped: " @Example.COM " becomes
  // "@example.com".
  if (!s.domain_quota) {
    for (const auto& suffix : s.suffix_whitelist) {
      std::string clean = core::toLower(core::trim(suffix));
      if (!clean.empty()) o.suffixes.push_back(clean);
    }
  }
  return o;
}

Outcome<SessionView> Service::Login(const Context& ctx, const SessionRequest& req) {
  auto held = switching(ctx);
  // Even a refused operation returns the current session, so the page can show the true state
  // beside the error.
  if (!held) return {sessionView(), held.error()};
  // The e-mail is trimmed but the password is passed as typed, since spaces can be part of it.
  std::string email = core::trim(req.email);
  if (email.empty() || req.password.empty())
    return {sessionView(), invalid(msg::kNeedEmailPassword)};
  auto user = platform_->Login(ctx, email, req.password, req.remember);
  // The view is taken after the platform's answer, so a successful sign-in already shows in it.
  return {sessionView(), user ? Error{} : siteFault(user.error())};
}

Outcome<SessionView> Service::Logout(const Context& ctx) {
  auto held = switching(ctx);
  if (!held) return {sessionView(), held.error()};
  Error failure = siteFault(platform_->Logout(ctx));
  return {sessionView(), failure};
}

// The base for all sign-up answers, failures included; the fields not named here keep their
// defaults until the caller fills them.
SignupView Service::signupView() const {
  SessionView s = sessionView();
  return SignupView{s.signed_in, s.user};
}

Outcome<SignupView> Service::SendCode(const Context& ctx, const SignupRequest& req) {
  auto held = switching(ctx);
  if (!held) return {signupView(), held.error()};
  if (!emailShape(req.email)) return {signupView(), invalid(msg::kBadEmail)};
  auto countdown = platform_->SendVerifyCode(ctx, req.email);
  if (!countdown) return {signupView(), siteFault(countdown.error())};
  SignupView v = signupView();
  // The window needs a positive wait, and a zero would be left out of the answer as empty. So 0 or
  // a negative number becomes 60, while 45 stays 45.
  v.countdown = *countdown < 1 ? 60 : *countdown;
  return {v, {}};
}

Outcome<SignupView> Service::CheckCode(const Context& ctx, const SignupRequest& req) {
  auto held = switching(ctx);
  if (!held) return {signupView(), held.error()};
  std::string code = core::trim(req.code);
  if (code.empty()) return {signupView(), invalid(msg::kNoCode)};
  // Must come before the dereference below: reading an empty optional is undefined.
  if (!req.kind) return {signupView(), invalid(msg::kBadCodeKind)};
  CodeKind kind = *req.kind;
  auto check = kind == CodeKind::promo ? platform_->CheckPromoCode(ctx, code)
                                       : platform_->CheckInvitationCode(ctx, code);
  if (!check) return {signupView(), siteFault(check.error())};
  SignupView v = signupView();
  // A code the site rejects is still a successful check: the verdict goes in the view, and an
  // error is returned when the check itself failed.
  v.valid = check->valid;
  v.message = codeWords(kind, *check);
  v.reason = codeReason(kind, *check);
  if (check->valid && kind == CodeKind::promo) v.bonus = check->bonus;
  return {v, {}};
}

Outcome<SignupView> Service::Register(const Context& ctx, const SignupRequest& req) {
  auto held = switching(ctx);
  if (!held) return {signupView(), held.error()};
  if (!emailShape(req.email)) return {signupView(), invalid(msg::kBadEmail)};
  // Five Chinese characters are fifteen bytes, so a byte count would let them through; counted as
  // characters they are refused before anything is sent.
  if (characters(req.password) < 6) return {signupView(), invalid(msg::kShortPassword)};
  platform::Signup signup{req.email, req.password, req.verify_code, req.promo_code,
                          req.invitation_code};
  Outcome<platform::User> done = platform_->Register(ctx, req.remember, signup);
  SignupView v = signupView();
  if (!done.error) return {v, {}};
  // A Registered error means the account exists although a later step failed, so it must be picked
  // out before the general handling, which would report the sign-up as failed.
  if (auto* reg = done.error.as<platform::Registered>()) {
    // The user is signed in and can go on, so this is returned as success with a notice; an error
    // would invite a second registration.
    if (reg->signed_in) {
      v.message = format(msg::kRegisteredNotSaved, why(reg->err));
      v.notice = "registered_not_saved";
      return {v, {}};
    }
    return {v, fault(FaultCode::registered_signed_out,
                     format(msg::kRegisteredSignedOut, why(reg->err)))};
  }
  // Asked before siteFault, whose general code would not tell the user that the account may
  // already have been created.
  if (uncertain(done.error))
    return {v, fault(FaultCode::register_uncertain, msg::kRegisterUncertain)};
  return {v, siteFault(done.error)};
}

RecoverView Service::recoverView(std::string email) const {
  SessionView s = sessionView();
  // The false is the sent field; SendReset sets it to true itself after the mail request succeeds.
  return RecoverView{s.signed_in, s.user, false, std::move(email)};
}

Outcome<RecoverView> Service::SendReset(const Context& ctx, const RecoverRequest& req) {
  auto held = switching(ctx);
  if (!held) return {recoverView(""), held.error()};
  if (!emailShape(req.email)) return {recoverView(""), invalid(msg::kBadEmail)};
  if (Error e = platform_->ForgotPassword(ctx, req.email)) return {recoverView(""), siteFault(e)};
  RecoverView v;
  v.sent = true;
  v.email = core::trim(req.email);
  return {v, {}};
}

Outcome<RecoverView> Service::ResetPassword(const Context& ctx, const RecoverRequest& req) {
  auto held = switching(ctx);
  if (!held) return {recoverView(""), held.error()};
  // The link is read before the password is judged, so with both wrong the user hears about the
  // link first.
  auto link = resetLink(req.link);
  if (!link) return {recoverView(""), fault(FaultCode::invalid_link, msg::kInvalidLink)};
  if (characters(req.password) < 6) return {recoverView(""), invalid(msg::kShortPassword)};
  if (Error e = platform_->ResetPassword(ctx, link->email, link->token, req.password)) {
    // The new password may or may not be in force, which a plain failure message would hide.
    if (uncertain(e)) {
      return {recoverView(link->email), fault(FaultCode::reset_uncertain, msg::kResetUncertain)};
    }
    return {recoverView(link->email), siteFault(e)};
  }
  // From here on the password has been changed, so a failed sign-in must not look like a failed
  // reset.
  auto user = platform_->Login(ctx, link->email, req.password, req.remember);
  if (!user) {
    // siteFault runs first so the quoted cause has the user's wording, then why drops its full
    // stop: "邮箱或密码不对。" goes into the sentence as "邮箱或密码不对".
    return {recoverView(link->email),
            fault(FaultCode::reset_signed_out,
                  format(msg::kResetSignedOut, why(siteFault(user.error()))))};
  }
  return {recoverView(link->email), {}};
}

// The three POST-style groups choose their handler by the request's action field. Logout needs a
// lambda because it takes no request, while the handlers beside it do.
std::vector<Route> accountRoutes() {
  using S = Service;
  return {
      get("/local/auth", [](Service& s, const Call& c) { return s.AuthOptions(c.ctx); }),
      actions("/local/session", &SessionRequest::action, msg::kBadSessionAction,
              {{SessionAction::login, &S::Login},
               {SessionAction::logout,
                [](S& s, const Context& ctx, const SessionRequest&) { return s.Logout(ctx); }}}),
      actions("/local/signup", &SignupRequest::action, msg::kBadSignupAction,
              {{SignupAction::code, &S::SendCode},
               {SignupAction::check, &S::CheckCode},
               {SignupAction::register_, &S::Register}},
              {{"kind", msg::kBadCodeKind}}),
      actions("/local/recover", &RecoverRequest::action, msg::kBadRecoverAction,
              {{RecoverAction::send, &S::SendReset}, {RecoverAction::reset, &S::ResetPassword}}),
  };
}

}  // namespace vel::app
