#pragma once
// Serve mode's request threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vel::serve {

// The threads that answer requests, started as requests need them (up to `max`, so
// long operations cannot starve the page's polling) and kept once started: an idle
// server holds none, and a page's start makes a few.
class Workers {
 public:
  explicit Workers(size_t max) : max_(max) {}
  ~Workers() { shutdown(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Drops the job once shutdown has begun.
  void enqueue(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    // Every waiting job needs a thread of its own: one woken but not yet running
    // still counts as idle until it takes its job.
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { run(); });
    }
    cv_.notify_one();
  }

  // Threads started so far.
  size_t started() const {
    std::lock_guard lock(mu_);
    return threads_.size() + joined_;
  }

  // Threads waiting for a job.
  size_t idle() const {
    std::lock_guard lock(mu_);
    return idle_;
  }

  // Runs the jobs already queued, then ends every thread; idempotent.
  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
      joined_ += threads.size();
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, nothing left
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t max_;
  mutable std::mutex mu_;  // never held while a job runs
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_: threads waiting for a job
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  size_t joined_ = 0;                       // guarded by mu_
};

}  // namespace vel::serve
