#include "serve/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vel::serve {
namespace {

using namespace std::chrono_literals;

// A gate the jobs wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;

  void pass() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  // Waits (at most a minute) until `n` jobs wait at the gate.
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return arrived >= n; });
  }
  void openIt() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// No thread before the first job; jobs that block each get a thread of their own up to
// the limit, so that many long requests run side by side; the next waits its turn.
TEST(ServeConcurrency, WorkersStartAsNeeded) {
  Workers workers(4);
  EXPECT_EQ(workers.started(), 0u);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    workers.enqueue([&] {
      gate.pass();
      ++done;
    });
  }
  ASSERT_TRUE(gate.waitFor(4)) << "four jobs should run at once";
  EXPECT_EQ(workers.started(), 4u);
  gate.openIt();
  workers.shutdown();
  EXPECT_EQ(done.load(), 5) << "queued jobs run before the threads end";
  EXPECT_EQ(workers.started(), 4u);

  // Work that never overlaps is served by the threads already there.
  Workers serial(4);
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    serial.enqueue([&] { ran = true; });
    while (!ran.load() || serial.idle() < serial.started()) std::this_thread::yield();
  }
  EXPECT_EQ(serial.started(), 1u);
}

TEST(ServeConcurrency, WorkersDropJobsAfterShutdown) {
  Workers workers(2);
  workers.shutdown();
  bool ran = false;
  workers.enqueue([&] { ran = true; });
  workers.shutdown();
  EXPECT_FALSE(ran);
  EXPECT_EQ(workers.started(), 0u);
}

}  // namespace
}  // namespace vel::serve
