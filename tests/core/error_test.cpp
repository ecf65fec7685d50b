/*
 * Covers the error type, the macros that pass errors on, and the formatter that builds their text.
 * Wrapped errors form a chain: message() joins the texts, while is() and as() look through the
 * chain for an identity or a type. The helpers half, quarter and checkEven give TRY a small call
 * chain to travel through, and mustBeEven does the same for MUST.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/result.h"
#include "core/text.h"

namespace vel {
namespace {

// Carries a field of its own, so the test can show that as() reaches the original node and not
// just its text.
struct CodeError : core::ErrorNode {
  explicit CodeError(std::string c) : code(std::move(c)) {}
  std::string message() const override { return "code " + code; }
  std::string code;
};

const Error& sentinel() {
  // A single static object gives every call the same identity; a new err() per call would never
  // match.
  static const Error e = err("sentinel");
  return e;
}

TEST(Error, WrapKeepsCauseTextAndIdentity) {
  Error base = Error::make<CodeError>("x1");
  Error wrapped = wrap("outer: %w", base);
  Error twice = wrap("again %s: %w", "here", wrapped);
  EXPECT_EQ(twice.message(), "again here: outer: code x1");
  ASSERT_NE(twice.as<CodeError>(), nullptr);
  EXPECT_EQ(twice.as<CodeError>()->code, "x1");
  EXPECT_FALSE(twice.is(sentinel()));
  EXPECT_TRUE(wrap("w: %w", sentinel()).is(sentinel()));
  // A same-text error is not the sentinel: identity, not text, counts.
  EXPECT_FALSE(err("sentinel").is(sentinel()));
  EXPECT_TRUE(wrap("late: %w", core::deadlineExceeded()).cancelled());
  EXPECT_FALSE(base.cancelled());
}

Result<int> half(int v) {
  if (v % 2) return fail(errorf("%d is odd", v));
  return v / 2;
}

Result<int> quarter(int v) {
  // TRY yields the value, or returns the error from this function at once.
  int h = TRY(half(v));
  return TRY(half(h));
}

Error checkEven(int v) {
  TRY(half(v));
  return {};
}

TEST(Error, TryPropagatesThroughResultAndError) {
  EXPECT_EQ(quarter(8).value(), 2);
  // half(6) gives 3, then half(3) fails, so the message names 3 and not the 6 passed in.
  EXPECT_EQ(quarter(6).error().message(), "3 is odd");
  EXPECT_FALSE(checkEven(4));
  EXPECT_EQ(checkEven(5).message(), "5 is odd");
}

Error mustBeEven(int v) {
  MUST(half(v));
  return {};
}

TEST(ErrorDeathTest, MustYieldsTheValueOrAbortsWithTheText) {
  EXPECT_EQ(MUST(half(8)), 4);
  EXPECT_FALSE(mustBeEven(2));
  // The pattern is a regular expression, hence the escaped parentheses. The abort text repeats the
  // expression as written at the MUST, followed by the error.
  EXPECT_DEATH(static_cast<void>(MUST(half(3))), "half\\(3\\) failed: 3 is odd");
  // Here the failing expression is spelled half(v), so only the cause is matched.
  EXPECT_DEATH(static_cast<void>(mustBeEven(5)), "5 is odd");
}

TEST(Format, Verbs) {
  struct Case {
    // A missing argument leaves a marker in the text instead of failing. %v drops the fraction of
    // a whole double, so 7.0 prints as "7", and %% prints one percent sign.
    std::string got, want;
  } cases[] = {
      {format("HTTP %d", 502), "HTTP 502"},
      {format("%s/%v", "a", 1.5), "a/1.5"},
      {format("版本号 %q 不是", "0.1.09"), "版本号 \"0.1.09\" 不是"},
      {format("%.2f%%", 4.5), "4.50%"},
      {format("%x", 255), "ff"},
      {format("%v %v", true, uint64_t{7}), "true 7"},
      {format("missing %d"), "missing %!d(MISSING)"},
      {format("%v", 1e21), "1e+21"},
      {format("%v", 0.0001), "0.0001"},
      {format("%v", 7.0), "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vel
