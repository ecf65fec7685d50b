// Prices out of the plaza: token tiers, call tiers, labels, multipliers, and the read.

#include "platform/plaza.h"

#include <gtest/gtest.h>

#include "platform/client.h"
#include "site_fixture.h"

namespace vel::platform {
namespace {

using std::nullopt;

// Counts are scaled by 1000 or 1000000, rounded to two decimals and stripped of trailing zeros:
// 32768 gives 32.768, then "32.77K". The unit is chosen before rounding, so 999999 becomes "1000K"
// and not "1M". 1005 is the delicate row: 1.005 as a double lies just under the half, so plain
// two-decimal formatting would give 1.00 where "1.01K" is wanted.
TEST(TokenCount, WritesThousandsAndMillions) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0"},           {999, "999"},     {1000, "1K"},       {1005, "1.01K"},
      {32768, "32.77K"},  {128000, "128K"}, {999999, "1000K"},  {1000000, "1M"},
      {1234567, "1.23M"}, {2000000, "2M"},  {1005000, "1.01M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(tokenCount(c.n), c.want);
  }
}

// The site's own label wins over the bounds. Without one, an upper bound gives "≤", and an open
// tier gives ">" with its minimum.
TEST(PlazaTier, Label) {
  struct Case {
    PlazaTier t;
    const char* want;
  } cases[] = {
      {{.min_tokens = 0, .max_tokens = 200000, .tier_label = "标准"}, "标准"},
      {{.min_tokens = 0, .max_tokens = 200000}, "≤200K"},
      {{.min_tokens = 200000}, ">200K"},
      {{.min_tokens = 1000000}, ">1M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.t.label(), c.want);
  }
}

TEST(ByTokens, UntieredAndBilledByCallPrices) {
  // No price and a price billed by image both give no token tiers; the second has an
  // `input_price`, so the billing mode decides.
  EXPECT_TRUE(ByTokens(nullopt).empty());
  EXPECT_TRUE(ByTokens(PlazaPrice{.billing_mode = "image", .input_price = 1}).empty());

  // Per-call intervals are not token tiers; without others the record's own prices
  // stand, each as present or absent.
  PlazaPrice flat{.billing_mode = "token",
                  .input_price = 3e-6,
                  .output_price = 1.5e-5,
                  .cache_write_price = 3.75e-6,
                  .intervals = {{.tier_label = "batch", .per_request_price = 0.1}}};
  auto tiers = ByTokens(flat);
  // The one interval is per call and is left out, so a single unnamed tier is made from the
  // record's own prices.
  ASSERT_EQ(tiers.size(), 1u);
  EXPECT_EQ(tiers[0].tier, "");
  EXPECT_EQ(tiers[0].input, 3e-6);
  EXPECT_EQ(tiers[0].output, 1.5e-5);
  // An absent price stays absent instead of turning into 0, which would read as free.
  EXPECT_EQ(tiers[0].cache_read, nullopt);
  EXPECT_EQ(tiers[0].cache_write, 3.75e-6);
  // The record's cache-write price is not copied to the hourly one. An interval's own cache-write
  // price is, as the next test shows.
  EXPECT_EQ(tiers[0].cache_write_hour, nullopt);
}

TEST(ByTokens, IntervalsInContextOrderWithTheirPrices) {
  // An empty billing mode counts as token billing. The intervals are listed out of order on
  // purpose, with minimums of 200000, 0 and 0.
  PlazaPrice p{.billing_mode = "",
               .input_price = 2e-6,
               .output_price = 8e-6,
               .cache_read_price = 5e-7,
               .cache_write_price = 2.5e-6,
               .cache_write_1h_price = 4e-6,
               .intervals = {
                   {.min_tokens = 200000,
                    .input_multiplier = 2,
                    .output_multiplier = 1.5,
                    .cache_write_multiplier = 2},
                   {.min_tokens = 0,
                    .max_tokens = 200000,
                    .tier_label = "short",
                    .cache_write_price = 3.75e-6},
                   {.min_tokens = 0, .max_tokens = 100000, .input_price = 1e-6},
               }};
  auto tiers = ByTokens(p);
  ASSERT_EQ(tiers.size(), 3u);
  // Equal minimums keep the site's order.
  EXPECT_EQ(tiers[0].tier, "short");
  // This interval has no label, so its name comes from its maximum of 100000.
  EXPECT_EQ(tiers[1].tier, "≤100K");
  EXPECT_EQ(tiers[2].tier, ">200K");

  // Without its own prices an interval scales the base by its multipliers (1 when
  // absent).
  EXPECT_EQ(tiers[0].input, 2e-6);
  EXPECT_EQ(tiers[0].cache_read, 5e-7);
  // One cache-write price means both lifetimes.
  EXPECT_EQ(tiers[0].cache_write, 3.75e-6);
  EXPECT_EQ(tiers[0].cache_write_hour, 3.75e-6);

  EXPECT_EQ(tiers[1].input, 1e-6);
  // Fallback works price by price: this interval sets only its input price, so its hourly cache
  // write is still the base 4e-6.
  EXPECT_EQ(tiers[1].cache_write_hour, 4e-6);

  // The base prices times the multipliers: input 2e-6 × 2 = 4e-6 and output 8e-6 × 1.5 = 1.2e-5.
  // The one cache-write multiplier scales both lifetimes, 2.5e-6 to 5e-6 and 4e-6 to 8e-6.
  // Products of doubles may differ in the last bits, hence the tolerant comparison.
  EXPECT_DOUBLE_EQ(*tiers[2].input, 4e-6);
  EXPECT_DOUBLE_EQ(*tiers[2].output, 1.2e-5);
  EXPECT_DOUBLE_EQ(*tiers[2].cache_write, 5e-6);
  EXPECT_DOUBLE_EQ(*tiers[2].cache_write_hour, 8e-6);

  // With neither own nor base prices there is nothing to scale. The tier is still listed, with its
  // prices absent.
  PlazaPrice bare{.intervals = {{.min_tokens = 0}}};
  auto none = ByTokens(bare);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].input, nullopt);
  EXPECT_EQ(none[0].cache_write_hour, nullopt);
}

