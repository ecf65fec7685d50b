/*
 * Checks how version text is parsed, compared and picked out of a program's output, with one table
 * per function. The rows are independent, and SCOPED_TRACE names the failing one.
 */
#include "magpie/versions.h"

#include <gtest/gtest.h>

namespace vel::magpie {
namespace {

// A leading "v", outer blanks and a suffix after the numbers are tolerated, but every dotted part
// must be a number. The 23-digit row does not fit in uint64_t and gives no value instead of
// wrapping.
TEST(MagpieVersions, NumbersTable) {
  using N = std::vector<uint64_t>;
  struct Case {
    const char* text;
    std::optional<N> want;
  } cases[] = {
      {"0.1.1246", N{0, 1, 1246}},
      {" v0.1.1300 ", N{0, 1, 1300}},
      {"0.1.1246-beta", N{0, 1, 1246}},
      {"1.2+build.5", N{1, 2}},
      {"2.0 (darwin)", N{2, 0}},
      {"007", N{7}},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"vv1", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.x", std::nullopt},
      {"-1.2", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(versionNumbers(c.text), c.want);
  }
}

// Missing parts count as zero, so "0.1" and "0.1.0" are equal both ways, and suffixes are ignored.
// Text without a version is older than any version here, but not older than other such text.
TEST(MagpieVersions, OlderTable) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"0.1.1246", "v0.1.1300", true},
      {"v0.1.1300", "0.1.1246", false},
      {"0.1", "0.1.0", false},
      {"0.1.0", "0.1", false},
      {"0.1", "0.1.1", true},
      {"0.1.1246-beta", "0.1.1246", false},
      {"0.1.1245-rc", "0.1.1246", true},
      {"0.2", "0.1.9999", false},
      {"0.1.9", "0.1.10", true},  // by number, not by text
      {"abc", "0.0.1", true},
      {"", "0.0.1", true},
      {"abc", "def", false},
      {"0.0.1", "abc", false},
      {"1.0", "1.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(older(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace vel::magpie

namespace vel::magpie {
namespace {

// The first word must be exactly "magpie", in that case. The version comes back as printed, with
// its "v" and "-beta" kept.
TEST(MagpieVersions, ReportedVersionTable) {
  struct Case {
    const char* output;
    std::optional<std::string> want;
  } cases[] = {
      {"magpie 0.1.1246\n", "0.1.1246"},
      {"  magpie\tv0.1.1300-beta (linux/amd64)\r\n", "v0.1.1300-beta"},
      {"magpie", std::nullopt},
      {"Magpie 0.1.1246", std::nullopt},
      {"magpied 0.1.1246", std::nullopt},
      {"error: unknown command", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(reportedVersion(c.output), c.want);
  }
}

}  // namespace
}  // namespace vel::magpie
