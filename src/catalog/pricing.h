#pragma once
// What a group's models cost: the site's price in RMB beside the vendor's list price,
// the share the user saves against the vendor, and the price facts behind them.
//
// Site prices are kept in US dollars of balance; the user buys that balance in RMB
// at the top-up multiplier (dollars credited per yuan). A site price shown here is
// base price × group multiplier ÷ top-up multiplier, per million tokens for token
// prices. Official prices stay in US dollars, and the exchange rate bridges the two.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache.h"
#include "core/context.h"
#include "core/record.h"
#include "core/result.h"
#include "fx/rate.h"
#include "platform/account.h"
#include "platform/payment.h"
#include "platform/plaza.h"

namespace vel::catalog {

// What the three price reads of one user gave. A part whose read failed stays empty.
struct PriceFacts {
  std::map<int64_t, platform::PlazaGroup> plaza;  // by group id
  bool open = false;                              // the plaza read succeeded
  double top_up = 0;                              // 0: unknown
  fx::Rate rate;                                  // usd_cny 0: unknown
};

// The site reads behind the price facts. The Service passes its client's ModelPlaza
// and Checkout and the rate function it was given (which may be empty).
struct PriceReaders {
  std::function<Result<std::vector<platform::PlazaGroup>>(const Context&)> plaza;
  std::function<Result<platform::Checkout>(const Context&)> checkout;
  fx::RateFunc rate;
};

// The price facts of the last user, read again after ten minutes or for another user.
// One fetch runs at a time; callers arriving meanwhile wait for it and share its facts,
// or give up when their own context ends.
class PriceBook {
 public:
  using Now = core::FreshCache<PriceFacts>::Now;
  static constexpr std::chrono::seconds kFresh{600};

  explicit PriceBook(Now now = core::Clock::now) : cache_(kFresh, std::move(now)) {}

  // The facts for `userId`; never fails (a failed read leaves its part empty, and a
  // caller whose context ends while it waits for another's fetch gets empty facts).
  std::shared_ptr<const PriceFacts> prices(const Context& ctx, int64_t userId,
                                           const PriceReaders& readers);

 private:
  // Failures are kept like successes so a struggling site is not asked again at once;
  // reads cut short by the caller's own end are not kept (the cache sees to that).
  core::FreshCache<PriceFacts> cache_;  // by user id
};

// ---- what the window is sent ----

// The figures the page converts prices with; sent only when both are known.
struct PriceNote {
  double top_up = 0;  // US dollars of balance per yuan paid
  double usd_cny = 0;
  std::string fx_source;
  std::string fx_date;
  bool plaza = false;          // the model plaza was read
  std::string fx_source_code;  // what the window localises (fx::sourceCode)

  static constexpr auto fields() {
    using N = PriceNote;
    return std::tuple{field("top_up", &N::top_up),
                      field("usd_cny", &N::usd_cny),
                      field("fx_source", &N::fx_source),
                      field("fx_source_code", &N::fx_source_code, omitEmpty),
                      field("fx_date", &N::fx_date, omitEmpty),
                      field("plaza", &N::plaza)};
  }
};

// The share saved against the vendor's price: 0.3 is 30 % cheaper, negative dearer.
struct Saving {
  double low = 0;
  double high = 0;
  double rate = 0;         // the multiplier the saving rests on
  bool estimated = false;  // from the group multiplier alone

  static constexpr auto fields() {
    return std::tuple{field("low", &Saving::low), field("high", &Saving::high),
                      field("rate", &Saving::rate),
                      field("estimated", &Saving::estimated, omitEmpty)};
  }
};

// A further context-length tier of a token price, RMB per million tokens.
struct PriceTier {
  std::string tier;
  double site_in = 0;
  double site_out = 0;
  std::optional<double> site_cache_read;

