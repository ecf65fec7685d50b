#pragma once
// The program's one kind of lock for anything that may be held across network or
// process I/O: its waiters give way to their context, so nobody waits on someone
// else's slow site call past their own deadline.
//
//   auto held = TRY(mu.acquire(ctx));        // exclusive
//   auto read = TRY(shared.acquireShared(ctx));
//
// A plain std::mutex is still right for a few member reads and writes; it must never
// be held across I/O. Neither lock is tied to a thread: what one thread acquires,
// another may release (a Held can be moved), as a channel holding one token would be.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/result.h"

namespace vel::core {

// Runs a release function once, when it goes out of scope or is reset; movable.
class [[nodiscard]] Held {
 public:
  Held() = default;
  // Only callables: an unconstrained template would also claim to be built from a
  // Result<Held>, which some compilers then chase in circles.
  template <class F>
  requires std::is_invocable_v<F&>
  explicit Held(F release) : release_(std::move(release)) {}
  Held(Held&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      reset();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { reset(); }

  // True while something is held.
  explicit operator bool() const { return static_cast<bool>(release_); }
  // Releases now; idempotent.
  void reset() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }
  // Several holds released in reverse order of taking, as one.
  static Held both(Held first, Held second);

 private:
  std::function<void()> release_;
};

// Exclusive lock, at most one holder.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock; gives up with the context's error when it ends first.
  Result<Held> acquire(const Context& ctx);
  // Takes the lock when it is free, without waiting.
  Result<Held> tryAcquire();

 private:
  void release();

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;  // guarded by mu_
};

// Shared (readers) and exclusive (a writer) holders. Waiting writers go first, so a
// stream of readers cannot starve a writer; a writer that gives up lets the readers
// it held back go on.
class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  Result<Held> acquire(const Context& ctx);
  Result<Held> acquireShared(const Context& ctx);

 private:
  void release();
  void releaseShared();

  std::mutex mu_;
  std::condition_variable_any cv_;
  int readers_ = 0;          // guarded by mu_
  bool writer_ = false;      // guarded by mu_
  int writers_waiting_ = 0;  // guarded by mu_
};

}  // namespace vel::core

namespace vel {
using core::Held;
}  // namespace vel
