#pragma once
// Fault: a user-facing failure with a stable lower-case code. The bridge sends it
// as the answer's `error`; the page localises by code.

#include <string>

#include "core/error.h"
#include "core/record.h"

namespace vel::app {

class Fault : public core::ErrorNode {
 public:
  Fault(std::string code, std::string text, Error cause = {})
      : code_(std::move(code)), text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  const Error* cause() const override { return cause_ ? &cause_ : nullptr; }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
  std::string text_;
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
