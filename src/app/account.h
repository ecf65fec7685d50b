#pragma once
// Signing in and out, signing up and recovering a password: the records the sign-in
// page sends and receives, and the helpers that turn the site's answers into faults.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/fault.h"
#include "core/error.h"
#include "core/record.h"
#include "platform/tokens.h"

namespace vel::app {

enum class SessionAction { login, logout };
constexpr auto enumNames(SessionAction) {
  return std::array{EnumName{SessionAction::login, "login"},
                    EnumName{SessionAction::logout, "logout"}};
}

enum class SignupAction { code, check, register_ };
constexpr auto enumNames(SignupAction) {
  return std::array{EnumName{SignupAction::code, "code"}, EnumName{SignupAction::check, "check"},
                    EnumName{SignupAction::register_, "register"}};
}

// The codes a sign-up can carry besides the verification code.
enum class CodeKind { promo, invitation };
constexpr auto enumNames(CodeKind) {
  return std::array{EnumName{CodeKind::promo, "promo"},
                    EnumName{CodeKind::invitation, "invitation"}};
}

enum class RecoverAction { send, reset };
constexpr auto enumNames(RecoverAction) {
  return std::array{EnumName{RecoverAction::send, "send"}, EnumName{RecoverAction::reset, "reset"}};
}

// Where registering or resetting a password can be done.
enum class Availability { open, website, closed };
constexpr auto enumNames(Availability) {
  return std::array{EnumName{Availability::open, "open"},
                    EnumName{Availability::website, "website"},
                    EnumName{Availability::closed, "closed"}};
}

// Why the website is needed.
enum class WebsiteReason { captcha, agreement };
constexpr auto enumNames(WebsiteReason) {
  return std::array{EnumName{WebsiteReason::captcha, "captcha"},
                    EnumName{WebsiteReason::agreement, "agreement"}};
}

struct SessionRequest {
  std::optional<SessionAction> action;
  std::string email;
  std::string password;
  bool remember = false;
  static constexpr auto fields() {
    return std::tuple{
        field("action", &SessionRequest::action), field("email", &SessionRequest::email),
        field("password", &SessionRequest::password), field("remember", &SessionRequest::remember)};
  }
};

struct SessionView {
  bool signed_in = false;
  platform::User user;
  static constexpr auto fields() {
    return std::tuple{field("signed_in", &SessionView::signed_in),
                      field("user", &SessionView::user)};
  }
};

struct SignupRequest {
  std::optional<SignupAction> action;
  std::string email;
  std::string password;
  std::string verify_code;
  std::string promo_code;
  std::string invitation_code;
  std::optional<CodeKind> kind;  // for check
  std::string code;              // the code to check
  bool remember = false;
  static constexpr auto fields() {
    using R = SignupRequest;
    return std::tuple{field("action", &R::action),
                      field("email", &R::email),
                      field("password", &R::password),
                      field("verify_code", &R::verify_code),
                      field("promo_code", &R::promo_code),
                      field("invitation_code", &R::invitation_code),
                      field("kind", &R::kind),
                      field("code", &R::code),
                      field("remember", &R::remember)};
  }
};

struct SignupView {
  bool signed_in = false;
  platform::User user;
  int64_t countdown = 0;
  bool valid = false;
  std::string message;
  // Beside `message`, for the window to say it in its own language: why a checked
  // code is not valid (a lower-case reason code), the promotion's bonus in dollars,
  // and what a finished sign-up has to tell (registered_not_saved).
  std::optional<FaultCode> reason;
  double bonus = 0;
  std::string notice;
  static constexpr auto fields() {
    using V = SignupView;
    return std::tuple{field("signed_in", &V::signed_in),
                      field("user", &V::user),
                      field("countdown", &V::countdown, omitEmpty),
                      field("valid", &V::valid, omitEmpty),
                      field("message", &V::message, omitEmpty),
                      field("reason", &V::reason, omitEmpty),
                      field("bonus", &V::bonus, omitEmpty),
                      field("notice", &V::notice, omitEmpty)};
  }
};

struct RecoverRequest {
  std::optional<RecoverAction> action;
  std::string email;
  std::string link;
  std::string password;
  bool remember = false;
  static constexpr auto fields() {
    using R = RecoverRequest;
    return std::tuple{field("action", &R::action), field("email", &R::email),
                      field("link", &R::link), field("password", &R::password),
                      field("remember", &R::remember)};
  }
};

struct RecoverView {
  bool signed_in = false;
  platform::User user;
  bool sent = false;
  std::string email;
  static constexpr auto fields() {
    using V = RecoverView;
    return std::tuple{field("signed_in", &V::signed_in), field("user", &V::user),
                      field("sent", &V::sent, omitEmpty), field("email", &V::email, omitEmpty)};
  }
};

// What the site allows.
struct AuthOptions {
  Availability register_ = Availability::open;
  Availability reset = Availability::open;
  std::optional<WebsiteReason> website;
  bool email_verify = false;
  bool promo_code = false;
  bool invitation_code = false;
  std::vector<std::string> suffixes;
  std::string contact;
  static constexpr auto fields() {
    using A = AuthOptions;
    return std::tuple{
        field("register", &A::register_),         field("reset", &A::reset),
        field("website", &A::website, omitEmpty), field("email_verify", &A::email_verify),
        field("promo_code", &A::promo_code),      field("invitation_code", &A::invitation_code),
        field("suffixes", &A::suffixes),          field("contact", &A::contact, omitEmpty)};
  }
};

// The site's reasons, session troubles, failed exchanges and the account's lists this
// program refuses (its keys, its identity, a group's models) as faults with a code
// the window translates (their messages unchanged); a refused token (HTTP 401) and
// errors that are not the site's pass unchanged.
Error siteFault(const Error& e);
// An error's text without one trailing "。", to quote inside a longer sentence.
std::string why(const Error& e);
// Whether trimmed text looks like an e-mail address: something@something.something.
bool emailShape(std::string_view email);
// The e-mail and token of a pasted reset link (also when a mail tracker wrapped it).
struct ResetLink {
  std::string email;
  std::string token;
};
std::optional<ResetLink> resetLink(std::string_view pasted);

}  // namespace vel::app
