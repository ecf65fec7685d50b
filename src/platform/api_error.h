#pragma once
// The error of every failed site call.

#include <string>

#include "core/error.h"

namespace vel::platform {

class APIError : public core::ErrorNode {
 public:
  APIError(int status, std::string reason, std::string text, bool uncertain, bool notSent,
           Error cause)
      : status_(status),
        reason_(std::move(reason)),
        text_(std::move(text)),
        uncertain_(uncertain),
        not_sent_(notSent),
        cause_(std::move(cause)) {}

  std::string message() const override { return text_; }
  const Error* cause() const override { return cause_ ? &cause_ : nullptr; }

  // HTTP status of the answer; 0 when no answer came.
  int status() const { return status_; }
  // The site's machine reason, e.g. RATE_LIMITED; may be empty.
  const std::string& reason() const { return reason_; }
  // The request may have taken effect on the site.
  bool uncertain() const { return uncertain_; }
  // The request never left this computer.
  bool notSent() const { return not_sent_; }

 private:
  int status_ = 0;
  std::string reason_;
  std::string text_;  // user-facing; also the error text
  bool uncertain_ = false;
  bool not_sent_ = false;
  // What the transport said when no answer came. Kept so that a cancelled or timed-out
  // call is still recognised as one; its text never becomes the message.
  Error cause_;
};

inline Error apiError(int status, std::string reason, std::string message, bool uncertain,
                      bool notSent = false, Error cause = {}) {
  return Error::make<APIError>(status, std::move(reason), std::move(message), uncertain, notSent,
                               std::move(cause));
}

}  // namespace vel::platform
