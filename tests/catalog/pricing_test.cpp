/*
 * Checks how a plaza group's models are priced in RMB, how much a group saves against the vendors,
 * and how the price facts behind both are fetched and kept. The first tests build plaza models by
 * hand and pass them straight to the pricing functions with a group and a top-up figure. The
 * saving and note tests put such models, a top-up and an exchange rate into a PriceFacts. The last
 * tests get a PriceFacts from a PriceBook, whose three readers are replaced by counting, failing
 * or blocking ones and whose clock is mostly a hand-moved one. Prices go in as dollars per token
 * or per call, and the expected figures follow from the multiplier and the top-up.
 */
#include "catalog/pricing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <latch>

#include "core/json.h"

namespace vel::catalog {
namespace {

using platform::PlazaGroup;
using platform::PlazaModel;
using platform::PlazaPrice;
using platform::PlazaTier;

// Takes dollars per token, so 3e-6 means 3 per million. The billing mode stays at its default,
// which these tests expect to be treated as token billing.
PlazaPrice tokens(double in, double out) {
  PlazaPrice p;
  p.input_price = in;
  p.output_price = out;
  return p;
}

// Tiers are pushed in the order given, which matters because the per-call tests expect that order
// back.
PlazaPrice perCall(std::string mode, std::vector<std::pair<std::string, double>> tiers) {
  PlazaPrice p;
  p.billing_mode = std::move(mode);
  for (auto& [label, price] : tiers) {
    PlazaTier t;
    t.tier_label = label;
    t.per_request_price = price;
    p.intervals.push_back(t);
  }
  return p;
}

// The id is fixed at 7, so a test that puts several groups into one plaza has to give them ids of
// their own.
PlazaGroup groupAt(double rate) {
  PlazaGroup g;
  g.id = 7;
  g.rate_multiplier = rate;
  return g;
}

// Keeps the order in which the object yields its members. Comparing the result with a list
// therefore checks the order of the keys as well as which ones are present.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

// ---- callMode ----

TEST(CallMode, FollowsTheSitesBillingModeExceptForKnownVideos) {
  struct Case {
    const char* name;
    std::optional<std::string> mode;  // nullopt: no site pricing
    std::string_view want;
  } cases[] = {
      {"gpt-4o", std::nullopt, "token"},
      {"gpt-4o", "", "token"},
      {"gpt-4o", "token", "token"},
      {"gpt-image-1", "image", "image"},
      {"some-video", "video", "video"},
      {"web-search", "per_request", "call"},
      // The fixed video table wins over whatever the site says, pricing or not.
      {"grok-imagine-video", std::nullopt, "video"},
      {"grok-imagine-video-1.5", "token", "video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.mode.value_or("(none)"));
    PlazaModel m;
    m.name = c.name;
    // Pricing is set only when the case has a mode, so a model without pricing and one whose
    // pricing has an empty mode are tested as two different inputs.
    if (c.mode) {
      m.pricing = PlazaPrice{};
      m.pricing->billing_mode = *c.mode;
    }
    EXPECT_EQ(nameOf(callMode(m)), c.want);
  }
}

// ---- modelPrice: token billing ----

TEST(ModelPrice, TokenPriceIsRmbPerMillionAtTheGroupMultiplier) {
  PlazaModel m;
  m.name = "claude-sonnet";
  m.pricing = tokens(3e-6, 15e-6);
  // The site gets a cache read price only and the vendor a cache write price only, so a value
  // copied from one side to the other would show up below.
  m.pricing->cache_read_price = 0.3e-6;
  m.official_pricing = tokens(3e-6, 15e-6);
  m.official_pricing->cache_write_price = 3.75e-6;

  auto p = modelPrice(groupAt(1.5), m, 1);
  ASSERT_TRUE(p);
  // 3e-6 dollars × 1,000,000 tokens × multiplier 1.5 ÷ top-up 1 = 4.5; the output price goes the
  // same way from 15 to 22.5.
  EXPECT_NEAR(p->site_in, 4.5, 1e-9);
  EXPECT_NEAR(p->site_out, 22.5, 1e-9);
  ASSERT_TRUE(p->site_cache_read);
  EXPECT_NEAR(*p->site_cache_read, 0.45, 1e-9);
  EXPECT_FALSE(p->site_cache_write);
  ASSERT_TRUE(p->official_in && p->official_out && p->official_cache_write);
  // The vendor's figures are scaled to a million tokens but not by the group's multiplier: 3 stays
  // 3 although the group charges 1.5 times.
  EXPECT_NEAR(*p->official_in, 3, 1e-9);
  EXPECT_NEAR(*p->official_out, 15, 1e-9);
  EXPECT_NEAR(*p->official_cache_write, 3.75, 1e-9);
  EXPECT_FALSE(p->rate) << "token prices carry no multiplier";

  // Half a dollar of balance per yuan doubles every RMB figure.
  auto dear = modelPrice(groupAt(1.5), m, 0.5);
  ASSERT_TRUE(dear);
  // 3 × 1.5 ÷ 0.5 = 9. The top-up is a divisor, which is why the tests further down expect no
  // price when it is zero or negative.
  EXPECT_NEAR(dear->site_in, 9, 1e-9);

  // The member names the page reads, and nothing a per-call price would add.
  auto keys = keysOf(json::toValue(*p));
  // Optional members without a value are absent rather than null: the vendor has no cache read
  // price here and the site no cache write price, so neither key appears.
  EXPECT_EQ(keys, (std::vector<std::string>{"official_in", "official_out", "official_cache_write",
                                            "site_in", "site_out", "site_cache_read"}));
}

TEST(ModelPrice, TieredTokenPriceListsTheFurtherTiers) {
  PlazaModel m;
  m.name = "gemini-pro";
  m.long_context_basis = "whole_request";
  m.pricing = tokens(1e-6, 10e-6);
  PlazaTier high;  // sent first: the tiers are ordered by their minimum
  high.min_tokens = 200000;
  // This tier has no input price of its own, so its input is the model's base price times 2.
  high.input_multiplier = 2;
  high.output_multiplier = 1.5;
  high.cache_read_price = 0.5e-6;
  PlazaTier low;
  low.min_tokens = 0;
  low.max_tokens = 200000;
  PlazaTier call;  // a per-call interval is not a token tier
  call.per_request_price = 0.1;
  // Has an input price but neither an output price nor a multiplier, so no complete price can be
  // made for it.
  PlazaTier noOutput;
  noOutput.min_tokens = 1000000;
  noOutput.input_price = 5e-6;
  // Without a base output price a tier can't fall back on one, so the output figures below have to
  // come from the tiers themselves.
  m.pricing->output_price.reset();
  m.pricing->intervals = {high, low, call, noOutput};
  // Output only for the tiers that name it.
  m.pricing->intervals[0].output_price = 15e-6;
  // Index 0 is the high tier and index 1 the low one, because the list still has the order in
  // which it was assigned; sorting happens inside modelPrice.
  m.pricing->intervals[1].output_price = 10e-6;

  auto p = modelPrice(groupAt(1), m, 1);
  ASSERT_TRUE(p);
  // The tier with the lowest minimum supplies the main price although it was sent second. Its
  // label comes from its upper bound, 200000, while the next tier is labelled from its lower
  // bound.
  EXPECT_EQ(p->tier, "≤200K");
  EXPECT_EQ(p->basis, "whole_request");
  // The low tier names no input price, so the base 1e-6 applies and gives 1 per million.
  EXPECT_NEAR(p->site_in, 1, 1e-9);
  EXPECT_NEAR(p->site_out, 10, 1e-9);
  // Of the four intervals the low one became the main price and the per-call and output-less ones
  // were dropped, which leaves the high tier.
  ASSERT_EQ(p->longer.size(), 1u) << "a tier without an output price is left out";
  EXPECT_EQ(p->longer[0].tier, ">200K");
  // Base input 1 × multiplier 2 = 2 per million; the output of 15 is the price the tier names
  // itself.
  EXPECT_NEAR(p->longer[0].site_in, 2, 1e-9);
  EXPECT_NEAR(p->longer[0].site_out, 15, 1e-9);
  ASSERT_TRUE(p->longer[0].site_cache_read);
  EXPECT_NEAR(*p->longer[0].site_cache_read, 0.5, 1e-9);
  EXPECT_FALSE(p->official_in) << "no official pricing, no official price";
}

TEST(ModelPrice, NoPriceWithoutAUsableSitePrice) {
  PlazaModel noPricing;
  noPricing.name = "mystery";
  noPricing.official_pricing = tokens(1e-6, 2e-6);

  PlazaModel noOutput;
  noOutput.name = "half";
  noOutput.pricing = tokens(1e-6, 0);
  // The price is removed, not left at 0: a missing output price is what makes the model
  // unpriceable in this case.
  noOutput.pricing->output_price.reset();

  PlazaModel callNoTiers;
  callNoTiers.name = "empty-call";
  callNoTiers.pricing = perCall("image", {});

  // Priced completely, so the two cases that use it fail on the top-up alone.
  PlazaModel fine;
  fine.name = "fine";
  fine.pricing = tokens(1e-6, 2e-6);

  // Has no site pricing but a name from the fixed video table. Even a price from that table needs
  // a top-up to be turned into RMB.
  PlazaModel video;
  video.name = "grok-imagine-video";

  struct Case {
    const char* what;
    // Holds a reference, so the models above must stay alive while the table is in use.
    const PlazaModel& model;
    double top_up;
  } cases[] = {
      {"no site pricing", noPricing, 1},          {"no output price", noOutput, 1},
      {"per-call without tiers", callNoTiers, 1}, {"token price, top-up unknown", fine, 0},
      {"token price, negative top-up", fine, -1}, {"fixed video, top-up unknown", video, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(modelPrice(groupAt(1), c.model, c.top_up));
  }
}

// ---- modelPrice: per-call billing ----

TEST(ModelPrice, EqualCallTiersCollapseIntoOneUnlabelledPrice) {
  PlazaModel m;
  m.name = "flux";
  m.pricing = perCall("image", {{"1K", 0.05}, {"2K", 0.05}, {"4K", 0.05}});
  auto p = modelPrice(groupAt(2), m, 0.5);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->each.size(), 1u);
  EXPECT_EQ(p->each[0].tier, "");
  // 0.05 dollars × multiplier 2 ÷ top-up 0.5 = 0.2. The three equal tiers are reported once,
  // without a label, since the label would make no difference to the price.
  EXPECT_NEAR(p->each[0].site, 0.2, 1e-12);
  EXPECT_EQ(p->unit, "张");
  ASSERT_TRUE(p->rate);
  EXPECT_EQ(*p->rate, 2);
  EXPECT_EQ(p->site_in, 0);
  EXPECT_EQ(p->site_out, 0);

  // Unlabelled, the tier leaves its label out; site_in and site_out always stay.
  auto v = json::toValue(*p);
  EXPECT_EQ(json::dump(v["each"]), R"([{"site":0.2}])");
  // The note, its code and the vendor's price have no value here and so are missing from the keys.
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"site_in", "site_out", "rate", "unit", "unit_code",
                                                 "site_call", "each"}));