// Both functions run on the same price because they can differ. In the row with named tiers,
// `ByCall` lists the intervals' prices and leaves out the record's 0.3, while `PerCall` returns
// that 0.3. The interval without a per-call price is dropped, and the one with a minimum of 5
// stays ahead of those with 0, so nothing is sorted here.
TEST(ByCall, TiersOrTheSinglePrice) {
  struct Case {
    const char* name;
    std::optional<PlazaPrice> price;
    std::vector<std::pair<std::string, double>> tiers;
    std::optional<double> each;
  } cases[] = {
      {"no price", nullopt, {}, nullopt},
      {"billed by token",
       PlazaPrice{.billing_mode = "token", .per_request_price = 0.1},
       {},
       nullopt},
      {"image output price only",
       PlazaPrice{.billing_mode = "image", .image_output_price = 0.04},
       {{"", 0.04}},
       0.04},
      {"per request wins over image output",
       PlazaPrice{.billing_mode = "image", .per_request_price = 0.05, .image_output_price = 0.04},
       {{"", 0.05}},
       0.05},
      {"named tiers in the site's order",
       PlazaPrice{.billing_mode = "video",
                  .per_request_price = 0.3,
                  .intervals = {{.min_tokens = 5, .tier_label = "1080p", .per_request_price = 0.5},
                                {.min_tokens = 0, .per_request_price = 0.2},
                                {.min_tokens = 0, .tier_label = "tokens", .input_price = 1}}},
       {{"1080p", 0.5}, {"", 0.2}},
       0.3},
      {"nothing per call", PlazaPrice{.billing_mode = "image"}, {}, nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, double>> got;
    // Pairs can be compared as a whole vector, which checks names, prices, order and count
    // together.
    for (const auto& t : ByCall(c.price)) got.emplace_back(t.tier, t.price);
    EXPECT_EQ(got, c.tiers);
    EXPECT_EQ(PerCall(c.price), c.each);
  }
}

TEST(PlazaGroup, RatesByMode) {
  // Image has its own rate switched on. Video's is switched off, so its multiplier of 3 must have
  // no effect.
  PlazaGroup g{.rate_multiplier = 1.2,
               .image_rate_independent = true,
               .image_rate_multiplier = 0.8,
               .video_rate_independent = false,
               .video_rate_multiplier = 3};
  EXPECT_EQ(g.Rate(), 1.2);
  EXPECT_EQ(g.RateFor(BillingMode::image), 0.8);
  EXPECT_EQ(g.RateFor(BillingMode::video), 1.2);
  EXPECT_EQ(g.RateFor(BillingMode::token), 1.2);
  EXPECT_EQ(g.RateFor(BillingMode::call), 1.2);
  // A user's rate replaces the group's instead of multiplying it: the result is 0.5, not 0.6. The
  // independent image rate is untouched.
  g.user_rate_multiplier = 0.5;
  EXPECT_EQ(g.Rate(), 0.5);
  EXPECT_EQ(g.RateFor(BillingMode::image), 0.8);
  EXPECT_EQ(g.RateFor(BillingMode::token), 0.5);
}

// The match is exact and case-sensitive. Empty text means token billing, while unknown text such
// as "Image" falls to per-call billing.
TEST(PlazaPrice, TheSitesBillingModeText) {
  struct Case {
    const char* site;
    BillingMode want;
  } cases[] = {
      {"", BillingMode::token},           {"token", BillingMode::token},
      {"image", BillingMode::image},      {"video", BillingMode::video},
      {"per_request", BillingMode::call}, {"Image", BillingMode::call},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    EXPECT_EQ(billingMode(c.site), c.want);
  }
}

class PlazaTest : public testing::SiteTest {};

TEST_F(PlazaTest, ReadsTheGroupsWithTheUsersRate) {
  auto client = newClient();
  signIn(*client);
  auto groups = client->ModelPlaza(ctx_);
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_FALSE(groups->empty());
  const PlazaGroup* cheap = nullptr;
  for (const auto& g : *groups) {
    // The group is found by id, so the test does not depend on the site's order. The pointer
    // refers into `groups` and is valid only while that result lives.
    if (g.id == 2) cheap = &g;
  }
  ASSERT_NE(cheap, nullptr);
  // The group's own multiplier stays readable beside the user's rate, which takes effect through
  // `Rate()`.
  EXPECT_EQ(cheap->rate_multiplier, 0.55);
  EXPECT_EQ(cheap->Rate(), 0.5);  // the demo user's own rate for this group
  ASSERT_FALSE(cheap->models.empty());
  EXPECT_FALSE(ByTokens(cheap->models[0].pricing).empty());
}

}  // namespace
}  // namespace vel::platform
