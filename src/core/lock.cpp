#include "core/lock.h"

namespace vel::core {

Held Held::both(Held first, Held second) {
  auto a = std::make_shared<Held>(std::move(first));
  auto b = std::make_shared<Held>(std::move(second));
  return Held([a, b] {
    b->reset();
    a->reset();
  });
}

// ---- Mutex -----------------------------------------------------------------------

Result<Held> Mutex::acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (Error e = ctx.wait(lock, cv_, [&] { return !held_; })) return fail(e);
  held_ = true;
  return Held([this] { release(); });
}

Result<Held> Mutex::tryAcquire() {
  std::lock_guard lock(mu_);
  if (held_) return fail(err("lock is held"));
  held_ = true;
  return Held([this] { release(); });
}

void Mutex::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // Every waiter, not one: a woken waiter whose context has ended leaves without
  // taking the lock and must not swallow the wake-up.
  cv_.notify_all();
}

// ---- SharedMutex -----------------------------------------------------------------

Result<Held> SharedMutex::acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  ++writers_waiting_;
  Error e = ctx.wait(lock, cv_, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  if (e) {
    lock.unlock();
    cv_.notify_all();  // readers held back for this writer may go on
    return fail(e);
  }
  writer_ = true;
  return Held([this] { release(); });
}

Result<Held> SharedMutex::acquireShared(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (Error e = ctx.wait(lock, cv_, [&] { return !writer_ && writers_waiting_ == 0; })) {
    return fail(e);
  }
  ++readers_;
  return Held([this] { releaseShared(); });
}

void SharedMutex::release() {
  {
    std::lock_guard lock(mu_);
    writer_ = false;
  }
  cv_.notify_all();
}

void SharedMutex::releaseShared() {
  {
    std::lock_guard lock(mu_);
    --readers_;
  }
  cv_.notify_all();
}

}  // namespace vel::core
