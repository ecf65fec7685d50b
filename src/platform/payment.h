#pragma once
// Balance top-ups: what the site offers, the orders it makes, and the amount rule.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/result.h"

namespace vel::platform {

struct Method {
  std::string payment_type;
  std::string display_name;
  std::string currency;
  double single_min = 0;  // 0: no bound
  double single_max = 0;  // 0: no bound

  static constexpr auto fields() {
    return std::tuple{
        field("payment_type", &Method::payment_type), field("display_name", &Method::display_name),
        field("currency", &Method::currency), field("single_min", &Method::single_min),
        field("single_max", &Method::single_max)};
  }
};

struct BonusTier {
  double min_amount = 0;
  double bonus_percent = 0;

  static constexpr auto fields() {
    return std::tuple{field("min_amount", &BonusTier::min_amount),
                      field("bonus_percent", &BonusTier::bonus_percent)};
  }
};

struct Checkout {
  std::map<std::string, Method> methods;  // only Alipay and WeChat Pay in CNY or USD
  bool balance_disabled = false;
  double balance_recharge_multiplier = 0;  // US dollars of balance per unit paid
  double recharge_fee_rate = 0;            // percent
  std::vector<BonusTier> recharge_bonus_tiers;
  std::string recharge_bonus_mode;  // "discount" lowers the payable amount
  std::string recharge_bonus_notice;
  std::string help_text;

  static constexpr auto fields() {
    using C = Checkout;
    return std::tuple{field("methods", &C::methods),
                      field("balance_disabled", &C::balance_disabled),
                      field("balance_recharge_multiplier", &C::balance_recharge_multiplier),
                      field("recharge_fee_rate", &C::recharge_fee_rate),
                      field("recharge_bonus_tiers", &C::recharge_bonus_tiers),
                      field("recharge_bonus_mode", &C::recharge_bonus_mode),
                      field("recharge_bonus_notice", &C::recharge_bonus_notice),
                      field("help_text", &C::help_text)};
  }
};

// The site's answer to a new top-up order.
struct Payment {
  int64_t order_id = 0;
  double amount = 0;
  double pay_amount = 0;
  double bonus_amount = 0;
  std::string currency;
  std::string status;
  std::string payment_type;
  std::string pay_url;
  std::string qr_code;
  std::string expires_at;
  std::string result_type;

  static constexpr auto fields() {
    using P = Payment;
    return std::tuple{
        field("order_id", &P::order_id),         field("amount", &P::amount),
        field("pay_amount", &P::pay_amount),     field("bonus_amount", &P::bonus_amount),
        field("currency", &P::currency),         field("status", &P::status),
        field("payment_type", &P::payment_type), field("pay_url", &P::pay_url),
        field("qr_code", &P::qr_code),           field("expires_at", &P::expires_at),
        field("result_type", &P::result_type)};
  }
};

struct Order {
  int64_t id = 0;
  double amount = 0;
  double pay_amount = 0;
  std::string currency;
  std::string status;  // PENDING, PAID, RECHARGING, COMPLETED, FAILED, EXPIRED, ...
  std::string payment_type;
  std::string order_type;  // "balance" for top-ups
  std::string expires_at;
  std::string created_at;

  static constexpr auto fields() {
    using O = Order;
    return std::tuple{field("id", &O::id),
                      field("amount", &O::amount),
                      field("pay_amount", &O::pay_amount),
                      field("currency", &O::currency),
                      field("status", &O::status),
                      field("payment_type", &O::payment_type),
                      field("order_type", &O::order_type),
                      field("expires_at", &O::expires_at),
                      field("created_at", &O::created_at)};
  }
};

// A top-up amount as typed: a positive decimal with at most two decimals.
Result<double> ParseAmount(std::string_view text);

}  // namespace vel::platform
