/*
 * Describes the answers of the deposit service as plain records, from the small settings object
 * that decides whether the option is shown to the full start data and the later status. The client
 * methods in usdt.cpp decode each answer through the `fields()` lists, with nested records decoded
 * through their own. Rates, chains and deposits are building blocks of the two larger answers, and
 * the rate and deposit records are used by both. Optional members mark what an answer may leave
 * out.
 */
#pragma once
// The site's USDT/USDC deposit service. Its records go to the window as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "platform/tokens.h"

namespace vel::platform {

// The default value has a meaning: Client::USDTEmbedConfig returns it when the service is missing
// or broken, and `visible` being false then hides the option. Changing that default would show a
// deposit option with no working service behind it. Refused sessions (401 or 403) and ended
// requests come back as errors instead.
struct USDTEmbedConfig {
  bool visible = false;
  double fee_percent = 0;
  double bonus_usd = 0;
  // Unset means the answer had no list, which is distinct from a list that is present but empty.
  std::optional<std::vector<std::string>> supported_tokens;

  static constexpr auto fields() {
    using C = USDTEmbedConfig;
    return std::tuple{field("visible", &C::visible), field("fee_percent", &C::fee_percent),
                      field("bonus_usd", &C::bonus_usd),
                      field("supported_tokens", &C::supported_tokens, omitEmpty)};
  }
};

// Shared by USDTBootstrap, which holds it by value, and USDTStatus, where it may be missing.
struct USDTRate {
  double market_rate_cny = 0;
  double effective_rate_cny = 0;
  double multiplier = 0;
  double fee_percent = 0;
  double rmb_to_usd_ratio = 0;
  std::string source;
  // Kept as the site's text, not parsed into a Time, so no code here depends on its format.
  std::optional<std::string> updated_at;
  // Has three states: unset, false and true. Testing the optional itself only asks whether a value
  // is present, so a present false would pass; compare the contained value.
  std::optional<bool> stale;

  static constexpr auto fields() {
    using R = USDTRate;
    return std::tuple{field("market_rate_cny", &R::market_rate_cny),
                      field("effective_rate_cny", &R::effective_rate_cny),
                      field("multiplier", &R::multiplier),
                      field("fee_percent", &R::fee_percent),
                      field("rmb_to_usd_ratio", &R::rmb_to_usd_ratio),
                      field("source", &R::source),
                      field("updated_at", &R::updated_at, omitEmpty),
                      field("stale", &R::stale, omitEmpty)};
  }
};

// The bonus members are separate values with no rule enforced between them here; a reader has to
// look at each one it relies on.
struct USDTPricing {
  double fee_percent = 0;
  double rmb_to_usd_ratio = 0;
  double rate_multiplier = 0;
  bool first_bonus_on = false;
  double first_bonus_usd = 0;
  bool first_bonus_elig = false;
  std::optional<std::string> first_bonus_state;

  static constexpr auto fields() {
    using P = USDTPricing;
    return std::tuple{field("fee_percent", &P::fee_percent),
                      field("rmb_to_usd_ratio", &P::rmb_to_usd_ratio),
                      field("rate_multiplier", &P::rate_multiplier),
                      field("first_bonus_on", &P::first_bonus_on),
                      field("first_bonus_usd", &P::first_bonus_usd),
                      field("first_bonus_elig", &P::first_bonus_elig),
                      field("first_bonus_state", &P::first_bonus_state, omitEmpty)};
  }
};

// One entry of USDTBootstrap's `chains`. Client::USDTBootstrap edits these after decoding: a
// `qr_data_url` that does not start with "data:image/png;base64," is reset, while the chain and
// its address stay. For example, an https picture link is dropped and the entry then simply has no
// picture.
struct USDTChain {
  std::string id;
  std::string name;
  std::string short_name;
  std::string family;
  std::vector<std::string> tokens;
  bool recommended = false;
  std::optional<std::string> hint;
  // Text keeps the digits exactly as sent; a double cannot hold a value such as 0.1 exactly.
  std::string min_deposit_usdt;  // decimal text
  int64_t required_confirmations = 0;
  std::string address;
  // Only ever a PNG data URL, so the window never loads a picture from elsewhere.
  std::optional<std::string> qr_data_url;