  // One differing tier keeps them all, in the site's order.
  m.pricing = perCall("image", {{"1K", 0.05}, {"2K", 0.05}, {"4K", 0.08}});
  p = modelPrice(groupAt(1), m, 1);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->each.size(), 3u);
  EXPECT_EQ(p->each[2].tier, "4K");
  // Here 0.05 is both the first tier's price and the lowest one, so this check doesn't tell which
  // of the two rules picks site_call.
  EXPECT_NEAR(*p->site_call, 0.05, 1e-12);
}

TEST(ModelPrice, FixedVideoTiersOverrideTheSite) {
  PlazaModel m;
  m.name = "grok-imagine-video-1.5";
  // A price the fixed table must displace; if the site's tiers were used, 9.99 would appear in the
  // results.
  m.pricing = perCall("video", {{"any", 9.99}});
  PlazaGroup g = groupAt(1);
  // With this flag set, the video multiplier of 2 applies instead of the group's own 1.
  g.video_rate_independent = true;
  g.video_rate_multiplier = 2;

  auto p = modelPrice(g, m, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->unit, "秒");
  EXPECT_EQ(p->unit_code, "second");
  EXPECT_EQ(p->note, "未写时长按 8 秒计");
  EXPECT_EQ(p->note_code, "video_default");
  ASSERT_TRUE(p->rate);
  EXPECT_EQ(*p->rate, 2);
  struct Want {
    const char* tier;
    // The vendor's price per second times 2: the first tier is 0.08 × 2 ÷ 1 = 0.16.
    double site;
  } want[] = {{"480P", 0.16}, {"720P", 0.28}, {"1080P", 0.5}};
  ASSERT_EQ(p->each.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].tier);
    EXPECT_EQ(p->each[i].tier, want[i].tier);
    EXPECT_NEAR(p->each[i].site, want[i].site, 1e-12);
  }
  EXPECT_NEAR(*p->site_call, 0.16, 1e-12);
  ASSERT_TRUE(p->official_call);
  // The vendor's price stays at 0.08, untouched by the multiplier that turned it into the site's
  // 0.16.
  EXPECT_EQ(*p->official_call, 0.08);
}

