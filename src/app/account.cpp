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

// The site's reasons (in upper case) and what the user is told.
const std::map<std::string, std::string, std::less<>>& siteReasons() {
  static const std::map<std::string, std::string, std::less<>> reasons = {
      {"INVALID_CREDENTIALS", "邮箱或密码不对。"},
      {"USER_NOT_ACTIVE", "这个账号已被停用，请联系客服。"},
      {"EMAIL_EXISTS", "这个邮箱已经注册过了，直接登录就行。"},
      {"EMAIL_RESERVED", "这个邮箱不能用来注册，请换一个。"},
      {"EMAIL_SUFFIX_NOT_ALLOWED", "这个邮箱的域名不能注册，请换一个邮箱。"},
      {"EMAIL_ALIAS_NOT_ALLOWED",
       "不能用邮箱别名注册：去掉 Gmail 用户名里的点、+ 和后面的标签，再试一次。"},
      {"EMAIL_DOMAIN_REGISTRATION_LIMIT", "这个邮箱域名的注册名额已经用完，请换一个常用邮箱。"},
      {"REGISTRATION_DISABLED", "本站暂时关闭了注册。"},
      {"EMAIL_VERIFY_REQUIRED", "需要先验证邮箱。"},
      {"VERIFY_CODE_REQUIRED", "输入邮箱里收到的验证码。"},
      {"INVALID_VERIFY_CODE", "验证码不对或已过期，请重新获取。"},
      {"VERIFY_CODE_TOO_FREQUENT", "发送太频繁了，请稍等一会儿再试。"},
      {"VERIFY_CODE_MAX_ATTEMPTS", "验证码输错太多次了，请重新获取。"},
      {"EMAIL_NOT_CONFIGURED", "本站暂时发不了邮件，请联系客服。"},
      {"INVALID_RESET_TOKEN", "重设链接无效或已过期，请重新找回密码。"},
      {"PASSWORD_REQUIRED", "输入密码。"},
      {"INVITATION_CODE_REQUIRED", "需要邀请码才能注册。"},
      {"INVITATION_CODE_INVALID", "邀请码无效或已被使用。"},
      {"PROMO_CODE_NOT_FOUND", "没有这个优惠码。"},
      {"PROMO_CODE_EXPIRED", "这个优惠码已过期。"},
      {"PROMO_CODE_DISABLED", "这个优惠码已停用。"},
      {"PROMO_CODE_MAX_USED", "这个优惠码已经被领完了。"},
      {"PROMO_CODE_ALREADY_USED", "你已经用过这个优惠码了。"},
      {"PROMO_CODE_INVALID", "优惠码无效。"},
      {"SERVICE_UNAVAILABLE", "服务暂时不可用，请稍后再试。"},
  };
  return reasons;
}

bool uncertain(const Error& e) {
  auto* api = e.as<platform::APIError>();
  return api && api->uncertain();
}

// Characters, not bytes: a password of five Chinese characters is five long.
size_t characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Error invalid(const char* message) {
  return fault("invalid_request", message);
}

// The message of a code check, as the page shows it in Chinese.
std::string codeWords(std::string_view kind, const platform::CodeCheck& check) {
  if (kind == "invitation") return check.valid ? msg::kInviteValid : msg::kInviteInvalid;
  if (check.valid) {
    return check.bonus > 0 ? format(msg::kPromoValidBonus, check.bonus) : msg::kPromoValid;
  }
  auto& reasons = siteReasons();
  if (auto it = reasons.find(core::toUpper(check.reason)); it != reasons.end()) return it->second;
  return msg::kPromoInvalid;
}

// Why a checked code is not valid, as a code the window translates: the site's
// reason when it is one this program knows, else the kind's general one.
std::string codeReason(std::string_view kind, const platform::CodeCheck& check) {
  if (check.valid) return "";
  std::string reason = core::toUpper(check.reason);
  if (kind == "promo" && reason.starts_with("PROMO_CODE_") && siteReasons().contains(reason)) {
    return core::toLower(reason);
  }
  return kind == "promo" ? "promo_code_invalid" : "invitation_code_invalid";
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::optional<ResetLink> linkOf(const core::Url& u) {
  auto q = core::parseQuery(u.raw_query);
  std::string email = core::trim(core::firstValue(q, "email"));
  std::string token = core::trim(core::firstValue(q, "token"));
  if (email.empty() || token.empty()) return std::nullopt;
  return ResetLink{email, token};
}

}  // namespace

