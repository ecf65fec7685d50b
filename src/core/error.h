#pragma once
// Errors are values. An empty Error means success; a non-empty one is a chain of
// nodes, each with its own text and an optional cause. Typed nodes (a fault with a
// code, a site answer, an errno) are found again anywhere in the chain with as<T>(),
// and sentinel values are recognised with is().

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vel::core {

class Error;

// One link of an error chain. Typed errors derive from it.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The whole text of this link, its causes' texts included where it quotes them.
  virtual std::string message() const = 0;
  // The next link, or nullptr.
  virtual const Error* cause() const { return nullptr; }
};

// [[nodiscard]]: an error is handled, returned, or dropped with a stated reason.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  template <class T, class... Args>
  static Error make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  // True when this is an error (Go's err != nil).
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text; empty for success.
  std::string message() const { return node_ ? node_->message() : std::string(); }

  // The first link of type T in the chain, or nullptr.
  template <class T>
  const T* as() const {
    for (const Error* e = this; e && e->node_; e = e->node_->cause()) {
      if (auto* t = dynamic_cast<const T*>(e->node_.get())) return t;
    }
    return nullptr;
  }

  // True when the chain holds the very node of `sentinel`.
  bool is(const Error& sentinel) const;

  // True when the chain ends in a cancellation or an expired deadline.
  bool cancelled() const;

  // The next link of the chain (empty when there is none).
  Error cause() const;

  const ErrorNode* node() const { return node_.get(); }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain text error, optionally wrapping a cause.
class TextError : public ErrorNode {
 public:
  explicit TextError(std::string text, Error cause = {})
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  const Error* cause() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

// An operating-system call that failed: "open /path: No such file or directory".
class SysError : public ErrorNode {
 public:
  SysError(std::string op, std::string path, int code)
      : op_(std::move(op)), path_(std::move(path)), code_(code) {}
  std::string message() const override;
  int code() const { return code_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_, path_;
  int code_;
};

// A plain error with a fixed text.
Error err(std::string text);
// An error for the errno value `code` of operation `op` on `path`.
Error sysError(std::string op, std::string path, int code);
// True when the chain holds an operating-system "does not exist" error.
bool notExist(const Error& e);

}  // namespace vel::core

namespace vel {
using core::err;
using core::Error;
}  // namespace vel