  static constexpr auto fields() {
    return std::tuple{field("tier", &PriceTier::tier), field("site_in", &PriceTier::site_in),
                      field("site_out", &PriceTier::site_out),
                      field("site_cache_read", &PriceTier::site_cache_read, omitEmpty)};
  }
};

// One tier of a per-call price, RMB per call.
struct CallPrice {
  std::string tier;
  double site = 0;

  static constexpr auto fields() {
    return std::tuple{field("tier", &CallPrice::tier, omitEmpty), field("site", &CallPrice::site)};
  }
};

// A model's price. Token prices: official ones in US dollars and site ones in RMB, per
// million tokens. Per-call prices: site_in and site_out stay 0 and the call members
// are set instead.
struct ModelPrice {
  std::optional<double> official_in;
  std::optional<double> official_out;
  std::optional<double> official_cache_read;
  std::optional<double> official_cache_write;
  std::optional<double> official_cache_write_1h;
  double site_in = 0;
  double site_out = 0;
  std::optional<double> site_cache_read;
  std::optional<double> site_cache_write;
  std::optional<double> site_cache_write_1h;
  std::string tier;  // label of the first context tier; empty when untiered
  std::vector<PriceTier> longer;
  std::string basis;  // the plaza's long_context_basis, for tiered prices
  std::optional<double> rate;
  std::string unit;       // 张, 秒 or 次
  std::string unit_code;  // image, second or call: what the window localises
  std::optional<double> site_call;
  std::optional<double> official_call;
  std::vector<CallPrice> each;
  std::string note;
  std::string note_code;  // video_default beside the video note

  static constexpr auto fields() {
    using M = ModelPrice;
    return std::tuple{field("official_in", &M::official_in, omitEmpty),
                      field("official_out", &M::official_out, omitEmpty),
                      field("official_cache_read", &M::official_cache_read, omitEmpty),
                      field("official_cache_write", &M::official_cache_write, omitEmpty),
                      field("official_cache_write_1h", &M::official_cache_write_1h, omitEmpty),
                      field("site_in", &M::site_in),
                      field("site_out", &M::site_out),
                      field("site_cache_read", &M::site_cache_read, omitEmpty),
                      field("site_cache_write", &M::site_cache_write, omitEmpty),
                      field("site_cache_write_1h", &M::site_cache_write_1h, omitEmpty),
                      field("tier", &M::tier, omitEmpty),
                      field("longer", &M::longer, omitEmpty),
                      field("basis", &M::basis, omitEmpty),
                      field("rate", &M::rate, omitEmpty),
                      field("unit", &M::unit, omitEmpty),
                      field("unit_code", &M::unit_code, omitEmpty),
                      field("site_call", &M::site_call, omitEmpty),
                      field("official_call", &M::official_call, omitEmpty),
                      field("each", &M::each, omitEmpty),
                      field("note", &M::note, omitEmpty),
                      field("note_code", &M::note_code, omitEmpty)};
  }
};

// ---- the value functions ----

// The price note, when the top-up multiplier and the exchange rate are both known.
std::optional<PriceNote> note(const PriceFacts& facts);

// How a plaza model is billed: the site's mode, except for the videos priced here.
platform::BillingMode callMode(const platform::PlazaModel& model);

// The price of a plaza model of group `group` at top-up multiplier `topUp`, or none
// when the site gives no usable price.
std::optional<ModelPrice> modelPrice(const platform::PlazaGroup& group,
                                     const platform::PlazaModel& model, double topUp);

// The saving of a group against the vendors' prices, from its models' prices when the
// plaza lists it, else estimated from its multiplier.
std::optional<Saving> saving(const PriceFacts& facts, const platform::Group& group);

// ---- fixed tables ----

// The vendor's list price in US dollars per call of a per-call model the plaza
// prices without one.
std::optional<double> officialEach(std::string_view model);

// The site's base price per second of video by resolution, used for these models in
// place of whatever tiers the plaza lists. Empty for other models.
std::span<const platform::CallTier> videoDefault(std::string_view model);

}  // namespace vel::catalog