namespace {

const char* sessionCode(platform::SessionTrouble trouble) {
  switch (trouble) {
    case platform::SessionTrouble::two_factor:
      return "two_factor_required";
    case platform::SessionTrouble::no_credentials:
      return "sign_in_incomplete";
    case platform::SessionTrouble::not_saved:
      return "session_not_saved";
    case platform::SessionTrouble::not_cleared:
      return "session_not_cleared";
    case platform::SessionTrouble::logout_not_cleared:
      return "logout_not_cleared";
    case platform::SessionTrouble::logout_unconfirmed:
      return "logout_unconfirmed";
  }
  return "operation_failed";
}

}  // namespace

Error siteFault(const Error& e) {
  if (auto* s = e.as<platform::SessionError>())
    return fault(sessionCode(s->trouble()), e.message(), e);
  auto* api = e.as<platform::APIError>();
  if (!api) return e;
  if (platform::CaptchaRequired(e)) return fault("website_required", msg::kWebsiteRequired);
  std::string reason = core::toUpper(api->reason());
  auto& reasons = siteReasons();
  if (auto it = reasons.find(reason); it != reasons.end()) {
    return fault(core::toLower(reason), it->second);
  }
  if (api->status() == 429) return fault("too_frequent", msg::kTooFrequent);
  // A refused token is the bridge's login_required.
  if (api->status() == 401) return e;
  // The rest by what happened on the way, so the window can say it in its language:
  // nothing left, no answer came, an answer that is no use, or a refusal in the
  // site's own words.
  if (api->status() == 0) {
    return fault(api->notSent() ? "site_unreachable" : "site_no_answer", api->message(), e);
  }
  return fault(api->uncertain() ? "site_failed" : "site_refused", api->message(), e);
}

std::string why(const Error& e) {
  std::string text = e.message();
  if (text.ends_with("。")) text.resize(text.size() - std::string_view("。").size());
  return text;
}

bool emailShape(std::string_view raw) {
  std::string email = core::trim(raw);
  size_t at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) {
    return false;
  }
  for (char c : email) {
    if (isSpace(c)) return false;
  }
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
  if (auto link = linkOf(*u)) return link;
  // A mail tracker may wrap the real link in one of its own parameters.
  for (const auto& [name, values] : core::parseQuery(u->raw_query)) {
    for (const auto& value : values) {
      auto inner = core::parseUrl(value);
      if (!inner || inner->host.empty()) continue;
      if (auto link = linkOf(*inner)) return link;
    }
  }
  return std::nullopt;
}

SessionView Service::sessionView() const {
  return SessionView{platform_->SignedIn(), platform_->CurrentUser()};
}

Result<app::AuthOptions> Service::AuthOptions(const Context& ctx) {
  auto held = TRY(gated(ctx));
  auto settings = platform_->SignupSettings(ctx);
  if (!settings) {
    if (uncertain(settings.error()))
      return fail(fault("unavailable", msg::kAuthOptionsUnavailable));
    return fail(siteFault(settings.error()));
  }
  const platform::SignupSettings& s = *settings;
  app::AuthOptions o;
  o.register_ = o.reset = "open";
  o.email_verify = s.email_verify_enabled.value_or(true);
  o.promo_code = s.promo_code_enabled;
  o.invitation_code = s.invitation_code_enabled;
  o.contact = core::trim(s.contact_info);
  if (s.backend_mode || s.registration_enabled == false) {
    o.register_ = "closed";
  } else if (s.Captcha()) {
    o.register_ = "website";
    o.website = "captcha";
  } else if (s.Agreement()) {
    o.register_ = "website";
    o.website = "agreement";
  }
  if (s.backend_mode || s.password_reset_enabled == false) {
    o.reset = "closed";
  } else if (s.Captcha()) {
    o.reset = "website";
    o.website = "captcha";
  }
  if (!s.domain_quota) {
    for (const auto& suffix : s.suffix_whitelist) {
      std::string clean = core::toLower(core::trim(suffix));
      if (!clean.empty()) o.suffixes.push_back(clean);
    }
  }
  return o;
}

Outcome<SessionView> Service::Session(const Context& ctx, const SessionRequest& req) {
  auto held = switching(ctx);
  if (!held) return {sessionView(), held.error()};
  Error failure;
  if (req.action == "login") {
    if (core::trim(req.email).empty() || req.password.empty()) {
      failure = invalid(msg::kNeedEmailPassword);
    } else if (auto user = platform_->Login(ctx, core::trim(req.email), req.password, req.remember);
               !user) {
      failure = siteFault(user.error());
    }
  } else if (req.action == "logout") {
    failure = siteFault(platform_->Logout(ctx));
  } else {
    failure = invalid(msg::kBadSessionAction);
  }
  return {sessionView(), failure};
}

