#pragma once
// The error of every failed site call.

#include <string>

#include "core/error.h"

namespace vel::platform {

class APIError : public core::ErrorNode {
 public:
  int Status = 0;          // HTTP status of the answer; 0 when no answer came
  std::string Reason;      // the site's machine reason, e.g. RATE_LIMITED; may be empty
  std::string Message;     // user-facing; also the error text
  bool Uncertain = false;  // the request may have taken effect on the site
  bool NotSent = false;    // the request never left this computer
  // What the transport said when no answer came. Kept so that a cancelled or timed-out
  // call is still recognised as one; its text never becomes the message.
  Error Cause;

  std::string message() const override { return Message; }
  const Error* cause() const override { return Cause ? &Cause : nullptr; }
};

inline Error apiError(int status, std::string reason, std::string message, bool uncertain,
                      bool notSent = false, Error cause = {}) {
  auto e = std::make_shared<APIError>();
  e->Status = status;
  e->Reason = std::move(reason);
  e->Message = std::move(message);
  e->Uncertain = uncertain;
  e->NotSent = notSent;
  e->Cause = std::move(cause);
  return Error(std::move(e));
}

}  // namespace vel::platform
