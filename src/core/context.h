#pragma once
// Context: cancellation, a deadline and a cause, passed to every blocking call.
// A context is an immutable node with an optional parent: cancelling a parent
// cancels its children; a child's deadline is never later than its parent's.
//
// Every cancellable wait goes through Context::wait(), which wakes on the
// predicate, on cancellation and on the deadline. Deadlines are checked when
// asked (err(), wait()), so no timer thread is needed; code that must be pushed
// at a deadline (a child process, a transfer) polls err() or waits with wait().

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/error.h"

namespace vel::core {

using Clock = std::chrono::steady_clock;

// The errors a context ends with ("context canceled", "context deadline exceeded").
// Functions rather than globals so that no other global's initialiser can read them
// before they exist (an empty Error would read as success).
const Error& canceled();
const Error& deadlineExceeded();

class Context;
// Cancels its context with canceled() (or the given cause); idempotent, thread-safe.
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root context: never cancelled, no deadline. A default-made context is one.
  Context();
  static Context background() { return Context(); }

  // The error the context ended with, or empty while it lives.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (nullopt without one; zero or less when passed).
  std::optional<Clock::duration> remaining() const;

  // Stop token requested when the context is cancelled (not at the deadline:
  // deadlines are seen by err() and wait()).
  std::stop_token stopToken() const;

  // Waits on `cv` (with `lock` held) until `pred` holds, the context is cancelled or
  // its deadline passes. Returns empty when `pred` holds, else the context's error.
  template <class Pred>
  Error wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Pred pred) const {
    auto token = stopToken();
    for (;;) {
      if (pred()) return {};
      if (Error e = err()) return e;
      if (auto d = deadline()) {
        cv.wait_until(lock, token, *d, pred);
      } else {
        cv.wait(lock, token, pred);
      }
    }
  }

  // Sleeps for `d` or until the context ends; returns the context's error if it ended.
  Error sleep(Clock::duration d) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;

  friend std::pair<Context, CancelFunc> withCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> withDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  friend std::pair<Context, std::function<void(Error)>> withCancelCause(const Context& parent);
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
// Like withCancel, but the cancel function takes the error the context ends with.
std::pair<Context, std::function<void(Error)>> withCancelCause(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);

}  // namespace vel::core

namespace vel {
using core::CancelFunc;
using core::Context;
using core::withCancel;
using core::withDeadline;
using core::withTimeout;
}  // namespace vel