  static constexpr auto fields() {
    using C = USDTChain;
    return std::tuple{field("id", &C::id),
                      field("name", &C::name),
                      field("short_name", &C::short_name),
                      field("family", &C::family),
                      field("tokens", &C::tokens),
                      field("recommended", &C::recommended),
                      field("hint", &C::hint, omitEmpty),
                      field("min_deposit_usdt", &C::min_deposit_usdt),
                      field("required_confirmations", &C::required_confirmations),
                      field("address", &C::address),
                      field("qr_data_url", &C::qr_data_url, omitEmpty)};
  }
};

// Carries its own `required_confirmations`, so progress such as 3 of 12 can be read from the
// deposit without finding its chain. The coin amount is exact text, while the rate and dollar
// credit are doubles and can carry rounding.
struct USDTDeposit {
  int64_t id = 0;
  std::string chain_id;
  std::string token_symbol;
  std::string tx_hash;
  std::string amount_usdt;  // decimal text
  int64_t confirmations = 0;
  int64_t required_confirmations = 0;
  std::string status;
  double rate_cny_per_usdt = 0;
  double credit_usd = 0;
  std::optional<std::string> bonus_status;
  // Unset means no bonus amount was sent, which is not the same as a bonus of 0.
  std::optional<double> bonus_usd;
  std::string created_at;

  static constexpr auto fields() {
    using D = USDTDeposit;
    return std::tuple{field("id", &D::id),
                      field("chain_id", &D::chain_id),
                      field("token_symbol", &D::token_symbol),
                      field("tx_hash", &D::tx_hash),
                      field("amount_usdt", &D::amount_usdt),
                      field("confirmations", &D::confirmations),
                      field("required_confirmations", &D::required_confirmations),
                      field("status", &D::status),
                      field("rate_cny_per_usdt", &D::rate_cny_per_usdt),
                      field("credit_usd", &D::credit_usd),
                      field("bonus_status", &D::bonus_status, omitEmpty),
                      field("bonus_usd", &D::bonus_usd, omitEmpty),
                      field("created_at", &D::created_at)};
  }
};

// The only record here whose content is altered after decoding, by the picture check on each
// chain. Code that fetches it some other way than Client::USDTBootstrap would miss that check.
struct USDTBootstrap {
  // The same record the signed-in session stores, so a change to User's fields also affects this
  // answer.
  User user;
  USDTRate rate;
  USDTPricing pricing;
  std::vector<std::string> supported_tokens;
  std::vector<USDTChain> chains;
  std::vector<USDTDeposit> deposits;
  std::optional<std::string> server_time;

  static constexpr auto fields() {
    using B = USDTBootstrap;
    return std::tuple{field("user", &B::user),
                      field("rate", &B::rate),
                      field("pricing", &B::pricing),
                      field("supported_tokens", &B::supported_tokens),
                      field("chains", &B::chains),
                      field("deposits", &B::deposits),
                      field("server_time", &B::server_time, omitEmpty)};
  }
};

// A lighter answer than USDTBootstrap: it repeats the balance, bonus state and deposits but
// carries no chains, so addresses and pictures have to come from the bootstrap.
struct USDTStatus {
  double balance = 0;
  // Optional here but held by value in USDTBootstrap, so check it before reading a rate from a
  // status.
  std::optional<USDTRate> rate;
  bool first_bonus_elig = false;
  std::optional<std::string> first_bonus_state;
  std::vector<USDTDeposit> deposits;
  std::optional<std::string> server_time;

  static constexpr auto fields() {
    using S = USDTStatus;
    // The members marked omitEmpty are exactly the optional ones; keep the two in step when adding
    // a field.
    return std::tuple{field("balance", &S::balance),
                      field("rate", &S::rate, omitEmpty),
                      field("first_bonus_elig", &S::first_bonus_elig),
                      field("first_bonus_state", &S::first_bonus_state, omitEmpty),
                      field("deposits", &S::deposits),
                      field("server_time", &S::server_time, omitEmpty)};
  }
};

}  // namespace vel::platform