Outcome<SignupView> Service::Signup(const Context& ctx, const SignupRequest& req) {
  auto held = switching(ctx);
  auto view = [&] {
    SessionView s = sessionView();
    return SignupView{s.signed_in, s.user};
  };
  if (!held) return {view(), held.error()};

  if (req.action == "code") {
    if (!emailShape(req.email)) return {view(), invalid(msg::kBadEmail)};
    auto countdown = platform_->SendVerifyCode(ctx, req.email);
    if (!countdown) return {view(), siteFault(countdown.error())};
    SignupView v = view();
    v.countdown = *countdown < 1 ? 60 : *countdown;
    return {v, {}};
  }
  if (req.action == "check") {
    std::string code = core::trim(req.code);
    if (code.empty()) return {view(), invalid(msg::kNoCode)};
    if (req.kind != "promo" && req.kind != "invitation")
      return {view(), invalid(msg::kBadCodeKind)};
    auto check = req.kind == "promo" ? platform_->CheckPromoCode(ctx, code)
                                     : platform_->CheckInvitationCode(ctx, code);
    if (!check) return {view(), siteFault(check.error())};
    SignupView v = view();
    v.valid = check->valid;
    v.message = codeWords(req.kind, *check);
    v.reason = codeReason(req.kind, *check);
    if (check->valid && req.kind == "promo") v.bonus = check->bonus;
    return {v, {}};
  }
  if (req.action == "register") {
    if (!emailShape(req.email)) return {view(), invalid(msg::kBadEmail)};
    if (characters(req.password) < 6) return {view(), invalid(msg::kShortPassword)};
    platform::Signup signup{req.email, req.password, req.verify_code, req.promo_code,
                            req.invitation_code};
    Outcome<platform::User> done = platform_->Register(ctx, req.remember, signup);
    SignupView v = view();
    if (!done.error) return {v, {}};
    if (auto* reg = done.error.as<platform::Registered>()) {
      if (reg->signed_in) {
        v.message = format(msg::kRegisteredNotSaved, why(reg->err));
        v.notice = "registered_not_saved";
        return {v, {}};
      }
      return {v, fault("registered_signed_out", format(msg::kRegisteredSignedOut, why(reg->err)))};
    }
    if (uncertain(done.error)) return {v, fault("register_uncertain", msg::kRegisterUncertain)};
    return {v, siteFault(done.error)};
  }
  return {view(), invalid(msg::kBadSignupAction)};
}

Outcome<RecoverView> Service::Recover(const Context& ctx, const RecoverRequest& req) {
  auto held = switching(ctx);
  auto view = [&](std::string email) {
    SessionView s = sessionView();
    return RecoverView{s.signed_in, s.user, false, std::move(email)};
  };
  if (!held) return {view(""), held.error()};

  if (req.action == "send") {
    if (!emailShape(req.email)) return {view(""), invalid(msg::kBadEmail)};
    if (Error e = platform_->ForgotPassword(ctx, req.email)) return {view(""), siteFault(e)};
    RecoverView v;
    v.sent = true;
    v.email = core::trim(req.email);
    return {v, {}};
  }
  if (req.action == "reset") {
    auto link = resetLink(req.link);
    if (!link) return {view(""), fault("invalid_link", msg::kInvalidLink)};
    if (characters(req.password) < 6) return {view(""), invalid(msg::kShortPassword)};
    if (Error e = platform_->ResetPassword(ctx, link->email, link->token, req.password)) {
      if (uncertain(e)) return {view(link->email), fault("reset_uncertain", msg::kResetUncertain)};
      return {view(link->email), siteFault(e)};
    }
    auto user = platform_->Login(ctx, link->email, req.password, req.remember);
    if (!user) {
      return {view(link->email), fault("reset_signed_out",
                                       format(msg::kResetSignedOut, why(siteFault(user.error()))))};
    }
    return {view(link->email), {}};
  }
  return {view(""), invalid(msg::kBadRecoverAction)};
}

std::vector<Route> accountRoutes() {
  return {
      get("/local/auth", [](Service& s, const Call& c) { return s.AuthOptions(c.ctx); }),
      post<SessionRequest>("/local/session", [](Service& s, const Context& ctx,
                                                SessionRequest r) { return s.Session(ctx, r); }),
      post<SignupRequest>("/local/signup", [](Service& s, const Context& ctx,
                                              SignupRequest r) { return s.Signup(ctx, r); }),
      post<RecoverRequest>("/local/recover", [](Service& s, const Context& ctx,
                                                RecoverRequest r) { return s.Recover(ctx, r); }),
  };
}

}  // namespace vel::app
