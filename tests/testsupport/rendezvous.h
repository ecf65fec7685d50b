#pragma once
// A meeting point for tests that claim work runs side by side: each of `n` parties
// waits at arrive() until all n of the same round are there. Work done one call after
// another never gets everyone there at once, so the round times out and the test
// fails instead of passing by accident. The limit is generous: it only turns such a
// failure (or a deadlock) into an answer instead of a hang.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vel::testing {

class Rendezvous {
 public:
  explicit Rendezvous(int n, std::chrono::milliseconds limit = std::chrono::seconds(20))
      : n_(n), limit_(limit) {}

  // True when all n parties of this round arrived; false when the limit passed first.
  // Rounds follow one another: the n-th arrival opens the next.
  bool arrive() {
    std::unique_lock lock(mu_);
    const uint64_t round = round_;
    if (++arrived_ == n_) {
      arrived_ = 0;
      ++round_;
      cv_.notify_all();
      return true;
    }
    if (cv_.wait_for(lock, limit_, [&] { return round_ != round; })) return true;
    --arrived_;  // gone: later arrivals of this round do not count on this one
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int n_;
  const std::chrono::milliseconds limit_;
  int arrived_ = 0;     // guarded by mu_
  uint64_t round_ = 0;  // guarded by mu_
};

}  // namespace vel::testing
