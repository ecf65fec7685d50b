/*
 * Builds a tree of nodes in which cancelling a parent cancels its children. Each child registers a
 * stop callback on its parent's stop source; cancelling a node records the cause and then requests
 * the stop, which wakes waiters and runs the children's callbacks. Deadlines trigger nothing by
 * themselves: they are copied down when a child is made and compared with the clock when a caller
 * asks.
 */
#include "core/context.h"

#include <thread>

namespace vel::core {

const Error& canceled() {
  static const Error e = err("context canceled");
  return e;
}

const Error& deadlineExceeded() {
  static const Error e = err("context deadline exceeded");
  return e;
}

struct Context::Node {
  std::optional<Clock::time_point> deadline;
  std::stop_source source;
  mutable std::mutex mu;
  Error error;  // guarded by mu; set once

  // Declared last so it is destroyed first: the parent's callback reaches into
  // this node, and the stop_callback destructor waits for a running callback.
  std::optional<std::stop_callback<std::function<void()>>> link;

  // The first cause wins and later calls do nothing. The error is stored before the stop is
  // requested, so whoever the stop wakes already finds it. The lock is dropped first because
  // request_stop runs the children's callbacks on this thread, and those lock this mutex to read
  // the cause.
  void cancel(Error cause) {
    {
      std::lock_guard lock(mu);
      if (error) return;
      error = std::move(cause);
    }
    source.request_stop();
  }
};

namespace {

std::shared_ptr<Context::Node> rootNode() {
  static const auto root = std::make_shared<Context::Node>();
  return root;
}

}  // namespace

Context::Context() : node_(rootNode()) {}

Error Context::err() const {
  {
    std::lock_guard lock(node_->mu);
    if (node_->error) return node_->error;
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) return deadlineExceeded();
  return {};
}

std::optional<Clock::time_point> Context::deadline() const {
  return node_->deadline;
}

std::optional<Clock::duration> Context::remaining() const {
  if (!node_->deadline) return std::nullopt;
  return *node_->deadline - Clock::now();
}

std::stop_token Context::stopToken() const {
  return node_->source.get_token();
}

Error Context::sleep(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = Clock::now() + d;
  auto token = stopToken();
  for (;;) {
    if (Error e = err()) return e;
    auto now = Clock::now();
    if (now >= until) return {};
    auto wake = until;
    if (node_->deadline && *node_->deadline < wake) wake = *node_->deadline;
    // The predicate never holds, so the wait ends by time or by stop and the next pass decides
    // which. With 10 s to sleep and 3 s to the deadline, it wakes after 3 s and err() gives the
    // deadline error.
    cv.wait_until(lock, token, wake, [] { return false; });
  }
}

namespace {

std::shared_ptr<Context::Node> childOf(const std::shared_ptr<Context::Node>& parent,
                                       std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context::Node>();
  child->deadline = parent->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  Context::Node* raw = child.get();
  std::weak_ptr<Context::Node> weakParent = parent;
  // If the parent is already cancelled, emplace runs the callback at once and the child starts out
  // cancelled with the parent's cause. The child is captured as a raw pointer because a shared one
  // would make the node own itself through its link.
  child->link.emplace(parent->source.get_token(), std::function<void()>([raw, weakParent] {
                        Error cause = canceled();
                        if (auto p = weakParent.lock()) {
                          std::lock_guard lock(p->mu);
                          if (p->error) cause = p->error;
                        }
                        raw->cancel(cause);
                      }));
  return child;
}

}  // namespace

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto node = childOf(parent.node_, std::nullopt);
  // Held weakly, so a stored cancel function does not keep the node alive; once the last context
  // on it is gone, calling it does nothing.
  std::weak_ptr<Context::Node> weak = node;
  return {Context(node), [weak] {
            if (auto n = weak.lock()) n->cancel(canceled());
          }};
}

std::pair<Context, std::function<void(Error)>> withCancelCause(const Context& parent) {
  auto node = childOf(parent.node_, std::nullopt);
  std::weak_ptr<Context::Node> weak = node;
  return {Context(node), [weak](Error cause) {
            // An empty cause would read as no error and leave err() empty after the stop, so
            // canceled() takes its place.
            if (auto n = weak.lock()) n->cancel(cause ? cause : canceled());
          }};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline) {
  auto node = childOf(parent.node_, deadline);
  std::weak_ptr<Context::Node> weak = node;
  return {Context(node), [weak] {
            if (auto n = weak.lock()) n->cancel(canceled());
          }};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

}  // namespace vel::core
