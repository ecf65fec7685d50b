#pragma once
// The service's access discipline: an operation gate that admits one operation at
// a time, and the account read-write lock. Both waits give up when the caller's
// context ends. Lock order: gate, then account lock, then the site client's or the
// engine's own lock.

#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/context.h"

namespace vel::app {

// A channel holding at most one token.
class Gate {
 public:
  // Waits for the token; returns the context's error if it ends first.
  Error take(const Context& ctx);
  void put();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool free_ = true;  // guarded by mu_
};

// A read-write lock that prefers waiting writers, so a sign-in is not starved by a
// stream of readers.
class AccountLock {
 public:
  Error lockShared(const Context& ctx);
  void unlockShared();
  Error lock(const Context& ctx);
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int readers_ = 0;          // guarded by mu_
  bool writer_ = false;      // guarded by mu_
  int writers_waiting_ = 0;  // guarded by mu_
};

// Releases what an operation holds when it ends, on every path.
class Held {
 public:
  Held() = default;
  template <class F>
  explicit Held(F release) : release_(std::move(release)) {}
  Held(Held&& o) noexcept : release_(std::move(o.release_)) { o.release_ = nullptr; }
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      reset();
      release_ = std::move(o.release_);
      o.release_ = nullptr;
    }
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { reset(); }
  // Forgets the release without running it (another Held has taken it over).
  void dismiss() { release_ = nullptr; }
  void reset() {
    if (release_) {
      auto r = std::move(release_);
      release_ = nullptr;
      r();
    }
  }

 private:
  std::function<void()> release_;
};

}  // namespace vel::app
