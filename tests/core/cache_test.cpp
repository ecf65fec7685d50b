/*
 * Exercises a cache that holds one value for one key and reads it again through a caller's
 * function once it is too old, marked stale or cleared. The first tests step through these states
 * on a single thread, with a hand-moved clock where age matters. The concurrency tests hold a read
 * open with two latches: inRead reports that the read has begun, and release lets it finish. In
 * between they start a second caller or mark the cache stale.
 */
#include "core/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>

namespace vel {
namespace {

using namespace std::chrono_literals;
using Cache = core::FreshCache<std::string>;

struct FakeClock {
  core::Clock::time_point t{};
  Cache::Now fn() {
    // The returned function keeps a pointer to this clock, so the clock must outlive the cache and
    // stay where it is.
    return [this] { return t; };
  }
};

TEST(FreshCache, KeepsWhileFreshAndReadsAgainWhenItShould) {
  FakeClock clock;
  Cache cache(60s, clock.fn());
  int reads = 0;
  // The value carries the number of the read, so a wanted "v2" also proves that exactly two reads
  // have happened.
  auto fill = [&](const Context&) { return "v" + std::to_string(++reads); };
  const Context ctx;

  struct Step {
    const char* name;
    std::function<void()> before;
    int64_t key;
    std::string want;
  };
  // The steps build on each other and must stay in this order. At 59s the value is kept; one more
  // second makes 60s, and the limit itself already counts as aged. Key 2 displaces key 1, so going
  // back costs a read (v4).
  const Step steps[] = {
      {"first read", [] {}, 1, "v1"},
      {"fresh: kept", [&] { clock.t += 59s; }, 1, "v1"},
      {"aged: read again", [&] { clock.t += 1s; }, 1, "v2"},
      {"another key: read again", [] {}, 2, "v3"},
      {"back to the first key: read again", [] {}, 1, "v4"},
      {"marked stale: read again", [&] { cache.markStale(); }, 1, "v5"},
      {"cleared: read again", [&] { cache.clear(); }, 1, "v6"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    auto got = cache.get(ctx, s.key, fill);
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, s.want);
  }
}

TEST(FreshCache, StaleValueStaysVisibleToKept) {
  Cache cache(60s);
  ASSERT_TRUE(cache.get(Context(), 7, [](const Context&) { return std::string("old"); }));
  cache.markStale();
  // Marking stale forces the next get to read but leaves the old value visible here; clear removes
  // it.
  ASSERT_NE(cache.kept(7), nullptr);
  EXPECT_EQ(*cache.kept(7), "old");
  EXPECT_EQ(cache.kept(8), nullptr);
  cache.clear();
  EXPECT_EQ(cache.kept(7), nullptr);
}

TEST(FreshCache, ReadCutShortByTheCallerIsHandedOverButNotKept) {
  Cache cache(60s);
  auto [ctx, cancel] = withCancel(Context::background());
  auto got = cache.get(ctx, 1, [&, c = cancel](const Context&) {
    c();  // the page went away while the site answered
    return std::string("partial");
  });
  // The read itself succeeded, so its caller receives the value. Keeping it would hand "partial"
  // to the next caller, who must get "whole" instead.
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, "partial");
  EXPECT_EQ(cache.kept(1), nullptr);
  auto again = cache.get(Context(), 1, [](const Context&) { return std::string("whole"); });
  EXPECT_EQ(**again, "whole");
}

TEST(FreshCache, KeepDecidesWhatStays) {
  Cache cache(60s);
  // A value this predicate rejects still goes to the caller, but the next get for the key has to
  // read again.
  auto notEmpty = [](const std::string& v) { return !v.empty(); };
  ASSERT_TRUE(cache.get(
      Context(), 1, [](const Context&) { return std::string(); }, notEmpty));
  EXPECT_EQ(cache.kept(1), nullptr);
  ASSERT_TRUE(cache.get(
      Context(), 1, [](const Context&) { return std::string("x"); }, notEmpty));
  EXPECT_NE(cache.kept(1), nullptr);
}

TEST(FreshCacheConcurrency, OneReadAtATimeAndWaitersShareIt) {
  Cache cache(60s);
  std::atomic<int> reads = 0;
  std::latch inRead(1), release(1);
  auto slow = [&](const Context&) {
    ++reads;
    inRead.count_down();
    release.wait();
    return std::string("shared");
  };
  std::jthread first([&] { EXPECT_EQ(**cache.get(Context(), 1, slow), "shared"); });
  inRead.wait();
  // This caller may arrive while the read is running or just after it ended. Either way it must
  // not start another one, so the count stays at 1.
  std::jthread second([&] { EXPECT_EQ(**cache.get(Context(), 1, slow), "shared"); });
  release.count_down();
  first.join();
  second.join();
  EXPECT_EQ(reads.load(), 1);
}

TEST(FreshCacheConcurrency, WaiterGivesWayToItsContextAndTheReadIsStillKept) {
  Cache cache(60s);
  std::latch inRead(1), release(1);
  std::jthread first([&] {
    auto got = cache.get(Context(), 1, [&](const Context&) {
      inRead.count_down();
      release.wait();
      return std::string("late");
    });
    EXPECT_TRUE(got);
  });
  inRead.wait();
  auto [ctx, cancel] = withCancel(Context::background());
  // Its own read function must not run, since another read for the key is in progress.
  std::jthread impatient([&, c = ctx] {
    auto got = cache.get(c, 1, [](const Context&) { return std::string("never"); });
    EXPECT_TRUE(!got && got.error().is(core::canceled()));
  });
  cancel();
  // Joining before the release proves that the waiter left while the first read was still blocked.
  impatient.join();
  release.count_down();
  first.join();
  ASSERT_NE(cache.kept(1), nullptr);
  EXPECT_EQ(*cache.kept(1), "late");
}

TEST(FreshCacheConcurrency, StaleMarkDuringAReadMakesTheNextCallerReadAgain) {
  Cache cache(60s);
  std::latch inRead(1), release(1);
  std::jthread first([&] {
    ASSERT_TRUE(cache.get(Context(), 1, [&](const Context&) {
      inRead.count_down();
      release.wait();
      return std::string("before the change");
    }));
  });
  inRead.wait();
  // The running read may have seen data from before the change, so the mark has to outlast the
  // read's completion instead of being wiped by it.
  cache.markStale();
  release.count_down();
  first.join();
  auto got = cache.get(Context(), 1, [](const Context&) { return std::string("after"); });
  EXPECT_EQ(**got, "after");
}

}  // namespace
}  // namespace vel
