/*
 * Drives Preview with a hand-moved clock and checks what it reports at chosen moments after
 * Refresh, without waiting in real time. It also checks that a preview refuses to install and that
 * an unknown mode name is an error.
 */
#include "update/preview.h"

#include <gtest/gtest.h>

namespace vel::update {
namespace {

using namespace std::chrono_literals;

TEST(Preview, Timeline) {
  Time now = std::chrono::system_clock::now();
  // In required mode, done is half of 9437184, or 4718592, at 2.5 s and all of it at 4 s.
  struct Case {
    Preview::Mode mode;
    std::chrono::milliseconds after;
    const char* state;
    int64_t done;
    bool required;
  } cases[] = {
      {Preview::Mode::latest, 500ms, "checking", 0, false},
      {Preview::Mode::latest, 2s, "latest", 0, false},
      {Preview::Mode::required, 1s, "checking", 0, false},
      {Preview::Mode::required, 2500ms, "downloading", 9437184 / 2, true},
      {Preview::Mode::required, 4s, "downloading", 9437184, true},
      {Preview::Mode::ready, 5s, "ready", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Time clock = now;
    // The lambda reads clock by reference, so assigning to clock below moves this preview's time.
    // Refresh runs at now, and checked_at stays there after the clock moves on.
    Preview p("0.1.9", c.mode, [&] { return clock; });
    State before = p.Get();
    EXPECT_EQ(nameOf(before.state), "");
    EXPECT_EQ(before.current, "0.1.9");
    EXPECT_TRUE(before.enabled);
    EXPECT_FALSE(p.Refresh());
    clock = now + c.after;
    State s = p.Get();
    EXPECT_EQ(nameOf(s.state), c.state);
    EXPECT_EQ(s.done, c.done);
    EXPECT_EQ(s.required, c.required);
    ASSERT_TRUE(s.checked_at);
    EXPECT_EQ(*s.checked_at, now);
    if (s.state == Stage::downloading || s.state == Stage::ready) {
      EXPECT_EQ(s.version, "9.9.0");
      EXPECT_EQ(s.notes, "预览用的更新说明：修好了一些问题。");
    }
  }
  Preview p("0.1.9", Preview::Mode::ready);
  EXPECT_EQ(p.Install().message(), "预览里不会真的安装更新");
  EXPECT_EQ(previewMode("soon").error().message(),
            "VELLOR_PREVIEW_UPDATE must be ready or required");
}

}  // namespace
}  // namespace vel::update
