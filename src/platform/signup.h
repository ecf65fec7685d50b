#pragma once
// What the site says about signing up, and the records of sign-up and recovery.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace vel::platform {

struct AgreementDocument {
  std::string title;
  static constexpr auto fields() { return std::tuple{field("title", &AgreementDocument::title)}; }
};

// The site's public settings. The three optional switches keep "not sent" apart from
// false: a site that never mentions them leaves the feature on.
struct SignupSettings {
  std::optional<bool> RegistrationEnabled;
  std::optional<bool> EmailVerifyEnabled;
  std::optional<bool> PasswordResetEnabled;
  bool PromoCodeEnabled = false;
  bool InvitationCodeEnabled = false;
  std::vector<std::string> SuffixWhitelist;
  bool DomainQuota = false;
  bool BackendMode = false;
  bool TurnstileEnabled = false;
  std::string TurnstileSiteKey;
  bool TencentCaptchaEnabled = false;
  std::string TencentCaptchaAppID;
  bool AliyunCaptchaEnabled = false;
  std::string AliyunCaptchaSceneID;
  std::string AliyunCaptchaPrefix;
  bool AgreementEnabled = false;
  std::vector<AgreementDocument> AgreementDocuments;
  std::string ContactInfo;

  // The site wants a human check that this program cannot show.
  bool Captcha() const;
  // The site shows an agreement that must be accepted on its own pages.
  bool Agreement() const;

  static constexpr auto fields() {
    using S = SignupSettings;
    return std::tuple{field("registration_enabled", &S::RegistrationEnabled, omitEmpty),
                      field("email_verify_enabled", &S::EmailVerifyEnabled, omitEmpty),
                      field("password_reset_enabled", &S::PasswordResetEnabled, omitEmpty),
                      field("promo_code_enabled", &S::PromoCodeEnabled),
                      field("invitation_code_enabled", &S::InvitationCodeEnabled),
                      field("registration_email_suffix_whitelist", &S::SuffixWhitelist),
                      field("registration_email_domain_quota_enabled", &S::DomainQuota),
                      field("backend_mode_enabled", &S::BackendMode),
                      field("turnstile_enabled", &S::TurnstileEnabled),
                      field("turnstile_site_key", &S::TurnstileSiteKey),
                      field("tencent_captcha_enabled", &S::TencentCaptchaEnabled),
                      field("tencent_captcha_app_id", &S::TencentCaptchaAppID),
                      field("aliyun_captcha_enabled", &S::AliyunCaptchaEnabled),
                      field("aliyun_captcha_scene_id", &S::AliyunCaptchaSceneID),
                      field("aliyun_captcha_prefix", &S::AliyunCaptchaPrefix),
                      field("login_agreement_enabled", &S::AgreementEnabled),
                      field("login_agreement_documents", &S::AgreementDocuments),
                      field("contact_info", &S::ContactInfo)};
  }
};

// The answer of a promotion or invitation code check.
struct CodeCheck {
  bool Valid = false;
  double Bonus = 0;    // US dollars granted by a promotion
  std::string Reason;  // the site's reason when the code is not valid

  static constexpr auto fields() {
    return std::tuple{field("valid", &CodeCheck::Valid), field("bonus_amount", &CodeCheck::Bonus),
                      field("error_code", &CodeCheck::Reason)};
  }
};

// What registration sends.
struct Signup {
  std::string Email;
  std::string Password;
  std::string VerifyCode;
  std::string PromoCode;
  std::string InvitationCode;
};

// A registration that created the account but did not end in a normal sign-in. Its
// text is the cause's, and the cause stays reachable.
class Registered : public core::ErrorNode {
 public:
  Registered(bool signedIn, Error cause) : SignedIn(signedIn), Err(std::move(cause)) {}
  std::string message() const override { return Err.message(); }
  const Error* cause() const override { return Err ? &Err : nullptr; }

  bool SignedIn = false;  // a session exists anyway (not remembered)
  Error Err;
};

// True when the site refused because it wants a human check first.
bool CaptchaRequired(const Error& e);

}  // namespace vel::platform
