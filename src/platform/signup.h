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
  std::optional<bool> registration_enabled;
  std::optional<bool> email_verify_enabled;
  std::optional<bool> password_reset_enabled;
  bool promo_code_enabled = false;
  bool invitation_code_enabled = false;
  std::vector<std::string> suffix_whitelist;
  bool domain_quota = false;
  bool backend_mode = false;
  bool turnstile_enabled = false;
  std::string turnstile_site_key;
  bool tencent_captcha_enabled = false;
  std::string tencent_captcha_app_id;
  bool aliyun_captcha_enabled = false;
  std::string aliyun_captcha_scene_id;
  std::string aliyun_captcha_prefix;
  bool agreement_enabled = false;
  std::vector<AgreementDocument> agreement_documents;
  std::string contact_info;

  // The site wants a human check that this program cannot show.
  bool Captcha() const;
  // The site shows an agreement that must be accepted on its own pages.
  bool Agreement() const;

  static constexpr auto fields() {
    using S = SignupSettings;
    return std::tuple{field("registration_enabled", &S::registration_enabled, omitEmpty),
                      field("email_verify_enabled", &S::email_verify_enabled, omitEmpty),
                      field("password_reset_enabled", &S::password_reset_enabled, omitEmpty),
                      field("promo_code_enabled", &S::promo_code_enabled),
                      field("invitation_code_enabled", &S::invitation_code_enabled),
                      field("registration_email_suffix_whitelist", &S::suffix_whitelist),
                      field("registration_email_domain_quota_enabled", &S::domain_quota),
                      field("backend_mode_enabled", &S::backend_mode),
                      field("turnstile_enabled", &S::turnstile_enabled),
                      field("turnstile_site_key", &S::turnstile_site_key),
                      field("tencent_captcha_enabled", &S::tencent_captcha_enabled),
                      field("tencent_captcha_app_id", &S::tencent_captcha_app_id),
                      field("aliyun_captcha_enabled", &S::aliyun_captcha_enabled),
                      field("aliyun_captcha_scene_id", &S::aliyun_captcha_scene_id),
                      field("aliyun_captcha_prefix", &S::aliyun_captcha_prefix),
                      field("login_agreement_enabled", &S::agreement_enabled),
                      field("login_agreement_documents", &S::agreement_documents),
                      field("contact_info", &S::contact_info)};
  }
};

// The answer of a promotion or invitation code check.
struct CodeCheck {
  bool valid = false;
  double bonus = 0;    // US dollars granted by a promotion
  std::string reason;  // the site's reason when the code is not valid

  static constexpr auto fields() {
    return std::tuple{field("valid", &CodeCheck::valid), field("bonus_amount", &CodeCheck::bonus),
                      field("error_code", &CodeCheck::reason)};
  }
};

// What registration sends.
struct Signup {
  std::string email;
  std::string password;
  std::string verify_code;
  std::string promo_code;
  std::string invitation_code;
};

// A registration that created the account but did not end in a normal sign-in. Its
// text is the cause's, and the cause stays reachable.
class Registered : public core::ErrorNode {
 public:
  Registered(bool signedIn, Error cause) : signed_in(signedIn), err(std::move(cause)) {}
  std::string message() const override { return err.message(); }
  const Error* cause() const override { return err ? &err : nullptr; }

  bool signed_in = false;  // a session exists anyway (not remembered)
  Error err;
};

// True when the site refused because it wants a human check first.
bool CaptchaRequired(const Error& e);

}  // namespace vel::platform
