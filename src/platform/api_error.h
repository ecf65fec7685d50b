#pragma once
// The error of every failed site call.

#include <string>

#include "core/error.h"
#include "core/http.h"

namespace vel::platform {

// A failed site call says what became of the request in the HTTP client's words
// (core::Delivery), read from the caller's side:
//   not_sent  it never left this computer (or was refused here before it could):
//             sending it again is safe;
//   sent      it reached the site but nothing confirms what it did there (no answer,
//             a cut or unreadable one, a server failure, data that does not read): it
//             may have taken effect and is never repeated on its own;
//   answered  the site answered and the answer says what happened (a refusal, too many
//             requests, a redirect): nothing was done.
class APIError : public core::ErrorNode {
 public:
  APIError(int status, std::string reason, std::string text, core::Delivery delivery, Error cause)
      : status_(status),
        reason_(std::move(reason)),
        text_(std::move(text)),
        delivery_(delivery),
        cause_(std::move(cause)) {}

  std::string message() const override { return text_; }
  const Error* cause() const override { return cause_ ? &cause_ : nullptr; }

  // HTTP status of the answer; 0 when no answer came.
  int status() const { return status_; }
  // The site's machine reason, e.g. RATE_LIMITED; may be empty.
  const std::string& reason() const { return reason_; }
  core::Delivery delivery() const { return delivery_; }
  // The request may have taken effect on the site.
  bool uncertain() const { return delivery_ == core::Delivery::sent; }
  // The request never left this computer.
  bool notSent() const { return delivery_ == core::Delivery::not_sent; }

 private:
  int status_ = 0;
  std::string reason_;
  std::string text_;  // user-facing; also the error text
  core::Delivery delivery_;
  // What the transport said when no answer came. Kept so that a cancelled or timed-out
  // call is still recognised as one; its text never becomes the message.
  Error cause_;
};

inline Error apiError(int status, std::string reason, std::string message, core::Delivery delivery,
                      Error cause = {}) {
  return Error::make<APIError>(status, std::move(reason), std::move(message), delivery,
                               std::move(cause));
}

// Why a sign-in or sign-out that the site answered still failed here. Closed set, so
// the window can say each in its own language.
enum class SessionTrouble {
  two_factor,          // the account wants a second step this version cannot do
  no_credentials,      // the site's sign-in answer had no usable tokens
  not_saved,           // the keyring would not keep the remembered session
  not_cleared,         // the keyring would not let go of an older session
  logout_not_cleared,  // signed out here, the keyring still holds the session
  logout_unconfirmed,  // signed out here, the site never confirmed it
};

// A session failure: its text is the wrapped error's, which stays reachable.
class SessionError : public core::ErrorNode {
 public:
  SessionError(SessionTrouble trouble, Error text) : trouble_(trouble), err_(std::move(text)) {}
  std::string message() const override { return err_.message(); }
  const Error* cause() const override { return &err_; }
  SessionTrouble trouble() const { return trouble_; }

 private:
  SessionTrouble trouble_;
  Error err_;
};

inline Error sessionError(SessionTrouble trouble, Error text) {
  return Error::make<SessionError>(trouble, std::move(text));
}

}  // namespace vel::platform
