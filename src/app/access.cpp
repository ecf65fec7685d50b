/*
 * Waits test their condition under the mutex through the caller's context; releases change the
 * state under the mutex and then wake every waiter, since waiters on one condition variable may
 * want different things.
 */
#include "app/access.h"

namespace vel::app {

Error Gate::take(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (Error e = ctx.wait(lock, cv_, [&] { return free_; })) return e;
  free_ = false;
  return {};
}

void Gate::put() {
  {
    std::lock_guard lock(mu_);
    free_ = true;
  }
  cv_.notify_all();
}

Error AccountLock::lockShared(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (Error e = ctx.wait(lock, cv_, [&] { return !writer_ && writers_waiting_ == 0; })) return e;
  ++readers_;
  return {};
}

void AccountLock::unlockShared() {
  {
    std::lock_guard lock(mu_);
    --readers_;
  }
  cv_.notify_all();
}

Error AccountLock::lock(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Counted before the wait, so new readers hold back while this writer waits for the present ones
  // to leave.
  ++writers_waiting_;
  Error e = ctx.wait(lock, cv_, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  if (e) {
    // Readers held back for this writer may go on.
    lock.unlock();
    cv_.notify_all();
    return e;
  }
  writer_ = true;
  return {};
}

void AccountLock::unlock() {
  {
    std::lock_guard lock(mu_);
    writer_ = false;
  }
  cv_.notify_all();
}

}  // namespace vel::app
