#include "core/lock.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace vel {
namespace {

using namespace std::chrono_literals;

// A context that has already ended: an acquire with it succeeds only when it would
// not have to wait, which lets a test look at a lock without blocking on it.
Context ended() {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  return ctx;
}

TEST(Lock, MutexIsExclusiveAndFreeAgainAfterRelease) {
  core::Mutex mu;
  auto first = mu.acquire(Context::background());
  ASSERT_TRUE(first);
  EXPECT_FALSE(mu.tryAcquire());
  EXPECT_TRUE(mu.acquire(ended()).error().is(core::canceled()));
  first->reset();
  EXPECT_TRUE(mu.tryAcquire());
}

TEST(Lock, HeldReleasesOnceWhenMovedAndReset) {
  int released = 0;
  Held a([&] { ++released; });
  Held b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_TRUE(b);
  b.reset();
  b.reset();
  EXPECT_EQ(released, 1);
}

TEST(Lock, BothReleasesInReverseOrder) {
  std::vector<std::string> order;
  {
    Held both = Held::both(Held([&] { order.push_back("gate"); }),
                           Held([&] { order.push_back("account"); }));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"account", "gate"}));
}

TEST(LockConcurrency, MutexWaiterGetsTheLockWhenReleased) {
  core::Mutex mu;
  auto held = mu.acquire(Context::background());
  ASSERT_TRUE(held);
  std::latch waiting(1);
  std::jthread waiter([&] {
    waiting.count_down();
    auto mine = mu.acquire(Context::background());
    EXPECT_TRUE(mine);
  });
  waiting.wait();
  held->reset();
  waiter.join();
  EXPECT_TRUE(mu.tryAcquire());
}

TEST(LockConcurrency, MutexWaiterGivesWayToItsContext) {
  core::Mutex mu;
  auto held = mu.acquire(Context::background());
  ASSERT_TRUE(held);
  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread waiter([&, c = ctx] { EXPECT_TRUE(mu.acquire(c).error().is(core::canceled())); });
  cancel();
  waiter.join();
  // The holder still holds; once released the lock is usable.
  EXPECT_FALSE(mu.tryAcquire());
  held->reset();
  EXPECT_TRUE(mu.tryAcquire());
}

TEST(LockConcurrency, ReadersShareTheLock) {
  core::SharedMutex mu;
  // Each reader waits inside its hold for the other: a lock that admitted one reader
  // at a time would never let both arrive.
  std::latch bothInside(2);
  auto reader = [&] {
    auto held = mu.acquireShared(Context::background());
    ASSERT_TRUE(held);
    bothInside.arrive_and_wait();
  };
  std::jthread a(reader), b(reader);
}

TEST(LockConcurrency, WaitingWriterHoldsBackNewReadersUntilItGivesUp) {
  core::SharedMutex mu;
  auto reader = mu.acquireShared(Context::background());
  ASSERT_TRUE(reader);
  EXPECT_FALSE(mu.acquire(ended()));

  auto [writerCtx, cancelWriter] = withCancel(Context::background());
  std::jthread writer([&, c = writerCtx] { EXPECT_FALSE(mu.acquire(c)); });
  // Once the writer waits, a new reader would have to wait as well.
  while (mu.acquireShared(ended())) std::this_thread::yield();

  cancelWriter();
  writer.join();
  EXPECT_TRUE(mu.acquireShared(ended()));
}

TEST(LockConcurrency, WriterGetsTheLockAfterTheLastReader) {
  core::SharedMutex mu;
  auto r1 = mu.acquireShared(Context::background());
  auto r2 = mu.acquireShared(Context::background());
  ASSERT_TRUE(r1 && r2);
  std::jthread writer([&] {
    auto w = mu.acquire(Context::background());
    EXPECT_TRUE(w);
  });
  while (mu.acquireShared(ended())) std::this_thread::yield();
  r1->reset();
  EXPECT_FALSE(mu.acquire(ended()));  // one reader still inside
  r2->reset();
  writer.join();
  EXPECT_TRUE(mu.acquire(ended()));
}

}  // namespace
}  // namespace vel
