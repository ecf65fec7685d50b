/*
 * Runs the core text helpers over tables of inputs, covering number parsing, host and port
 * splitting, trimming, case change, replacing, joining, quoting and field splitting. A parser that
 * can refuse returns an optional, so a table states refusal as nullopt beside the accepted values.
 * Each loop puts the case name into a scoped trace, which ties a failed check to its row. The rows
 * share no state and can be reordered or extended freely.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/url.h"

namespace vel {
namespace {

TEST(Text, ParsesWholeIntegers) {
  struct Case {
    const char* name;
    const char* text;
    // nullopt means the text must be refused. The bounds sit exactly at the edge:
    // 9223372036854775807 is accepted, while one more does not fit int64_t and must give nullopt,
    // not a wrapped or clamped number.
    std::optional<int64_t> want;
  } cases[] = {
      {"plain", "42", 42},
      {"negative", "-42", -42},
      {"plus sign", "+7", 7},
      {"zero", "0", 0},
      {"leading zeros", "007", 7},
      {"largest", "9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"smallest", "-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"one past the largest", "9223372036854775808", std::nullopt},
      {"far too large", "99999999999999999999", std::nullopt},
      {"empty", "", std::nullopt},
      {"sign alone", "+", std::nullopt},
      {"minus alone", "-", std::nullopt},
      {"two signs", "+-1", std::nullopt},
      {"inner blank", "4 2", std::nullopt},
      {"leading blank", " 42", std::nullopt},
      {"trailing blank", "42 ", std::nullopt},
      {"fraction", "4.0", std::nullopt},
      {"hex", "0x10", std::nullopt},
      {"trailing letter", "42a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole optionals checks refusal and value at once, so an unexpected nullopt shows
    // up as a mismatch and is never dereferenced.
    EXPECT_EQ(core::parseInt64(c.text), c.want);
  }
}

TEST(Text, ParsesDecimalFloats) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"plain", "7.1", 7.1},
      {"integer", "12", 12},
      {"negative", "-0.5", -0.5},
      {"plus sign", "+2.5", 2.5},
      {"no leading digit", ".5", 0.5},
      {"exponent", "1e3", 1000},
      {"negative exponent", "2.5E-2", 0.025},
      {"infinity", "Inf", std::numeric_limits<double>::infinity()},
      {"negative infinity", "-infinity", -std::numeric_limits<double>::infinity()},
      {"out of range", "1e400", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"trailing letter", "1.5x", std::nullopt},
      {"two signs", "+-1", std::nullopt},
      {"blank", " 1", std::nullopt},
      {"hex", "0x1p3", std::nullopt},
      {"underscore", "1_000", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is exact, with no tolerance: "2.5E-2" has to yield the same double as the
    // literal 0.025. Overflow is a refusal, so "1e400" gives nullopt although the spelled-out
    // "Inf" is accepted.
    EXPECT_EQ(core::parseFloat(c.text), c.want);
  }
  // NaN compares unequal even to itself, so it cannot be a table row and needs isnan instead.
  auto nan = core::parseFloat("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(Text, SplitsHostAndPort) {
  struct Case {
    const char* name;
    const char* text;
    // The expected host has no brackets: "[::1]:443" gives "::1" and "443". An empty host or port
    // is accepted as long as the colon is there.
    std::optional<core::HostPort> want;
  } cases[] = {
      {"name", "localhost:8080", core::HostPort{"localhost", "8080"}},
      {"address", "127.0.0.1:80", core::HostPort{"127.0.0.1", "80"}},
      {"bracketed IPv6", "[::1]:443", core::HostPort{"::1", "443"}},
      {"empty port", "example.test:", core::HostPort{"example.test", ""}},
      {"empty host", ":80", core::HostPort{"", "80"}},
      {"no port", "localhost", std::nullopt},
      {"bare IPv6", "::1", std::nullopt},
      {"IPv6 without its port", "[::1]", std::nullopt},
      {"bracket not closed", "[::1:80", std::nullopt},
      {"text after the bracket", "[::1]x:80", std::nullopt},
      {"two colons", "a:b:80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = core::splitHostPort(c.text);
    // A mismatch ends the test here, before either side is dereferenced. Past this line both hold
    // a value or neither does, so testing got alone is enough below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->port, c.want->port);
  }
}

TEST(Text, TrimsAndChangesCase) {
  struct Case {
    const char* name;
    // Both strings are computed while the table is built, so the helpers have all run before the
    // loop starts. The "aa" row expects "aaaa", which means inserted text is not searched again.
    std::string got, want;
  } cases[] = {
      {"ASCII blanks", core::trim(" \t7.1\n"), "7.1"},
      {"Unicode blanks", core::trim("\u3000zh \u00a0"), "zh"},
      {"only blanks", core::trim(" \u3000 "), ""},
      {"inner blanks kept", core::trim(" a b "), "a b"},
      {"lower, ASCII only", core::toLower("AbC-Ä"), "abc-Ä"},
      {"upper, ASCII only", core::toUpper("rate_limited-é"), "RATE_LIMITED-é"},
      {"replace every", core::replaceAll("a-b-c", "-", "+"), "a+b+c"},
      {"replace with longer", core::replaceAll("aa", "a", "aa"), "aaaa"},
      {"nothing to replace", core::replaceAll("abc", "x", "y"), "abc"},
      {"join", core::join({"a", "", "c"}, ", "), "a, , c"},
      {"join nothing", core::join({}, ","), ""},
      {"quote", core::quote("a\"b\n"), R"("a\"b\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Text, SplitsOnEverySeparator) {
  struct Case {
    const char* name;
    const char* text;
    // The field count is the separator count plus one: ",a,,b," has four commas and yields five
    // fields, three of them empty. Empty text therefore yields one empty field, not an empty list.
    std::vector<std::string> want;
  } cases[] = {
      {"plain", "a,b,c", {"a", "b", "c"}},
      {"empty fields kept", ",a,,b,", {"", "a", "", "b", ""}},
      {"no separator", "abc", {"abc"}},
      {"empty text", "", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::split(c.text, ','), c.want);
  }
}

}  // namespace
}  // namespace vel
