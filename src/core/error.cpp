/*
 * Builds error nodes and searches chains of them, following cause() from the outermost link
 * inwards until a link has none.
 */
#include "core/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/context.h"
#include "core/result.h"

namespace vel::core {

bool Error::is(const Error& sentinel) const {
  // The loop below never looks at an empty link, so an empty sentinel is settled here: it matches
  // success only.
  if (!sentinel.node_) return !node_;
  for (const Error* e = this; e && e->node_; e = e->node_->cause()) {
    // Nodes are compared by address, so two errors with the same text do not match.
    if (e->node_ == sentinel.node_) return true;
  }
  return false;
}

bool Error::cancelled() const {
  return is(canceled()) || is(deadlineExceeded());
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

namespace detail {

void mustFailed(const char* expr, const char* file, int line, const Error& e) {
  std::fprintf(stderr, "%s:%d: %s failed: %s\n", file, line, expr, e.message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

bool notExist(const Error& e) {
  // The first SysError in the chain decides; one further in is not consulted.
  auto* s = e.as<SysError>();
  return s && s->code() == ENOENT;
}

}  // namespace vel::core
