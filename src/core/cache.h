#pragma once
// FreshCache: one value read from somewhere slow (the site, the gateway, the disk),
// kept for a while and read again when it has aged, was marked stale or belongs to
// someone else (another user).
//
// One filler at a time: callers arriving while a read runs wait for it and share what
// it kept, or give up when their own context ends. The internal mutex is never held
// across the read. A read that ends with its caller's context ended (the page went
// away, the deadline passed) is handed to that caller but never kept: it may be cut
// short, and the next caller must not be served half an answer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/result.h"

namespace vel::core {

template <class V, class K = int64_t>
class FreshCache {
 public:
  using Now = std::function<Clock::time_point()>;
  // Reads the value; reports failures inside V (a Result, an error member) as it likes.
  using Fill = std::function<V(const Context&)>;
  // Whether a value just read may be kept; without it everything is kept.
  using Keep = std::function<bool(const V&)>;

  explicit FreshCache(Clock::duration fresh, Now now = Clock::now)
      : fresh_(fresh), now_(std::move(now)) {}
  FreshCache(const FreshCache&) = delete;
  FreshCache& operator=(const FreshCache&) = delete;

  // The value for `key`: the kept one while it is fresh, else a new read by `fill`.
  // Fails only when the caller's context ends while it waits for another caller's read.
  Result<std::shared_ptr<const V>> get(const Context& ctx, const K& key, const Fill& fill,
                                       const Keep& keep = {}) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto v = freshLocked(key)) return v;
      if (!filling_) break;
      if (Error e = ctx.wait(lock, cv_, [&] { return !filling_ || freshLocked(key); })) {
        return fail(e);
      }
    }
    filling_ = true;
    const uint64_t generation = generation_;
    const Clock::time_point started = now_();
    lock.unlock();

    // The flag must drop on every way out of the read, or every later caller waits.
    struct Done {
      FreshCache& cache;
      ~Done() {
        {
          std::lock_guard l(cache.mu_);
          cache.filling_ = false;
        }
        cache.cv_.notify_all();
      }
    };
    std::shared_ptr<const V> value;
    {
      Done done{*this};
      value = std::make_shared<const V>(fill(ctx));
      if (!ctx.done() && (!keep || keep(*value))) {
        std::lock_guard l(mu_);
        // Marked stale while the read ran: it may predate the change, so it is kept
        // for callers that only peek, and read again by the next get.
        slot_ = Slot{key, started, value, generation != generation_};
      }
    }
    return value;
  }

  // What is kept for `key`, fresh or not, without reading; nullptr when nothing is.
  std::shared_ptr<const V> kept(const K& key) const {
    std::lock_guard lock(mu_);
    if (!slot_ || !(slot_->key == key)) return nullptr;
    return slot_->value;
  }

  // The next get reads again; what is kept stays for kept().
  void markStale() {
    std::lock_guard lock(mu_);
    ++generation_;
    if (slot_) slot_->stale = true;
  }

  // Forgets what is kept (a sign-out).
  void clear() {
    std::lock_guard lock(mu_);
    ++generation_;
    slot_.reset();
  }

 private:
  struct Slot {
    K key;
    Clock::time_point at;
    std::shared_ptr<const V> value;
    bool stale = false;
  };

  std::shared_ptr<const V> freshLocked(const K& key) const {
    if (!slot_ || slot_->stale || !(slot_->key == key)) return nullptr;
    if (now_() - slot_->at >= fresh_) return nullptr;
    return slot_->value;
  }

  const Clock::duration fresh_;
  const Now now_;
  mutable std::mutex mu_;  // never held across a read
  std::condition_variable_any cv_;
  std::optional<Slot> slot_;  // guarded by mu_
  bool filling_ = false;      // guarded by mu_
  uint64_t generation_ = 0;   // guarded by mu_; counts stale marks and clears
};

}  // namespace vel::core
