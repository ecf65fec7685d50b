/*
 * Checks how RFC 3339 text becomes a Time and how a Time becomes text again, including both ends
 * of the clock and the change of date in Beijing. The tables name each row through SCOPED_TRACE
 * and compare against instants built by at(). Reading, refusing and writing are tested apart, then
 * formatRFC3339 and parseRFC3339 are joined in round trips. Text that is no valid time is an
 * error, while a valid time outside the clock's range is not.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vel {
namespace {

using namespace std::chrono;

// Seconds and nanoseconds since the epoch, UTC.
Time at(int64_t secs, int64_t nanos = 0) {
  // The nanoseconds are added to the seconds even before the epoch, so at(-1, 250000000) is 0.75
  // seconds before it, not 1.25.
  return Time(duration_cast<Time::duration>(seconds(secs) + nanoseconds(nanos)));
}

// Many rows spell the same instant. The offset is subtracted from the written time, so 18:00 at
// +08:00 and 05:30 at -04:30 both give 10:00 UTC, and 01:00 on 2 November at +15:00 falls back to
// 1 November.
TEST(Time, ReadsRFC3339) {
  struct Case {
    const char* name;
    const char* text;
    Time want;
  } cases[] = {
      {"utc", "2026-11-01T10:00:00Z", at(1793527200)},
      {"lower-case separators", "2026-11-01t10:00:00z", at(1793527200)},
      {"positive offset", "2026-11-01T18:00:00+08:00", at(1793527200)},
      {"negative offset", "2026-11-01T05:30:00-04:30", at(1793527200)},
      {"zero offset", "2026-11-01T10:00:00+00:00", at(1793527200)},
      {"one fraction digit", "2026-11-01T10:00:00.5Z", at(1793527200, 500000000)},
      {"milliseconds", "2026-11-01T10:00:00.123Z", at(1793527200, 123000000)},
      // What the site's own clock writes: nanoseconds and its zone.
      {"nanoseconds and offset", "2026-11-01T18:00:00.123456789+08:00", at(1793527200, 123456789)},
      {"digits past nanoseconds", "2026-11-01T10:00:00.1234567891Z", at(1793527200, 123456789)},
      {"offset crosses the day", "2026-11-02T01:00:00+15:00", at(1793527200)},
      {"leap day", "2028-02-29T00:00:00Z", at(1835395200)},
      {"leap day of a 400th year", "2000-02-29T00:00:00Z", at(951782400)},
      {"last day of a 30-day month", "2026-04-30T00:00:00Z", at(1777507200)},
      {"before the epoch", "1969-12-31T23:59:59Z", at(-1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = core::parseRFC3339(c.text);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, c.want) << core::formatRFC3339(*t);
  }
}

// Each field has to be in range for its place, and the day is checked against the month and year.
// 2100 is divisible by 100 but not by 400, so it has no 29 February, whereas 2000 in the table
// above has one.
TEST(Time, RefusesWhatIsNoTime) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"31 February", "2026-02-31T10:00:00Z"},
      {"29 February of a common year", "2026-02-29T10:00:00Z"},
      {"29 February of a 100th year", "2100-02-29T10:00:00Z"},
      {"31 April", "2026-04-31T10:00:00Z"},
      {"32 January", "2026-01-32T10:00:00Z"},
      {"day zero", "2026-01-00T10:00:00Z"},
      {"month 13", "2026-13-01T10:00:00Z"},
      {"month zero", "2026-00-01T10:00:00Z"},
      {"hour 24", "2026-11-01T24:00:00Z"},
      {"minute 60", "2026-11-01T10:60:00Z"},
      {"second 61", "2026-11-01T10:00:61Z"},
      {"no zone", "2026-11-01T10:00:00"},
      {"zone without colon", "2026-11-01T10:00:00+0800"},
      {"offset hours 24", "2026-11-01T10:00:00+24:00"},
      {"offset minutes 60", "2026-11-01T10:00:00+08:60"},
      {"empty fraction", "2026-11-01T10:00:00.Z"},
      {"space separator", "2026-11-01 10:00:00Z"},
      {"date only", "2026-11-01"},
      {"trailing text", "2026-11-01T10:00:00Zx"},
      {"short year", "226-11-01T10:00:00Z"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = core::parseRFC3339(c.text);
    // The message dereferences t, which is fine here: it is built only when the expectation fails,
    // and then t holds a value.
    EXPECT_FALSE(t) << core::formatRFC3339(*t);
  }
}

TEST(Time, WritesUTCAndReadsItBack) {
  struct Case {
    const char* name;
    Time t;
    const char* want;
  } cases[] = {
      {"whole second", at(1793527200), "2026-11-01T10:00:00Z"},
      {"fraction without trailing zeros", at(1793527200, 500000000), "2026-11-01T10:00:00.5Z"},
      {"nanoseconds", at(1793527200, 123456789), "2026-11-01T10:00:00.123456789Z"},
      {"before the epoch", at(-1, 250000000), "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fraction counts forward from the whole second below, also before the epoch: -0.75
    // seconds is second -1 plus 0.25, hence 23:59:59.25. Rounding towards zero would pick second 0
    // and leave a negative fraction.
    EXPECT_EQ(core::formatRFC3339(c.t), c.want);
    auto back = core::parseRFC3339(c.want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.t);
  }
}

// The clock holds nanoseconds in 64 bits. A time past either end (a site writing
// year 9999 for "never") reads as that end, and the ends write and read back.
TEST(Time, TimesBeyondTheClockReadAsItsEnds) {
  // The largest count, 9223372036854775807 nanoseconds, is 9223372036.854775807 seconds after the
  // epoch, which gives the last row its fraction. One row up, 23:47:17 is less than a second later
  // and already reads as the end.
  struct Case {
    const char* name;
    const char* text;
    Time want;
  } cases[] = {
      {"far future", "9999-12-31T23:59:59Z", Time::max()},
      {"just past the end", "2262-04-11T23:47:17Z", Time::max()},
      {"far past", "0001-01-01T00:00:00Z", Time::min()},
      {"year zero with an offset", "0000-01-01T00:00:00+01:00", Time::min()},
      {"the last instant", "2262-04-11T23:47:16.854775807Z", Time::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = core::parseRFC3339(c.text);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, c.want) << core::formatRFC3339(*t);
  }
  for (Time end : {Time::max(), Time::min()}) {
    // With an offset the written local time can lie outside the clock's range: Time::max() at +8
    // hours is 07:47:16 on 12 April 2262. Adding the offset to the 64-bit count would overflow
    // there, as would -5 hours at Time::min().
    for (auto offset : {hours(0), hours(8), hours(-5)}) {
      std::string text = core::formatRFC3339(end, offset);
      SCOPED_TRACE(text);
      auto back = core::parseRFC3339(text);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, end);
    }
  }
}

// 16:00 UTC is midnight in Beijing, so the date changes while the UTC date is still 1 November.
// Midnight itself belongs to the new day, and the second before it to the old one.
TEST(Time, BeijingDateCountsInUTCPlus8) {
  EXPECT_EQ(core::beijingDate(at(1793527200)), "2026-11-01");             // 18:00 there
  EXPECT_EQ(core::beijingDate(at(1793527200 + 6 * 3600)), "2026-11-02");  // 00:00 there
  EXPECT_EQ(core::beijingDate(at(1793527200 + 6 * 3600 - 1)), "2026-11-01");
}

}  // namespace
}  // namespace vel
