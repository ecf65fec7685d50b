#pragma once
// Fault: a user-facing failure with a stable lower-case code. The bridge sends it
// as the answer's `error`; the page localises by code.

#include <array>
#include <string>

#include "core/error.h"
#include "core/record.h"

namespace vel::app {

// Every code a fault can carry; the JSON name is the enumerator's spelling.
enum class FaultCode {
  // the bridge and the service core
  invalid_request,
  operation_failed,
  login_required,
  interrupted,
  closed,
  unavailable,
  // signing in, signing up and recovery
  website_required,
  too_frequent,
  registered_signed_out,
  register_uncertain,
  invalid_link,
  reset_uncertain,
  reset_signed_out,
  // the session with the site and how a site call went
  two_factor_required,
  sign_in_incomplete,
  session_not_saved,
  session_not_cleared,
  logout_not_cleared,
  logout_unconfirmed,
  site_unreachable,
  site_no_answer,
  site_failed,
  site_refused,
  // the site's own reasons
  invalid_credentials,
  user_not_active,
  email_exists,
  email_reserved,
  email_suffix_not_allowed,
  email_alias_not_allowed,
  email_domain_registration_limit,
  registration_disabled,
  email_verify_required,
  verify_code_required,
  invalid_verify_code,
  verify_code_too_frequent,
  verify_code_max_attempts,
  email_not_configured,
  invalid_reset_token,
  password_required,
  invitation_code_required,
  invitation_code_invalid,
  promo_code_not_found,
  promo_code_expired,
  promo_code_disabled,
  promo_code_max_used,
  promo_code_already_used,
  promo_code_invalid,
  service_unavailable,
  // payments and external pages
  payment_unavailable,
  payment_not_pending,
  invalid_payment_link,
  journal_unavailable,
  // keys and connecting groups to tools
  group_unavailable,
  key_unavailable,
  key_missing,
  ambiguous_key,
  key_creation_uncertain,
  no_models_chosen,
  engine_unverified,
  not_image_channel,
  client_missing,
  client_not_ready,
  open_failed,
  // subscription first and the coding tools' models
  tool_missing,
  no_pairing,
  no_subscription,
  magpie_outdated,
  // drawing through Magpie Image
  not_drawable,
  no_image_model,
  not_drawing,
  sketch_failed,
  // wallet and redemption
  request_conflict,
  payment_uncertain,
  payment_journal_failed,
  order_unverified,
  redeem_uncertain,
  redeem_code_used,
  redeem_code_not_found,
  redeem_code_invalid,
  redeem_code_locked,
  redeem_code_unsupported_type,
  // one-click installs
  not_cancellable,
  // the program's own update
  update_not_ready,
  update_failed,
  update_page_failed,
  // what a site call came to, and the account's lists as this program checks them
  site_redirected,
  keys_too_many,
  keys_changed,
  models_unreachable,
  models_refused,
  models_empty,
  // Magpie itself
  magpie_not_installed,
  magpie_not_running,
  magpie_settings_unreadable,
  magpie_settings_not_written,
  magpie_backup_failed,
  magpie_command_failed,
  magpie_timed_out,
  // a test picture with no usable picture, and an image model the group does not have
  sketch_no_picture,
  unknown_image_model,
  // this build cannot update itself
  update_unsupported,
};

constexpr auto enumNames(FaultCode) {
  using enum FaultCode;
  return std::array{
      EnumName{invalid_request, "invalid_request"},
      EnumName{operation_failed, "operation_failed"},
      EnumName{login_required, "login_required"},
      EnumName{interrupted, "interrupted"},
      EnumName{closed, "closed"},
      EnumName{unavailable, "unavailable"},
      EnumName{website_required, "website_required"},
      EnumName{too_frequent, "too_frequent"},
      EnumName{registered_signed_out, "registered_signed_out"},
      EnumName{register_uncertain, "register_uncertain"},
      EnumName{invalid_link, "invalid_link"},
      EnumName{reset_uncertain, "reset_uncertain"},
      EnumName{reset_signed_out, "reset_signed_out"},
      EnumName{two_factor_required, "two_factor_required"},
      EnumName{sign_in_incomplete, "sign_in_incomplete"},
      EnumName{session_not_saved, "session_not_saved"},
      EnumName{session_not_cleared, "session_not_cleared"},
      EnumName{logout_not_cleared, "logout_not_cleared"},
      EnumName{logout_unconfirmed, "logout_unconfirmed"},
      EnumName{site_unreachable, "site_unreachable"},
      EnumName{site_no_answer, "site_no_answer"},
      EnumName{site_failed, "site_failed"},
      EnumName{site_refused, "site_refused"},
      EnumName{invalid_credentials, "invalid_credentials"},
      EnumName{user_not_active, "user_not_active"},
      EnumName{email_exists, "email_exists"},
      EnumName{email_reserved, "email_reserved"},
      EnumName{email_suffix_not_allowed, "email_suffix_not_allowed"},
      EnumName{email_alias_not_allowed, "email_alias_not_allowed"},
      EnumName{email_domain_registration_limit, "email_domain_registration_limit"},
      EnumName{registration_disabled, "registration_disabled"},
      EnumName{email_verify_required, "email_verify_required"},
      EnumName{verify_code_required, "verify_code_required"},
      EnumName{invalid_verify_code, "invalid_verify_code"},
      EnumName{verify_code_too_frequent, "verify_code_too_frequent"},
      EnumName{verify_code_max_attempts, "verify_code_max_attempts"},
      EnumName{email_not_configured, "email_not_configured"},
      EnumName{invalid_reset_token, "invalid_reset_token"},
      EnumName{password_required, "password_required"},
      EnumName{invitation_code_required, "invitation_code_required"},
      EnumName{invitation_code_invalid, "invitation_code_invalid"},
      EnumName{promo_code_not_found, "promo_code_not_found"},
      EnumName{promo_code_expired, "promo_code_expired"},
      EnumName{promo_code_disabled, "promo_code_disabled"},
      EnumName{promo_code_max_used, "promo_code_max_used"},
      EnumName{promo_code_already_used, "promo_code_already_used"},
      EnumName{promo_code_invalid, "promo_code_invalid"},
      EnumName{service_unavailable, "service_unavailable"},
      EnumName{payment_unavailable, "payment_unavailable"},
      EnumName{payment_not_pending, "payment_not_pending"},
      EnumName{invalid_payment_link, "invalid_payment_link"},
      EnumName{journal_unavailable, "journal_unavailable"},
      EnumName{group_unavailable, "group_unavailable"},
      EnumName{key_unavailable, "key_unavailable"},
      EnumName{key_missing, "key_missing"},
      EnumName{ambiguous_key, "ambiguous_key"},
      EnumName{key_creation_uncertain, "key_creation_uncertain"},
      EnumName{no_models_chosen, "no_models_chosen"},
      EnumName{engine_unverified, "engine_unverified"},
      EnumName{not_image_channel, "not_image_channel"},
      EnumName{client_missing, "client_missing"},
      EnumName{client_not_ready, "client_not_ready"},
      EnumName{open_failed, "open_failed"},
      EnumName{tool_missing, "tool_missing"},
      EnumName{no_pairing, "no_pairing"},
      EnumName{no_subscription, "no_subscription"},
      EnumName{magpie_outdated, "magpie_outdated"},
      EnumName{not_drawable, "not_drawable"},
      EnumName{no_image_model, "no_image_model"},
      EnumName{not_drawing, "not_drawing"},
      EnumName{sketch_failed, "sketch_failed"},
      EnumName{request_conflict, "request_conflict"},
      EnumName{payment_uncertain, "payment_uncertain"},
      EnumName{payment_journal_failed, "payment_journal_failed"},
      EnumName{order_unverified, "order_unverified"},
      EnumName{redeem_uncertain, "redeem_uncertain"},
      EnumName{redeem_code_used, "redeem_code_used"},
      EnumName{redeem_code_not_found, "redeem_code_not_found"},
      EnumName{redeem_code_invalid, "redeem_code_invalid"},
      EnumName{redeem_code_locked, "redeem_code_locked"},
      EnumName{redeem_code_unsupported_type, "redeem_code_unsupported_type"},
      EnumName{not_cancellable, "not_cancellable"},
      EnumName{update_not_ready, "update_not_ready"},
      EnumName{update_failed, "update_failed"},
      EnumName{update_page_failed, "update_page_failed"},
      EnumName{site_redirected, "site_redirected"},
      EnumName{keys_too_many, "keys_too_many"},
      EnumName{keys_changed, "keys_changed"},
      EnumName{models_unreachable, "models_unreachable"},
      EnumName{models_refused, "models_refused"},
      EnumName{models_empty, "models_empty"},
      EnumName{magpie_not_installed, "magpie_not_installed"},
      EnumName{magpie_not_running, "magpie_not_running"},
      EnumName{magpie_settings_unreadable, "magpie_settings_unreadable"},
      EnumName{magpie_settings_not_written, "magpie_settings_not_written"},
      EnumName{magpie_backup_failed, "magpie_backup_failed"},
      EnumName{magpie_command_failed, "magpie_command_failed"},
      EnumName{magpie_timed_out, "magpie_timed_out"},
      EnumName{sketch_no_picture, "sketch_no_picture"},
      EnumName{unknown_image_model, "unknown_image_model"},
      EnumName{update_unsupported, "update_unsupported"},
  };
}

// `detail` is what another program said in its own words (the site's explanation of a
// refusal, Magpie's last output line): the page may quote it as it stands, where the
// message is this program's and is said by code.
class Fault : public core::ErrorNode {
 public:
  Fault(FaultCode code, std::string text, Error cause = {}, std::string detail = {})
      : code_(code), text_(std::move(text)), detail_(std::move(detail)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  const Error* cause() const override { return cause_ ? &cause_ : nullptr; }
  FaultCode code() const { return code_; }
  const std::string& detail() const { return detail_; }

 private:
  FaultCode code_;
  std::string text_;
  std::string detail_;
  Error cause_;
};

// The JSON form of a fault: {code, message, detail (left out when empty)}.
struct FaultRecord {
  FaultCode code = FaultCode::operation_failed;
  std::string message;
  std::string detail;
  static constexpr auto fields() {
    return std::tuple{field("code", &FaultRecord::code), field("message", &FaultRecord::message),
                      field("detail", &FaultRecord::detail, omitEmpty)};
  }
};

inline Error fault(FaultCode code, std::string message, Error cause = {}, std::string detail = {}) {
  return Error::make<Fault>(code, std::move(message), std::move(cause), std::move(detail));
}

}  // namespace vel::app