TEST(ModelPrice, CallUnitRateAndOfficialPriceByMode) {
  PlazaGroup g = groupAt(1.5);
  // The image multiplier replaces the group's 1.5 and isn't multiplied with it: the image cases
  // expect 0.5, not 0.75.
  g.image_rate_independent = true;
  g.image_rate_multiplier = 0.5;

  // Carries both kinds of vendor price, so the expected 0.03 shows that the per-request price goes
  // before the image output price of 0.9.
  PlazaPrice officialPerRequest;
  officialPerRequest.billing_mode = "image";
  officialPerRequest.per_request_price = 0.03;
  officialPerRequest.image_output_price = 0.9;
  // With no per-request price, the image output price of 0.04 is the one reported.
  PlazaPrice officialImageOutput;
  officialImageOutput.billing_mode = "image";
  officialImageOutput.image_output_price = 0.04;

  struct Case {
    const char* name;
    std::string mode;
    std::optional<PlazaPrice> official;
    const char* unit;
    const char* unitCode;
    double rate;
    std::optional<double> official_call;
  } cases[] = {
      {"gpt-image-1", "image", officialPerRequest, "张", "image", 0.5, 0.03},
      {"gpt-image-1", "image", officialImageOutput, "张", "image", 0.5, 0.04},
      {"gpt-image-1", "image", std::nullopt, "张", "image", 0.5, std::nullopt},
      // The fixed table names the vendor's price even against the plaza's.
      {"grok-imagine-image", "image", officialPerRequest, "张", "image", 0.5, 0.02},
      // Any other mode bills per call at the group's own multiplier.
      {"web-search", "per_request", std::nullopt, "次", "call", 1.5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.mode);
    PlazaModel m;
    m.name = c.name;
    m.pricing = perCall(c.mode, {});
    // A flat price stands in for the empty tier list. It is what separates these models from the
    // per-call model without tiers, which gets no price.
    m.pricing->per_request_price = 0.1;
    m.official_pricing = c.official;
    auto p = modelPrice(g, m, 1);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->unit, c.unit);
    EXPECT_EQ(p->unit_code, c.unitCode);
    EXPECT_EQ(*p->rate, c.rate);
    ASSERT_EQ(p->each.size(), 1u);
    // The image cases give 0.1 × 0.5 = 0.05 and the web search gives 0.1 × 1.5 = 0.15, with the
    // top-up at 1.
    EXPECT_NEAR(p->each[0].site, 0.1 * c.rate, 1e-12);
    EXPECT_EQ(p->official_call, c.official_call);
    EXPECT_EQ(p->note, "");
    EXPECT_EQ(p->note_code, "");
  }
}

