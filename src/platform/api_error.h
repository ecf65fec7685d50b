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
  APIError(int status, std::string reason, std::string text, core::Delivery delivery, Error cause,
           std::string words = {})
      : status_(status),
        reason_(std::move(reason)),
        text_(std::move(text)),
        words_(std::move(words)),
        delivery_(delivery),
        cause_(std::move(cause)) {}

  std::string message() const override { return text_; }
  const Error* cause() const override { return cause_ ? &cause_ : nullptr; }

  // HTTP status of the answer; 0 when no answer came.
  int status() const { return status_; }
  // The site's machine reason, e.g. RATE_LIMITED; may be empty.
  const std::string& reason() const { return reason_; }
  // The site's own explanation of a refusal, as it sent it (secrets masked); empty when
  // it gave none and the text is this program's.
  const std::string& words() const { return words_; }
  core::Delivery delivery() const { return delivery_; }
  // The request may have taken effect on the site.
  bool uncertain() const { return delivery_ == core::Delivery::sent; }
  // The request never left this computer.
  bool notSent() const { return delivery_ == core::Delivery::not_sent; }

 private:
  int status_ = 0;
  std::string reason_;
  std::string text_;  // user-facing; also the error text
  std::string words_;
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

// A refusal the site explained in `words`; without words the text is `fallback`.
inline Error siteRefusal(int status, std::string reason, std::string words, std::string fallback,
                         core::Delivery delivery) {
  std::string text = words.empty() ? std::move(fallback) : words;
  return Error::make<APIError>(status, std::move(reason), std::move(text), delivery, Error{},
                               std::move(words));
}

// What this client's own checks found wrong with the account's keys, its identity or a
// group's model list after the exchange itself went through. Closed set, so the window
// can say each in its own language.
enum class ReadTrouble {
  too_many_keys,       // more key pages than this version reads
  keys_changed,        // the key list changed while its pages were read
  incomplete,          // an answer that lacks what it must hold or holds what it must not
  models_unreachable,  // the group's model list could not be fetched
  models_refused,      // the relay refused to list the group's models
  models_empty,        // the relay listed no model for the group
};

// A read that failed one of those checks: its text is the user-facing message.
class ReadError : public core::ErrorNode {
 public:
  ReadError(ReadTrouble trouble, std::string text, Error cause = {})
      : trouble_(trouble), text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  const Error* cause() const override { return cause_ ? &cause_ : nullptr; }
  ReadTrouble trouble() const { return trouble_; }

 private:
  ReadTrouble trouble_;
  std::string text_;
  Error cause_;
};

inline Error readError(ReadTrouble trouble, std::string text, Error cause = {}) {
  return Error::make<ReadError>(trouble, std::move(text), std::move(cause));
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
