#pragma once
// The model plaza: every group's models with the site's and the vendor's prices, and
// the value functions that read prices out of it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"

namespace vel::platform {

// How a model is billed: by token, per image, per second of video, or per call.
enum class BillingMode { token, image, video, call };
constexpr auto enumNames(BillingMode) {
  using enum BillingMode;
  return std::array{EnumName{token, "token"}, EnumName{image, "image"}, EnumName{video, "video"},
                    EnumName{call, "call"}};
}

// The mode of the site's billing_mode text: "" or "token" by token, "image" and
// "video" as named, anything else per call.
BillingMode billingMode(std::string_view site);

// One context-length interval, or one named per-call tier.
struct PlazaTier {
  int64_t min_tokens = 0;
  std::optional<int64_t> max_tokens;
  std::string tier_label;
  std::optional<double> input_price;
  std::optional<double> output_price;
  std::optional<double> cache_read_price;
  std::optional<double> cache_write_price;
  std::optional<double> cache_write_1h_price;
  std::optional<double> input_multiplier;
  std::optional<double> output_multiplier;
  std::optional<double> cache_read_multiplier;
  std::optional<double> cache_write_multiplier;
  std::optional<double> per_request_price;

  // The tier's display label: its own, else "≤max" or ">min" in token counts.
  std::string label() const;

  static constexpr auto fields() {
    using T = PlazaTier;
    return std::tuple{field("min_tokens", &T::min_tokens),
                      field("max_tokens", &T::max_tokens, omitEmpty),
                      field("tier_label", &T::tier_label),
                      field("input_price", &T::input_price, omitEmpty),
                      field("output_price", &T::output_price, omitEmpty),
                      field("cache_read_price", &T::cache_read_price, omitEmpty),
                      field("cache_write_price", &T::cache_write_price, omitEmpty),
                      field("cache_write_1h_price", &T::cache_write_1h_price, omitEmpty),
                      field("input_multiplier", &T::input_multiplier, omitEmpty),
                      field("output_multiplier", &T::output_multiplier, omitEmpty),
                      field("cache_read_multiplier", &T::cache_read_multiplier, omitEmpty),
                      field("cache_write_multiplier", &T::cache_write_multiplier, omitEmpty),
                      field("per_request_price", &T::per_request_price, omitEmpty)};
  }
};

// A price record. Token prices are per token, call prices per call (per image, per
// second of video), all in US dollars of site balance.
struct PlazaPrice {
  std::string billing_mode;  // "" or "token" bills by token; anything else by call
  std::optional<double> input_price;
  std::optional<double> output_price;
  std::optional<double> cache_read_price;
  std::optional<double> cache_write_price;
  std::optional<double> cache_write_1h_price;
  std::optional<double> per_request_price;
  std::optional<double> image_output_price;
  std::vector<PlazaTier> intervals;

  static constexpr auto fields() {
    using P = PlazaPrice;
    return std::tuple{field("billing_mode", &P::billing_mode),
                      field("input_price", &P::input_price, omitEmpty),
                      field("output_price", &P::output_price, omitEmpty),
                      field("cache_read_price", &P::cache_read_price, omitEmpty),
                      field("cache_write_price", &P::cache_write_price, omitEmpty),
                      field("cache_write_1h_price", &P::cache_write_1h_price, omitEmpty),
                      field("per_request_price", &P::per_request_price, omitEmpty),
                      field("image_output_price", &P::image_output_price, omitEmpty),
                      field("intervals", &P::intervals)};
  }
};

struct PlazaModel {
  std::string name;
  std::optional<PlazaPrice> pricing;           // the site's price
  std::optional<PlazaPrice> official_pricing;  // the vendor's list price
  std::string long_context_basis;              // "marginal" or "whole_request"

  static constexpr auto fields() {
    return std::tuple{field("name", &PlazaModel::name),
                      field("pricing", &PlazaModel::pricing, omitEmpty),
                      field("official_pricing", &PlazaModel::official_pricing, omitEmpty),
                      field("long_context_basis", &PlazaModel::long_context_basis)};
  }
};

struct PlazaGroup {
  int64_t id = 0;
  double rate_multiplier = 0;
  bool image_rate_independent = false;
  double image_rate_multiplier = 0;
  bool video_rate_independent = false;
  double video_rate_multiplier = 0;
  std::optional<double> user_rate_multiplier;
  std::vector<PlazaModel> models;

  // The multiplier this user pays.
  double Rate() const;
  // The multiplier for a billing mode: image and video may be priced apart.
  double RateFor(BillingMode mode) const;

  static constexpr auto fields() {
    using G = PlazaGroup;
    return std::tuple{field("id", &G::id),
                      field("rate_multiplier", &G::rate_multiplier),
                      field("image_rate_independent", &G::image_rate_independent),
                      field("image_rate_multiplier", &G::image_rate_multiplier),
                      field("video_rate_independent", &G::video_rate_independent),
                      field("video_rate_multiplier", &G::video_rate_multiplier),
                      field("user_rate_multiplier", &G::user_rate_multiplier, omitEmpty),
                      field("models", &G::models)};
  }
};

struct Plaza {
  std::vector<PlazaGroup> groups;
  static constexpr auto fields() { return std::tuple{field("groups", &Plaza::groups)}; }
};

// One token-price tier, per token.
struct TokenPrice {
  std::string tier;  // empty for a single untiered price
  std::optional<double> input;
  std::optional<double> output;
  std::optional<double> cache_read;
  std::optional<double> cache_write;
  std::optional<double> cache_write_hour;
};

// One per-call tier.
struct CallTier {
  std::string tier;  // may be empty
  double price = 0;
};

// The token tiers of a price, in ascending context length.
std::vector<TokenPrice> ByTokens(const std::optional<PlazaPrice>& price);
// The per-call tiers of a price, in the site's order.
std::vector<CallTier> ByCall(const std::optional<PlazaPrice>& price);
// The single per-call price of a call-billed price.
std::optional<double> PerCall(const std::optional<PlazaPrice>& price);
// A token count as the page writes it: 999, 32.77K, 128K, 1.23M.
std::string tokenCount(int64_t n);

}  // namespace vel::platform