// ---- saving and the price note ----

PriceFacts factsWith(double topUp, double usdCny) {
  PriceFacts f;
  f.open = true;
  f.top_up = topUp;
  // The fields are yuan per dollar, the source's label and the date; the price note test expects
  // this label and date in its JSON.
  f.rate = fx::Rate{usdCny, "test", "2026-01-02"};
  return f;
}

// The first two prices are the site's and the last two the vendor's, in dollars per token.
PlazaModel priced(const char* name, double in, double out, double officialIn, double officialOut) {
  PlazaModel m;
  m.name = name;
  m.pricing = tokens(in, out);
  m.official_pricing = tokens(officialIn, officialOut);
  return m;
}

TEST(Saving, FromPlazaPricesAgainstTheVendors) {
  PriceFacts f = factsWith(1, 7.2);
  PlazaGroup g = groupAt(1.5);
  // Differs from the group's multiplier so that the result shows which one was used: with 3, the
  // low saving would be 1 − 54 ÷ 129.6, about 0.583, instead of 0.792.
  g.user_rate_multiplier = 1.5;
  g.rate_multiplier = 3;  // the user's own multiplier wins
  g.models = {
      priced("sonnet", 3e-6, 15e-6, 3e-6, 15e-6),  // 1 − 27 ÷ (18 × 7.2)
      priced("cheap", 1e-6, 1e-6, 3e-6, 15e-6),    // 1 − 3 ÷ (18 × 7.2)
      priced("free-official", 1e-6, 1e-6, 0, 0),   // nothing to compare with
  };
  // Deliberately expensive: (100 + 100) × 1.5 = 300 yuan per million. If it were compared with
  // anything near the other models' vendor prices, the low end would fall below zero.
  PlazaModel noOfficial;
  noOfficial.name = "no-official";
  noOfficial.pricing = tokens(100e-6, 100e-6);
  g.models.push_back(noOfficial);
  f.plaza[g.id] = g;

  platform::Group site;
  site.id = g.id;
  // A multiplier that must not be used, because the plaza lists comparable models for this group.
  // Taken as an estimate it would give a far higher saving.
  site.rate_multiplier = 0.1;
  auto s = saving(f, site);
  ASSERT_TRUE(s);
  // The site's side is (3 + 15) × 1.5 = 27 yuan and the vendor's is 18 dollars × 7.2 = 129.6 yuan.
  // The cheap model costs (1 + 1) × 1.5 = 3 yuan and sets the high end.
  EXPECT_NEAR(s->low, 1 - 27 / (18 * 7.2), 1e-9);
  EXPECT_NEAR(s->low, 0.7917, 1e-4);
  EXPECT_NEAR(s->high, 1 - 3 / (18 * 7.2), 1e-9);
  EXPECT_EQ(s->rate, 1.5);
  EXPECT_FALSE(s->estimated);
  // A false estimated flag is left out of the JSON altogether.
  EXPECT_EQ(json::dump(json::toValue(Saving{0.25, 0.5, 0.75, false})),
            R"({"low":0.25,"high":0.5,"rate":0.75})");
}

