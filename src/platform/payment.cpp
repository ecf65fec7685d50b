// Checkout, the amount rule, top-up orders and the order reads.

#include "platform/payment.h"

#include <cmath>

#include "core/text.h"
#include "platform/client.h"
#include "platform/messages.h"
#include "platform/wire.h"

namespace vel::platform {

namespace {

// The amounts a typed text may hold: twelve characters cover every sum anyone tops up.
constexpr size_t kAmountBytes = 13;

bool offered(const std::string& type, const Method& m) {
  return (type == "alipay" || type == "wxpay") && (m.currency == "CNY" || m.currency == "USD");
}

// The bonus percent that applies to `amount`: the tier with the greatest minimum not
// above it, the last of equal ones; none gives 0.
double bonusPercent(const std::vector<BonusTier>& tiers, double amount) {
  std::optional<double> best;
  double percent = 0;
  for (const auto& t : tiers) {
    if (t.min_amount <= amount && (!best || t.min_amount >= *best)) {
      best = t.min_amount;
      percent = t.bonus_percent;
    }
  }
  return percent;
}

struct Listing {
  std::optional<std::vector<Order>> items;
  static constexpr auto fields() { return std::tuple{field("items", &Listing::items)}; }
};

}  // namespace

Result<double> ParseAmount(std::string_view text) {
  const std::string s = core::trim(text);
  if (s.empty() || s.size() >= kAmountBytes) return fail(err(msg::kAmountInvalid));
  const auto parts = core::split(s, '.');
  if (parts.size() > 2 || parts[0].empty() ||
      (parts.size() == 2 && (parts[1].empty() || parts[1].size() > 2))) {
    return fail(err(msg::kAmountDecimals));
  }
  for (const auto& part : parts) {
    for (char c : part) {
      if (c < '0' || c > '9') return fail(err(msg::kAmountPositive));
    }
  }
  auto v = core::parseFloat(s);
  if (!v || !std::isfinite(*v) || *v <= 0) return fail(err(msg::kAmountPositive));
  return *v;
}

Result<platform::Checkout> Client::Checkout(const Context& ctx) {
  platform::Checkout out;
  bool complete = false;
  auto call = wire::get("/api/v1/payment/checkout-info", [&](const json::Value& v) {
    complete = wire::has(v, "methods") && wire::has(v, "balance_disabled");
    return json::decode(v, out, json::Unknown::ignore);
  });
  TRY(authed(ctx, call, Replay::allowed));
  // Without these two the site has said nothing about what may be paid: that is not
  // the same as "nothing may be paid".
  if (!complete) return fail(err(msg::kCheckoutIncomplete));
  std::erase_if(out.methods, [](const auto& m) { return !offered(m.first, m.second); });
  return out;
}

Result<double> Client::ValidatePayment(const Context& ctx, std::string_view amount,
                                       std::string_view method) {
  const double value = TRY(ParseAmount(amount));
  const auto checkout = TRY(Checkout(ctx));
  if (checkout.balance_disabled) return fail(err(msg::kRechargeClosed));
  auto m = checkout.methods.find(std::string(method));
  if (m == checkout.methods.end()) return fail(err(msg::kMethodUnavailable));

  double payable = value;
  if (checkout.recharge_bonus_mode == "discount") {
    const double percent = bonusPercent(checkout.recharge_bonus_tiers, value);
    payable = std::round(value * (1 - percent / 100) * 100) / 100;
  }
  const Method& limits = m->second;
  if ((limits.single_min > 0 && payable < limits.single_min) ||
      (limits.single_max > 0 && payable > limits.single_max)) {
    return fail(err(msg::kAmountOutOfRange));
  }
  return value;
}

Result<Payment> Client::SubmitPayment(const Context& ctx, std::string_view amount,
                                      std::string_view method) {
  const double value = TRY(ParseAmount(amount));
  json::Value body = json::Value::object();
  body["amount"] = value;
  body["payment_type"] = std::string(method);
  body["order_type"] = "balance";
  body["is_mobile"] = false;
  body["payment_source"] = "hosted_redirect";
  body["return_url"] = base_ + "/payment/result";
  Payment out;
  // A second order is worse than a failed one: a refused session is not renewed and
  // retried here, and every failure says the order may exist.
  if (Error e = authed(ctx, wire::post("/api/v1/payment/orders", body, wire::into(out)),
                       Replay::refused)) {
    return fail(wrap(msg::kOrderUnconfirmed, e));
  }
  if (out.order_id <= 0) return fail(err(msg::kOrderWithoutId));
  return out;
}

Result<platform::Order> Client::Order(const Context& ctx, int64_t id) {
  return get<platform::Order>(ctx, core::format("/api/v1/payment/orders/%d", id));
}

Result<std::vector<platform::Order>> Client::Orders(const Context& ctx) {
  auto listing =
      TRY(get<Listing>(ctx, "/api/v1/payment/orders/my?page=1&page_size=8&order_type=balance"));
  if (!listing.items) return fail(err(msg::kOrdersIncomplete));
  if (listing.items->size() > 8) listing.items->resize(8);
  return std::move(*listing.items);
}

}  // namespace vel::platform
