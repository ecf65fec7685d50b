/*
 * Drives a download's progress record through its life and checks what the page would get as JSON.
 * Begin claims a fresh or failed record and refuses a running one, Set edits the fields through a
 * callback, and Finish turns an error or its absence into failed or done. Get supplies the record
 * that the assertions and the JSON conversion look at.
 */
#include "download/progress.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace vel::download {
namespace {

TEST(TrackerTest, BeginRefusesWhileRunningAndChangesNothing) {
  // Begin has to test the state before it resets anything: a refused call must still leave version
  // 1.0 and the count of 5 out of 9 in place.
  for (State s : {State::checking, State::downloading, State::verifying, State::installing,
                  State::restarting}) {
    SCOPED_TRACE(json::dump(json::toValue(Progress{.state = s})));
    Tracker t;
    t.Set([s](Progress& p) {
      p.state = s;
      p.version = "1.0";
      p.done = 5;
      p.total = 9;
    });
    EXPECT_FALSE(t.Begin());
    Progress p = t.Get();
    EXPECT_EQ(p.state, s);
    EXPECT_EQ(p.version, "1.0");
    EXPECT_EQ(p.done, 5);
    EXPECT_EQ(p.total, 9);
  }
}

TEST(TrackerTest, BeginAfterFailureStartsClean) {
  Tracker t;
  t.Set([](Progress& p) {
    p.state = State::downloading;
    p.version = "1.0";
    p.done = 5;
    p.total = 9;
  });
  t.Finish(withReason(FailReason::cancelled, err("boom")));
  ASSERT_EQ(t.Get().state, State::failed);
  EXPECT_EQ(t.Get().error, "boom") << "the reason keeps the text as it was";
  EXPECT_EQ(t.Get().reason, FailReason::cancelled);

  ASSERT_TRUE(t.Begin());
  Progress p = t.Get();
  EXPECT_EQ(p.state, State::checking);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.reason, std::nullopt);
  EXPECT_EQ(p.done, 0);
  EXPECT_EQ(p.total, 0);
  EXPECT_EQ(p.version, "");
}

TEST(TrackerTest, FinishKeepsCountsAndVersion) {
  Tracker t;
  ASSERT_TRUE(t.Begin());
  t.Set([](Progress& p) {
    p.state = State::installing;
    p.version = "2.0";
    p.done = 100;
    p.total = 100;
    // A leftover error text planted before a successful end must be cleared by Finish, while the
    // 100 of 100 count stays for display.
    p.error = "left over";
  });
  t.Finish({});
  Progress p = t.Get();
  EXPECT_EQ(p.state, State::done);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.done, 100);
  EXPECT_EQ(p.total, 100);
  EXPECT_EQ(p.version, "2.0");
}

TEST(ProgressTest, JsonLeavesOutEmptyMembers) {
  EXPECT_EQ(json::dump(json::toValue(Progress{})), "{}");
  Progress p{.state = State::downloading, .done = 3, .total = 10};
  EXPECT_EQ(json::dump(json::toValue(p)), R"({"state":"downloading","done":3,"total":10})");

  // A failure with a named reason: the page says it in its own words.
  Tracker t;
  t.Finish(withReason(FailReason::wrong_sum, err("bad")));
  EXPECT_EQ(json::dump(json::toValue(t.Get())),
            R"({"state":"failed","error":"bad","reason":"wrong_sum"})");
  // A failure without one carries only its text.
  t.Finish(err("other"));
  // The second Finish on this tracker must also drop wrong_sum from the first, or the old reason
  // would be printed here.
  EXPECT_EQ(json::dump(json::toValue(t.Get())), R"({"state":"failed","error":"other"})");
}

}  // namespace
}  // namespace vel::download