TEST(Saving, EstimatedFromTheMultiplierOrNone) {
  // Its multiplier of 1 differs from the 0.5 of the group passed in, so the estimate can be seen
  // to come from the latter.
  PlazaGroup listedWithoutOfficial = groupAt(1);
  listedWithoutOfficial.id = 9;
  PlazaModel m;
  m.name = "x";
  m.pricing = tokens(1e-6, 1e-6);
  listedWithoutOfficial.models = {m};

  struct Case {
    const char* what;
    double top_up, usd_cny;
    // Group 9 is in the plaza below and group 5 is not; both must end in the same estimate.
    int64_t group_id;
    double multiplier;
    std::optional<double> want;
  } cases[] = {
      {"missing from the plaza", 1, 7, 5, 0.5, 1 - 0.5 / 7},
      {"listed, nothing comparable", 1, 7, 9, 0.5, 1 - 0.5 / 7},
      {"no multiplier", 1, 7, 5, 0, std::nullopt},
      {"top-up unknown", 0, 7, 5, 0.5, std::nullopt},
      {"rate unknown", 1, 0, 5, 0.5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PriceFacts f = factsWith(c.top_up, c.usd_cny);
    f.plaza[9] = listedWithoutOfficial;
    platform::Group g;
    g.id = c.group_id;
    g.rate_multiplier = c.multiplier;
    auto s = saving(f, g);
    ASSERT_EQ(s.has_value(), c.want.has_value());
    // Both sides are empty at this point, so there are no figures to compare.
    if (!s) continue;
    EXPECT_NEAR(s->low, *c.want, 1e-9);
    // An estimate rests on one multiplier rather than on a range of models, so both ends are the
    // same number.
    EXPECT_EQ(s->low, s->high);
    EXPECT_EQ(s->rate, c.multiplier);
    EXPECT_TRUE(s->estimated);
  }
  platform::Group half;
  half.id = 5;
  half.rate_multiplier = 0.5;
  // 1 − 0.5 ÷ (1 × 7) = 0.92857; the plaza is empty here, so this too is an estimate.
  EXPECT_NEAR(saving(factsWith(1, 7), half)->low, 0.9286, 1e-4);
}

TEST(PriceNote, OnlyWithTopUpAndRate) {
  PriceFacts f = factsWith(0.5, 7.1);
  // A closed plaza doesn't suppress the note; it is only reported as false in it.
  f.open = false;
  auto n = note(f);
  ASSERT_TRUE(n);
  EXPECT_EQ(
      json::dump(json::toValue(*n)),
      R"({"top_up":0.5,"usd_cny":7.1,"fx_source":"test","fx_date":"2026-01-02","plaza":false})");

  // The source's code rides beside its label for the window to translate.
  f.rate = fx::rateFrom(fx::Source::preview, 7.1, "2026-01-02");
  EXPECT_EQ(
      json::dump(json::toValue(*note(f))),
      R"({"top_up":0.5,"usd_cny":7.1,"fx_source":"预览用的固定汇率","fx_source_code":"preview",)"
      R"("fx_date":"2026-01-02","plaza":false})");

  f.rate.date.clear();
  // An empty date is omitted, not sent as an empty string.
  EXPECT_EQ(json::toValue(*note(f)).count("fx_date"), 0u);
  EXPECT_FALSE(note(factsWith(0, 7.1)));
  EXPECT_FALSE(note(factsWith(0.5, 0)));
}

// ---- the price book ----

struct FakeClock {
  core::Clock::time_point t{std::chrono::hours(1000)};
  // The returned function reads t through this, so the clock must outlive the book and stay where
  // it is. Moving t forward takes effect on the book's next look.
  PriceBook::Now now() {
    return [this] { return t; };
  }
};

// Readers that count their calls and answer as told.
struct Site {
  // Atomic because the book runs its readers side by side on different threads.
  std::atomic<int> plaza_reads{0}, checkout_reads{0}, rate_reads{0};
  // Read when a reader is called, not when it is built, so a test can change it between fetches
  // without making new readers. It is a plain bool and must not change during a fetch.
  bool fail = false;
  double multiplier = 0.5;

  // The readers capture this, so the Site has to outlive them and any copies of them.
  PriceReaders readers() {
    PriceReaders r;
    r.plaza = [this](const Context&) -> Result<std::vector<PlazaGroup>> {
      ++plaza_reads;
      if (fail) return down(err("plaza down"));
      PlazaGroup a = groupAt(1);
      a.id = 3;
      PlazaGroup b = groupAt(2);
      b.id = 4;
      return std::vector<PlazaGroup>{a, b};
    };
    r.checkout = [this](const Context&) -> Result<platform::Checkout> {
      ++checkout_reads;
      if (fail) return down(err("checkout down"));
      platform::Checkout c;
      c.balance_recharge_multiplier = multiplier;
      return c;
    };
    r.rate = [this](const Context&) -> Result<fx::Rate> {
      ++rate_reads;
      if (fail) return down(err("no rate"));
      return fx::Rate{7.2, "fixed", ""};
    };
    return r;
  }
  static std::unexpected<Error> down(Error e) { return std::unexpected(std::move(e)); }
  // Adds up three separate loads, so the total is meaningful only while no fetch is running. One
  // complete fetch adds 3.
  int reads() const { return plaza_reads + checkout_reads + rate_reads; }
};

TEST(PriceBook, ReadsEachPartAndKeepsItTenMinutesPerUser) {
  FakeClock clock;
  PriceBook book(clock.now());
  Site site;
  auto readers = site.readers();

  auto f = book.prices(Context(), 1, readers);
  EXPECT_TRUE(f->open);
  EXPECT_EQ(f->plaza.size(), 2u);
  EXPECT_EQ(f->plaza.at(4).rate_multiplier, 2);
  EXPECT_EQ(f->top_up, 0.5);
  EXPECT_EQ(f->rate.usd_cny, 7.2);
  EXPECT_EQ(site.reads(), 3);

  clock.t += std::chrono::seconds(599);
  // Compares the shared pointers, so the second call has to return the very same object, not an
  // equal one.
  EXPECT_EQ(book.prices(Context(), 1, readers), f) << "same user, still fresh";
  EXPECT_EQ(site.reads(), 3);

  // 599 + 1 seconds makes exactly 600, the first age at which the facts count as stale.
  clock.t += std::chrono::seconds(1);
  book.prices(Context(), 1, readers);
  EXPECT_EQ(site.reads(), 6) << "600 seconds old: read again";

  book.prices(Context(), 2, readers);
  EXPECT_EQ(site.reads(), 9) << "another user";
  // No time has passed since this user's last fetch; the facts are gone because the second user's
  // replaced them.
  book.prices(Context(), 1, readers);
  EXPECT_EQ(site.reads(), 12) << "the book holds one user only";
}

TEST(PriceBook, FailedReadsLeaveTheirPartEmptyAndAreKept) {
  FakeClock clock;
  PriceBook book(clock.now());
  Site site;
  site.fail = true;
  auto readers = site.readers();

  auto f = book.prices(Context(), 1, readers);
  EXPECT_FALSE(f->open);
  EXPECT_TRUE(f->plaza.empty());
  EXPECT_EQ(f->top_up, 0);
  EXPECT_EQ(f->rate.usd_cny, 0);

  site.fail = false;
  // Half the keeping time, so the readers would now succeed but must not be asked.
  clock.t += std::chrono::seconds(300);
  EXPECT_FALSE(book.prices(Context(), 1, readers)->open) << "a failure is kept like a success";
  EXPECT_EQ(site.reads(), 3);

  // A checkout without a multiplier leaves the top-up unknown; no rate function at all
  // leaves the rate unknown; neither stops the plaza.
  site.multiplier = 0;
  readers.rate = nullptr;
  // Uses another user to force a fresh fetch without moving the clock past the kept failure.
  auto g = book.prices(Context(), 2, readers);
  EXPECT_TRUE(g->open);
  EXPECT_EQ(g->top_up, 0);
  EXPECT_EQ(g->rate.usd_cny, 0);
}

TEST(PriceBook, ReadsCutShortByTheCallerAreNotKept) {
  FakeClock clock;
  PriceBook book(clock.now());
  Site site;
  auto readers = site.readers();
  auto [ctx, cancel] = withCancel(Context());
  // Cancelled before the call, so the fetch runs under a context that has already ended.
  cancel();
  readers.plaza = [&](const Context& c) -> Result<std::vector<PlazaGroup>> {
    ++site.plaza_reads;
    return Site::down(c.err());
  };
  EXPECT_FALSE(book.prices(ctx, 1, readers)->open);

  readers = site.readers();
  // Same user and an unmoved clock: had the interrupted result been kept, it would be returned
  // here and the plaza would stay closed.
  EXPECT_TRUE(book.prices(Context(), 1, readers)->open) << "read again at once";
  EXPECT_EQ(site.plaza_reads, 2);
}

// Each reader waits until all three are in flight (with a generous way out so that a
// serial implementation fails rather than hangs) and notes how many it saw at once.
TEST(PriceBookConcurrency, TheThreeReadsRunSideBySide) {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0;
  auto meet = [&] {
    std::unique_lock lock(mu);
    most = std::max(most, ++inFlight);
    cv.notify_all();
    // Waits on the highest count, not the current one. The first reader to leave lowers inFlight,
    // and one that wakes later would then miss the condition and sit out the timeout.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return most >= 3; });
    --inFlight;
  };
  PriceReaders r;
  r.plaza = [&](const Context&) -> Result<std::vector<PlazaGroup>> {
    meet();
    return std::vector<PlazaGroup>{};
  };
  r.checkout = [&](const Context&) -> Result<platform::Checkout> {
    meet();
    return platform::Checkout{};
  };
  r.rate = [&](const Context&) -> Result<fx::Rate> {
    meet();
    return fx::Rate{7, "x", ""};
  };
  PriceBook book;
  auto f = book.prices(Context(), 1, r);
  EXPECT_EQ(most, 3);
  // An empty plaza list that was read successfully still counts as open; only a failed read closes
  // it.
  EXPECT_TRUE(f->open);
  EXPECT_EQ(f->rate.usd_cny, 7);
}

// A plaza read that parks until the test lets it go.
struct ParkedPlaza {
  // Tells the test that the fetch has reached the plaza read; release then lets that read go on. A
  // latch can't be reset, so one ParkedPlaza serves a single plaza read.
  std::latch entered{1};
  std::latch release{1};
  PriceReaders wrap(PriceReaders readers) {
    // The original reader is copied into the new one, so the read is still counted by the Site
    // once it is released. The latches are reached through this, which must outlive the readers.
    auto plaza = readers.plaza;
    readers.plaza = [this, plaza](const Context& c) {
      entered.count_down();
      release.wait();
      return plaza(c);
    };
    return readers;
  }
};

// Callers arriving during a fetch wait for it and get its facts instead of fetching
// again; one whose context ends meanwhile gives up with empty facts and costs the
// fetch nothing.
TEST(PriceBookConcurrency, CallersDuringAFetchShareItOrGiveWay) {
  Site site;
  ParkedPlaza parked;
  auto readers = parked.wrap(site.readers());
  PriceBook book;
  // Each pointer is written by one thread and read only after that thread has been joined, so no
  // lock is needed.
  std::shared_ptr<const PriceFacts> first, second, hurried;
  std::jthread a([&] { first = book.prices(Context(), 1, readers); });
  // Without this wait another caller might start the fetch itself, and the test would no longer be
  // about arriving during one.
  parked.entered.wait();

  // Whether it reaches the book before or after its context ends, a caller whose
  // context has ended cannot wait for the running fetch.
  auto [ctx, cancel] = withCancel(Context());
  // The thread gets its own copy of the context, while the result is stored through a reference.
  std::jthread c([&, ctx = ctx] { hurried = book.prices(ctx, 1, readers); });
  cancel();
  // The fetch is still parked here, so this join can return only if the caller gave up without
  // waiting for it.
  c.join();
  ASSERT_TRUE(hurried);
  EXPECT_FALSE(hurried->open);

  // This one either waits for the fetch or comes after it: it must not fetch again.
  std::jthread b([&] { second = book.prices(Context(), 1, readers); });
  parked.release.count_down();
  a.join();
  b.join();
  EXPECT_EQ(site.plaza_reads, 1);
  // Both callers hold the same object, whether the second one waited or was served from the kept
  // facts.
  EXPECT_EQ(first, second);
  EXPECT_TRUE(first->open);
}

}  // namespace
}  // namespace vel::catalog
