// The model plaza and the price arithmetic over it.

#include "platform/plaza.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "platform/client.h"
#include "platform/wire.h"

namespace vel::platform {

namespace {

// Goes through billingMode, so an empty mode counts as token billing, while an unrecognised one
// counts as per call.
bool byToken(const std::string& mode) {
  return billingMode(mode) == BillingMode::token;
}

// An interval's own price, else the record's base price scaled by its multiplier.
std::optional<double> scaled(const std::optional<double>& own, const std::optional<double>& base,
                             const std::optional<double>& multiplier) {
  // Presence decides, not size: an own price of 0 is returned as 0, and the multiplier is not
  // applied to it.
  if (own) return own;
  // A missing multiplier counts as 1. A base of 0.000002 with a multiplier of 1.5 gives 0.000003.
  if (base) return *base * multiplier.value_or(1);
  return std::nullopt;
}

// `v` rounded to hundredths in the shortest form: 32.77, 128, 1000.
std::string hundredths(double v) {
  // The argument is already counted in hundredths, so callers scale first: 3276.8 rounds to 3277
  // and prints as 32.77.
  return core::formatFloat(std::round(v) / 100);
}

}  // namespace

Result<std::vector<PlazaGroup>> Client::ModelPlaza(const Context& ctx) {
  auto plaza = TRY(get<Plaza>(ctx, "/api/v1/model-plaza"));
  return std::move(plaza.groups);
}

std::string tokenCount(int64_t n) {
  // Dividing by 10000 gives hundredths of a million: 1234567 becomes 123.4567, rounds to 123 and
  // prints as 1.23M. The switch goes by the raw count, so 999999 still takes the K branch and
  // reads 1000K.
  if (n > 999999) return hundredths(static_cast<double>(n) / 10000) + "M";
  if (n < 1000) return std::to_string(n);
  return hundredths(static_cast<double>(n) / 10) + "K";
}

std::string PlazaTier::label() const {
  if (!tier_label.empty()) return tier_label;
  if (max_tokens) return "≤" + tokenCount(*max_tokens);
  return ">" + tokenCount(min_tokens);
}

double PlazaGroup::Rate() const {
  // A user multiplier of 0 is present and therefore replaces the group's.
  return user_rate_multiplier.value_or(rate_multiplier);
}

BillingMode billingMode(std::string_view site) {
  if (site.empty() || site == "token") return BillingMode::token;
  if (site == "image") return BillingMode::image;
  if (site == "video") return BillingMode::video;
  return BillingMode::call;
}

double PlazaGroup::RateFor(BillingMode mode) const {
  // An independent image or video rate also bypasses the user's own multiplier, because Rate() is
  // not consulted.
  if (mode == BillingMode::image && image_rate_independent) return image_rate_multiplier;
  if (mode == BillingMode::video && video_rate_independent) return video_rate_multiplier;
  return Rate();
}

std::vector<TokenPrice> ByTokens(const std::optional<PlazaPrice>& price) {
  if (!price || !byToken(price->billing_mode)) return {};
  const PlazaPrice& p = *price;
  std::vector<PlazaTier> tiers;
  for (const auto& t : p.intervals) {
    // Intervals with a per-request price are named call tiers and have no place in a token table.
    if (!t.per_request_price) tiers.push_back(t);
  }
  // Without token intervals the record's base prices form one unlabelled row, even when some or
  // all of them are absent.
  if (tiers.empty()) {
    return {TokenPrice{"", p.input_price, p.output_price, p.cache_read_price, p.cache_write_price,
                       p.cache_write_1h_price}};
  }
  // Works on the copied tiers, so the caller's price keeps its order. Intervals with equal
  // min_tokens stay in the site's order.
  std::stable_sort(tiers.begin(), tiers.end(), [](const PlazaTier& a, const PlazaTier& b) {
    return a.min_tokens < b.min_tokens;
  });
  std::vector<TokenPrice> out;
  for (const auto& t : tiers) {
    TokenPrice tp;
    tp.tier = t.label();
    tp.input = scaled(t.input_price, p.input_price, t.input_multiplier);
    tp.output = scaled(t.output_price, p.output_price, t.output_multiplier);
    tp.cache_read = scaled(t.cache_read_price, p.cache_read_price, t.cache_read_multiplier);
    // This multiplier serves both cache-write lifetimes. The one-hour base price is used only when
    // the interval names neither cache-write price.
    tp.cache_write = scaled(t.cache_write_price, p.cache_write_price, t.cache_write_multiplier);
    // An interval that names one cache-write price means it for both lifetimes.
    tp.cache_write_hour =
        scaled(t.cache_write_1h_price ? t.cache_write_1h_price : t.cache_write_price,
               p.cache_write_1h_price, t.cache_write_multiplier);
    out.push_back(std::move(tp));
  }
  return out;
}

std::optional<double> PerCall(const std::optional<PlazaPrice>& price) {
  if (!price || byToken(price->billing_mode)) return std::nullopt;
  // The per-request price wins whenever present, even at 0; the image output price is only the
  // fallback.
  if (price->per_request_price) return price->per_request_price;
  return price->image_output_price;
}

std::vector<CallTier> ByCall(const std::optional<PlazaPrice>& price) {
  if (!price || byToken(price->billing_mode)) return {};
  std::vector<CallTier> out;
  for (const auto& t : price->intervals) {
    if (t.per_request_price) out.push_back(CallTier{t.tier_label, *t.per_request_price});
  }
  if (out.empty()) {
    // With no priced interval, the single price becomes one unnamed tier. If that is absent too,
    // the list stays empty.
    if (auto each = PerCall(price)) out.push_back(CallTier{"", *each});
  }
  return out;
}

}  // namespace vel::platform
