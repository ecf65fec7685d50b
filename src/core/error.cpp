#include "core/error.h"

#include <cerrno>
#include <cstring>

#include "core/context.h"

namespace vel::core {

bool Error::is(const Error& sentinel) const {
  if (!sentinel.node_) return !node_;
  for (const Error* e = this; e && e->node_; e = e->node_->cause()) {
    if (e->node_ == sentinel.node_) return true;
  }
  return false;
}

bool Error::cancelled() const {
  return is(Canceled) || is(DeadlineExceeded);
}

Error Error::cause() const {
  if (!node_) return {};
  const Error* c = node_->cause();
  return c ? *c : Error();
}

std::string SysError::message() const {
  std::string text = op_;
  if (!path_.empty()) text += " " + path_;
  text += ": ";
  text += std::strerror(code_);
  return text;
}

Error err(std::string text) {
  return Error::make<TextError>(std::move(text));
}

Error sysError(std::string op, std::string path, int code) {
  return Error::make<SysError>(std::move(op), std::move(path), code);
}

bool notExist(const Error& e) {
  auto* s = e.as<SysError>();
  return s && s->code() == ENOENT;
}

}  // namespace vel::core
