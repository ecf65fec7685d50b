#pragma once
// Fault: a user-facing failure with a stable lower-case code. The bridge sends it
// as the answer's `error`; the page localises by code.

#include <string>

#include "core/error.h"
#include "core/record.h"

namespace vel::app {

class Fault : public core::ErrorNode {
 public:
  Fault(std::string code, std::string message, Error cause = {})
      : Code(std::move(code)), Message(std::move(message)), cause_(std::move(cause)) {}
  std::string message() const override { return Message; }
  const Error* cause() const override { return cause_ ? &cause_ : nullptr; }

  std::string Code;
  std::string Message;

 private:
  Error cause_;
};

// The JSON form of a fault: {code, message}.
struct FaultRecord {
  std::string code;
  std::string message;
  static constexpr auto fields() {
    return std::tuple{field("code", &FaultRecord::code), field("message", &FaultRecord::message)};
  }
};

inline Error fault(std::string code, std::string message, Error cause = {}) {
  return Error::make<Fault>(std::move(code), std::move(message), std::move(cause));
}

}  // namespace vel::app
