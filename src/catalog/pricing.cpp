// Price facts and the price arithmetic over them.

#include "catalog/pricing.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "catalog/pricing_messages.h"

namespace vel::catalog {

namespace {

using platform::BillingMode;

constexpr double kMillion = 1000000;

// The three reads side by side; each writes only its own members of the facts.
PriceFacts readFacts(const Context& ctx, const PriceReaders& readers) {
  // facts lives outside the inner block because leaving that block joins both jthreads, so their
  // writes are finished before facts is returned.
  PriceFacts facts;
  {
    std::jthread plaza([&] {
      if (!readers.plaza) return;
      auto groups = readers.plaza(ctx);
      if (!groups) return;
      // Set even when the site lists no groups, so an empty plaza differs from one that could not
      // be read. If an id occurs twice, the later group wins.
      facts.open = true;
      for (auto& g : *groups) facts.plaza.insert_or_assign(g.id, std::move(g));
    });
    std::jthread checkout([&] {
      if (!readers.checkout) return;
      auto c = readers.checkout(ctx);
      // A zero or negative multiplier leaves top_up at 0, meaning unknown, since the price
      // arithmetic divides by it.
      if (c && c->balance_recharge_multiplier > 0) facts.top_up = c->balance_recharge_multiplier;
    });
    if (readers.rate) {
      if (auto rate = readers.rate(ctx)) facts.rate = std::move(*rate);
    }
  }
  return facts;
}

std::optional<double> scaled(const std::optional<double>& v, double factor) {
  if (!v) return std::nullopt;
  return *v * factor;
}

// The unit of a per-call price: its code for the window and its text.
struct Unit {
  const char* code;
  const char* text;
};

Unit unitOf(BillingMode mode) {
  if (mode == BillingMode::image) return {"image", msg::kUnitImage};
  if (mode == BillingMode::video) return {"second", msg::kUnitSecond};
  return {"call", msg::kUnitCall};
}

std::optional<ModelPrice> callPrice(const platform::PlazaModel& m, BillingMode mode, double rate,
                                    double topUp) {
  std::vector<platform::CallTier> tiers;
  // The fixed video tiers replace the plaza's entirely, so such a model gets a price even when the
  // plaza gives it none.
  if (auto fixed = videoDefault(m.name); !fixed.empty()) {
    tiers.assign(fixed.begin(), fixed.end());
  } else {
    tiers = platform::ByCall(m.pricing);
  }
  if (topUp <= 0 || tiers.empty()) return std::nullopt;
  // Tiers that all cost the same are one price; listing them would only suggest a choice.
  double first = tiers.front().price;
  // Two tiers at 0.04 become one with an empty label, while 0.05 and 0.07 stay two.
  if (tiers.size() > 1 &&
      std::all_of(tiers.begin(), tiers.end(), [&](const auto& t) { return t.price == first; })) {
    tiers = {platform::CallTier{"", first}};
  }

  ModelPrice p;
  p.rate = rate;
  Unit unit = unitOf(mode);
  p.unit = unit.text;
  p.unit_code = unit.code;
  if (mode == BillingMode::video) {
    p.note = msg::kVideoNote;
    p.note_code = "video_default";
  }
  p.each.reserve(tiers.size());
  // A base price of 0.05 at rate 2 and topUp 10 becomes 0.05 × 2 / 10 = 0.01 yuan.
  for (const auto& t : tiers) p.each.push_back(CallPrice{t.tier, t.price * rate / topUp});
  // The headline price is the first tier, not the cheapest, so the order of the tiers matters.
  p.site_call = p.each.front().site;
  // The fixed list price wins over the plaza's own. Failing that, the per-request price is
  // preferred to the image output price, and without either the member stays empty.
  if (auto official = officialEach(m.name)) {
    p.official_call = official;
  } else if (m.official_pricing) {
    p.official_call = m.official_pricing->per_request_price
                          ? m.official_pricing->per_request_price
                          : m.official_pricing->image_output_price;
  }
  return p;
}

std::optional<ModelPrice> tokenPrice(const platform::PlazaModel& m, double rate, double topUp) {
  if (!m.pricing) return std::nullopt;
  auto tiers = platform::ByTokens(m.pricing);
  // The first tier supplies the main price, so it must have both an input and an output price.
  // topUp is a divisor and has to be positive.
  if (topUp <= 0 || tiers.empty() || !tiers.front().input || !tiers.front().output) {
    return std::nullopt;
  }
  // RMB per million tokens: the per-token dollar price, the group's multiplier, then
  // the yuan each dollar of balance costs.
  auto site = [&](double perToken) { return perToken * rate * kMillion / topUp; };
  auto siteOf = [&](const std::optional<double>& perToken) -> std::optional<double> {
    if (!perToken) return std::nullopt;
    return site(*perToken);
  };

  const auto& first = tiers.front();
  ModelPrice p;
  // An input price of 0.000003 dollars a token at rate 0.7 and topUp 1 gives 0.000003 × 0.7 ×
  // 1000000 / 1 = 2.1 yuan per million tokens.
  p.site_in = site(*first.input);
  p.site_out = site(*first.output);
  p.site_cache_read = siteOf(first.cache_read);
  p.site_cache_write = siteOf(first.cache_write);
  p.site_cache_write_1h = siteOf(first.cache_write_hour);
  p.tier = first.tier;
  // A labelled first tier is what makes a price tiered; without a label, further tiers are not
  // listed. Further tiers lacking an input or output price are passed over.
  if (!p.tier.empty()) {
    p.basis = m.long_context_basis;
    for (size_t i = 1; i < tiers.size(); ++i) {
      const auto& t = tiers[i];
      if (!t.input || !t.output) continue;
      p.longer.push_back(PriceTier{t.tier, site(*t.input), site(*t.output), siteOf(t.cache_read)});
    }
  }

  auto official = platform::ByTokens(m.official_pricing);
  // The vendor's first tier alone is used. If either direction is missing, both official prices
  // stay empty and saving passes over the model.
  if (!official.empty() && official.front().input && official.front().output) {
    const auto& o = official.front();
    p.official_in = *o.input * kMillion;
    p.official_out = *o.output * kMillion;
    p.official_cache_read = scaled(o.cache_read, kMillion);
    p.official_cache_write = scaled(o.cache_write, kMillion);
    p.official_cache_write_1h = scaled(o.cache_write_hour, kMillion);
  }
  return p;
}

}  // namespace

std::shared_ptr<const PriceFacts> PriceBook::prices(const Context& ctx, int64_t userId,
                                                    const PriceReaders& readers) {
  auto facts = cache_.get(ctx, userId, [&](const Context& c) { return readFacts(c, readers); });
  // Empty facts have top_up 0, for which note and saving return nothing, so callers need no
  // separate failure path.
  if (!facts) return std::make_shared<const PriceFacts>();
  return *facts;
}

std::optional<PriceNote> note(const PriceFacts& facts) {
  if (facts.top_up <= 0 || facts.rate.usd_cny <= 0) return std::nullopt;
  // The values are matched to the members by position, so reordering the fields of PriceNote could
  // swap its strings without a compile error.
  return PriceNote{facts.top_up,    facts.rate.usd_cny, facts.rate.source,
                   facts.rate.date, facts.open,         facts.rate.source_code};
}

BillingMode callMode(const platform::PlazaModel& model) {
  // Comes before the pricing test so that these videos count as video even without plaza pricing.
  // Another model without pricing counts as token, for which tokenPrice then returns none.
  if (!videoDefault(model.name).empty()) return BillingMode::video;
  if (!model.pricing) return BillingMode::token;
  return platform::billingMode(model.pricing->billing_mode);
}

std::optional<ModelPrice> modelPrice(const platform::PlazaGroup& group,
                                     const platform::PlazaModel& model, double topUp) {
  BillingMode mode = callMode(model);
  double rate = group.RateFor(mode);
  if (mode == BillingMode::token) return tokenPrice(model, rate, topUp);
  return callPrice(model, mode, rate, topUp);
}

std::optional<Saving> saving(const PriceFacts& facts, const platform::Group& group) {
  const double topUp = facts.top_up;
  const double usdCny = facts.rate.usd_cny;
  if (topUp <= 0 || usdCny <= 0) return std::nullopt;

  if (auto it = facts.plaza.find(group.id); it != facts.plaza.end()) {
    const platform::PlazaGroup& g = it->second;
    std::optional<Saving> found;
    for (const auto& m : g.models) {
      auto p = modelPrice(g, m, topUp);
      // Per-call prices leave official_in empty and drop out here, so the range rests on token
      // prices.
      if (!p || !p->official_in || !p->official_out) continue;
      double official = *p->official_in + *p->official_out;
      if (official <= 0) continue;
      // Input and output weigh the same, a million tokens each. Site prices of 2.1 + 10.5 yuan
      // against 3 + 15 dollars at 7 yuan a dollar give 1 - 12.6 / 126 = 0.9.
      double s = 1 - (p->site_in + p->site_out) / (official * usdCny);
      if (!found) {
        found = Saving{s, s, g.Rate(), false};
      } else {
        found->low = std::min(found->low, s);
        found->high = std::max(found->high, s);
      }
    }
    // A listed group without a comparable model falls through to the estimate.
    if (found) return found;
  }

  // Without comparable prices, assume the site's base prices are the vendor's: then
  // only the multiplier and the cost of a dollar of balance separate the two.
  if (group.rate_multiplier <= 0) return std::nullopt;
  // Multiplier 0.7 with top_up 1 and 7 yuan a dollar gives 1 - 0.7 / 7 = 0.9; multiplier 14 gives
  // -1, twice the vendor's price.
  double s = 1 - group.rate_multiplier / (topUp * usdCny);
  return Saving{s, s, group.rate_multiplier, true};
}

std::optional<double> officialEach(std::string_view model) {
  static constexpr std::array<std::pair<std::string_view, double>, 4> kTable{{
      {"grok-imagine-image", 0.02},
      {"grok-imagine-image-2.0", 0.04},
      {"grok-imagine-video", 0.05},
      {"grok-imagine-video-1.5", 0.08},
  }};
  // Names must match exactly, case included, so each model version needs its own row.
  for (const auto& [name, price] : kTable) {
    if (name == model) return price;
  }
  return std::nullopt;
}

std::span<const platform::CallTier> videoDefault(std::string_view model) {
  // The returned span points into these vectors, so they must stay static to outlive the call.
  static const std::vector<platform::CallTier> kVideo10{{"480P", 0.05}, {"720P", 0.07}};
  static const std::vector<platform::CallTier> kVideo15{
      {"480P", 0.08}, {"720P", 0.14}, {"1080P", 0.25}};
  if (model == "grok-imagine-video") return kVideo10;
  if (model == "grok-imagine-video-1.5") return kVideo15;
  return {};
}

}  // namespace vel::catalog
