/*
 * Checks how cancellation, deadlines and causes travel down a tree of contexts, and how a blocked
 * wait ends. Errors are compared by identity with is(), so a test can tell a cancellation from a
 * passed deadline or a caller's own cause. The concurrency tests hold back the second thread until
 * the wait's predicate has run once, which avoids sleeping and guessing.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>

namespace vel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  // Its own hour is far from over, so the error it reports can only have come down from child.
  auto [grandchild, cancelGrandchild] = withTimeout(child, 1h);
  cancelChild();
  EXPECT_TRUE(child.err().is(core::canceled()));
  EXPECT_TRUE(grandchild.err().is(core::canceled()));
  EXPECT_FALSE(parent.err());
  cancelParent();
  cancelParent();  // idempotent
  EXPECT_TRUE(parent.err().is(core::canceled()));
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, cancel] = withTimeout(Context::background(), 20ms);
  auto [child, cancelChild] = withTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline());
  // The child asks for an hour but is held to the parent's 20ms, so the 10s sleep below ends early
  // with the deadline error.
  EXPECT_LE(*child.deadline(), *parent.deadline());
  EXPECT_TRUE(child.sleep(10s).is(core::deadlineExceeded()));
  EXPECT_TRUE(child.err().cancelled());
}

TEST(Context, CauseTravelsToChildren) {
  auto [parent, cancel] = core::withCancelCause(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  Error closed = err("closed");
  cancel(closed);
  // The child reports the very error given to the parent's cancel, not the general canceled() one.
  EXPECT_TRUE(child.err().is(closed));
}

TEST(ContextConcurrency, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  // The predicate's first call says the wait has begun; only then does the other
  // thread cancel.
  std::promise<void> waiting;
  bool told = false;
  std::jthread canceller([&, c = cancel] {
    waiting.get_future().wait();
    c();
  });
  std::unique_lock lock(mu);
  Error e = ctx.wait(lock, cv, [&] {
    // The predicate may run several times, and a second set_value would throw; the exchange lets
    // only the first call through.
    if (!std::exchange(told, true)) waiting.set_value();
    return ready;
  });
  EXPECT_TRUE(e.is(core::canceled()));
}

TEST(ContextConcurrency, WaitReturnsWhenPredicateHolds) {
  auto [ctx, cancel] = withTimeout(Context::background(), 10s);
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::promise<void> waiting;
  bool told = false;
  std::jthread setter([&] {
    waiting.get_future().wait();
    {
      // The test thread holds mu until the wait releases it to block. The flag therefore cannot
      // change between the predicate's check and the sleep, and the notification is not lost.
      std::lock_guard g(mu);
      ready = true;
    }
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // An empty Error converts to false and means the predicate held.
  EXPECT_FALSE(ctx.wait(lock, cv, [&] {
    if (!std::exchange(told, true)) waiting.set_value();
    return ready;
  }));
}

}  // namespace
}  // namespace vel
