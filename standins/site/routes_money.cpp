// Checkout, top-up orders and redemption codes.

#include <algorithm>
#include <cmath>

#include "core/crypto.h"
#include "core/text.h"
#include "standins/site/wire.h"

namespace vel::standins::site {

namespace {

using std::chrono::seconds;

// Rounds to the nearest hundredth, halves going away from zero: 12.346 becomes 1234.6, then 1235,
// then 12.35. createOrder runs its percentage results through it so that a price or bonus holds no
// fraction of a cent.
double cents(double v) {
  return std::round(v * 100) / 100;
}

// Tells the client what createOrder will apply: the methods with their limits, the bonus tiers,
// the fee and the multiplier. The account itself plays no part in the answer; a valid session is
// enough.
Reply checkoutInfo(Call& c) {
  Reply refused;
  if (!sessionUser(c, Style::envelope, refused)) return refused;
  const Checkout& x = c.st.checkout;
  Value methods = Value::object();
  for (const auto& m : x.methods) {
    Value v = Value::object();
    v["payment_type"] = m.payment_type;
    v["display_name"] = m.display_name;
    v["currency"] = m.currency;
    v["single_min"] = m.single_min;
    v["single_max"] = m.single_max;
    // The object is keyed by payment_type, the same string createOrder looks for in the request.
    methods[m.payment_type] = v;
  }
  Value tiers = Value::array();
  for (const auto& [min, pct] : x.bonus_tiers) {
    Value t = Value::object();
    t["min_amount"] = min;
    t["bonus_percent"] = pct;
    tiers.push_back(t);
  }
  Value v = Value::object();
  v["methods"] = methods;
  v["balance_disabled"] = x.balance_disabled;
  v["balance_recharge_multiplier"] = x.balance_recharge_multiplier;
  v["recharge_fee_rate"] = x.recharge_fee_rate;
  v["recharge_bonus_tiers"] = tiers;
  v["recharge_bonus_mode"] = x.bonus_mode;
  v["recharge_bonus_notice"] = x.bonus_notice;
  v["help_text"] = x.help_text;
  return ok(v);
}

// The bonus percent of the tier with the greatest minimum not above `amount`; among
// equal minimums the last listed.
double bonusPercent(const Checkout& x, double amount) {
  // Starting below zero lets a tier with a minimum of 0 match. With tiers 50 at 5%, 100 at 10% and
  // 200 at 15%, an amount of 150 gives 10, and an amount of 20 matches no tier and gives 0. The
  // tiers need not be sorted.
  double best = -1, pct = 0;
  for (const auto& [min, p] : x.bonus_tiers) {
    if (min <= amount && min >= best) {
      best = min;
      pct = p;
    }
  }
  return pct;
}

// Checks the request in full before it touches the state, so a refused request uses up no order
// number and stores nothing. The order is only recorded here; the account's balance stays as it
// is.
Reply createOrder(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  auto body = bodyObject(c.req, refused);
  if (!body) return refused;
  const Checkout& x = c.st.checkout;
  auto amountIt = body->find("amount");
  if (amountIt == body->end() || !amountIt->is_number()) {
    return failure(400, "INVALID_AMOUNT", "amount must be a number");
  }
  const double amount = amountIt->get<double>();
  // Doubles can't hold most cent values exactly, so the test allows a tiny error: 0.29 * 100 lands
  // just under 29 and passes, while 1.005 is about half a cent away from a whole one and is
  // refused.
  if (!std::isfinite(amount) || amount <= 0 ||
      std::fabs(amount * 100 - std::round(amount * 100)) > 1e-6) {
    return failure(400, "INVALID_AMOUNT", "amount must be positive with at most two decimals");
  }
  std::string orderType = text(*body, "order_type");
  if (orderType != "balance") {
    return failure(400, "ORDER_TYPE_NOT_SUPPORTED", "only balance orders can be created here");
  }
  if (x.balance_disabled) {
    return failure(403, "BALANCE_RECHARGE_DISABLED", "balance recharge is disabled");
  }
  std::string type = text(*body, "payment_type");
  auto method = std::find_if(x.methods.begin(), x.methods.end(),
                             [&](const PaymentMethod& m) { return m.payment_type == type; });
  if (method == x.methods.end()) {
    return failure(400, "PAYMENT_METHOD_UNAVAILABLE", "payment method is not available");
  }
  // The tier is chosen by the amount asked for, before any discount, so a lower price can't drop
  // the order into a lower tier.
  const double pct = bonusPercent(x, amount);
  const bool discount = x.bonus_mode == "discount";
  // In discount mode the tier's percent comes off the price: 100 at 10% costs 90. In any other
  // mode the price stays whole and the percent is added to the credit further down.
  const double payable = discount ? cents(amount * (1 - pct / 100)) : amount;
  // A limit of 0 or less means no limit. The discounted price is compared, before the fee: with a
  // minimum of 95, an order for 100 at a 10% discount is refused because 90 is below it.
  if ((method->single_min > 0 && payable < method->single_min) ||
      (method->single_max > 0 && payable > method->single_max)) {
    return failure(400, "AMOUNT_OUT_OF_RANGE", "amount is outside the method's limits");
  }

  Order o;
  // Taken after the last refusal, so each number drawn belongs to an order that gets stored.
  o.id = c.st.next_order++;
  o.user_id = a->id;
  o.amount = amount;
  // The fee is a percentage added on top of the payable price: 90 with a fee rate of 2.5 comes to
  // 92.25.
  o.pay_amount = cents(payable * (1 + x.recharge_fee_rate / 100));
  // The bonus is a share of the multiplied amount. With amount 100, multiplier 2 and 10%, it is 20
  // and the credit becomes 200 + 20 = 220. In discount mode it must be 0, or the customer would
  // gain from the tier twice.
  o.bonus_amount = discount ? 0 : cents(amount * x.balance_recharge_multiplier * pct / 100);
  o.credit = money(amount * x.balance_recharge_multiplier + o.bonus_amount);
  o.currency = method->currency;
  o.payment_type = type;
  o.order_type = "balance";
  o.created_at = c.now;
  o.expires_at = c.now + seconds(x.order_ttl_seconds);
  // The sign is the first 16 hex digits of a hash over a fixed prefix and the order id, so the
  // same id gives the same sign.
  o.pay_url = x.pay_url_base + "?order=" + std::to_string(o.id) +
              "&sign=" + core::sha256Hex("velloran-pay-" + std::to_string(o.id)).substr(0, 16);
  o.qr_code = o.pay_url;
  // Built before the order is moved into the map, because the move may leave o's strings empty.
  Value answer = paymentJson(o);
  c.st.orders[o.id] = std::move(o);
  c.site.count("order.created");
  return ok(answer);
}

Reply myOrders(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  auto p = paging(c.req, Style::envelope, refused);
  if (!p) return refused;
  std::string type = c.req.arg("order_type");
  // Pointers into the order map, which spare copying each order; they hold because nothing here
  // adds or removes orders before they are read.
  std::vector<const Order*> mine;
  for (const auto& [id, o] : c.st.orders) {
    if (o.user_id == a->id && (type.empty() || o.order_type == type)) mine.push_back(&o);
  }
  // Newest first. The id settles equal times, so the order is fully determined and an entry keeps
  // its place from one page request to the next while no order is added.
  std::sort(mine.begin(), mine.end(), [](const Order* x, const Order* y) {
    return x->created_at != y->created_at ? x->created_at > y->created_at : x->id > y->id;
  });
  std::vector<Value> all;
  for (const Order* o : mine) all.push_back(orderJson(*o));
  return ok(pageOf(all, *p));
}

Reply oneOrder(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  // The first path parameter is the :id part of the route. Text that is not a number is a bad
  // request, not a missing order.
  const auto parsed = core::parseInt64(c.req.params.at(0));
  if (!parsed) return failure(400, "INVALID_REQUEST", "invalid order id");
  const int64_t id = *parsed;
  auto it = c.st.orders.find(id);
  // Another user's order gets the same answer as an unknown id, so the reply does not reveal that
  // the order exists.
  if (it == c.st.orders.end() || it->second.user_id != a->id) {
    return failure(404, "ORDER_NOT_FOUND", "order not found");
  }
  return ok(orderJson(it->second));
}

// ---- redemption ---------------------------------------------------------------------

bool codeShape(std::string_view code) {
  // Both bounds are allowed. The character ranges below are spelled out so that only ASCII letters
  // and digits pass, whatever the locale.
  if (code.size() < 4 || code.size() > 64) return false;
  for (char ch : code) {
    bool okChar = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                  (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!okChar) return false;
  }
  return true;
}

// Redeems a code for the signed-in user. Failed attempts are counted per account, the code's state
// is checked, its value is applied, and last of all the code is marked used. Each refusal comes
// before any change to the account or the code, so a refused code can still be redeemed if its
// state allows it later.
Reply redeem(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  auto body = bodyObject(c.req, refused);
  if (!body) return refused;
  std::string code = core::trim(text(*body, "code"));
  if (code.empty()) return failure(400, "INVALID_REQUEST", "code is required");

  // The reference adds an empty list for an account seen for the first time, and the refuse helper
  // below writes through it.
  auto& failures = c.st.redeem_failures[a->id];
  // Old failures are dropped on each attempt, so the limit covers a sliding ten minutes. A failure
  // exactly ten minutes old still counts.
  std::erase_if(failures, [&](Time t) { return t < c.now - std::chrono::minutes(10); });
  // With 5 failures allowed, the fifth is still answered normally and the next attempt is stopped
  // here. That stopped attempt is not recorded, so retrying does not lengthen the wait.
  if (int64_t(failures.size()) >= c.st.rules.redeem_failures_allowed) {
    return failure(403, "REDEEM_RATE_LIMITED", "too many failed attempts, try again later");
  }
  // Refusals that should count against the limit go through here. A missing code or a bad body
  // returns earlier and costs the user nothing.
  auto refuse = [&](int status, const char* reason, const char* message) {
    failures.push_back(c.now);
    c.site.count("redeem.refused");
    return failure(status, reason, message);
  };
  if (!codeShape(code)) return refuse(400, "INVALID_REDEEM_CODE", "invalid redeem code");
  // Letter case in the input doesn't matter, which works only while the map's keys are in upper
  // case.
  auto it = c.st.redeem_codes.find(core::toUpper(code));
  if (it == c.st.redeem_codes.end())
    return refuse(404, "REDEEM_CODE_NOT_FOUND", "redeem code not found");
  RedeemCode& r = it->second;
  if (r.type == "invitation") {
    return refuse(400, "REDEEM_CODE_UNSUPPORTED_TYPE", "invitation codes cannot be redeemed here");
  }
  if (r.status == "used") {
    if (r.used_by == a->id)
      return refuse(409, "REDEEM_CODE_USED", "redeem code has already been used");
    return refuse(409, "REDEEM_CODE_CONFLICT", "redeem code was used by another account");
  }
  if (r.status == "expired") return refuse(400, "REDEEM_CODE_EXPIRED", "redeem code has expired");
  if (r.status == "disabled") return refuse(400, "REDEEM_CODE_DISABLED", "redeem code is disabled");
  if (r.status == "locked")
    return refuse(409, "REDEEM_CODE_LOCKED", "redeem code is being processed");

  Value v = Value::object();
  v["type"] = r.type;
  v["value"] = r.value;
  if (r.type == "balance") {
    a->balance = money(a->balance + r.value);
    v["new_balance"] = money(a->balance);
  } else if (r.type == "concurrency") {
    a->concurrency += int64_t(r.value);
    v["new_concurrency"] = a->concurrency;
  } else if (r.type == "subscription") {
    // A code without a group and a code whose group is gone both end at the same refusal, before
    // the account is changed.
    auto g = r.group_id ? c.st.groups.find(*r.group_id) : c.st.groups.end();
    if (g == c.st.groups.end()) return refuse(400, "REDEEM_CODE_INVALID", "redeem code is invalid");
    // A user who is already in the group is not added twice; the code is still used up.
    if (std::find(a->group_ids.begin(), a->group_ids.end(), g->first) == a->group_ids.end()) {
      a->group_ids.push_back(g->first);
    }
    v["group_id"] = g->first;
    v["group_name"] = g->second.name;
    // 30 is reported when the code carries no period of its own.
    v["validity_days"] = r.validity_days.value_or(30);
  } else {
    return refuse(400, "REDEEM_CODE_INVALID", "redeem code is invalid");
  }
  // Set only once the value has been applied. From here on the status check above refuses the
  // code, and used_by makes it appear in redeemHistory.
  r.status = "used";
  r.used_by = a->id;
  r.used_at = c.now;
  c.site.count("redeem.ok");
  return ok(v);
}

Reply redeemHistory(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  auto p = paging(c.req, Style::envelope, refused);
  if (!p) return refused;
  std::vector<const RedeemCode*> mine;
  for (const auto& [code, r] : c.st.redeem_codes) {
    if (r.used_by == a->id) mine.push_back(&r);
  }
  // Latest use first, with the id settling equal times. A code that has an owner but no time of
  // use compares lowest and so comes last.
  std::sort(mine.begin(), mine.end(), [](const RedeemCode* x, const RedeemCode* y) {
    return x->used_at != y->used_at ? x->used_at > y->used_at : x->id > y->id;
  });
  std::vector<Value> all;
  for (const RedeemCode* r : mine) {
    Value v = Value::object();
    v["id"] = r->id;
    v["code"] = r->code;
    v["type"] = r->type;
    v["value"] = r->value;
    v["status"] = r->status;
    v["used_at"] = r->used_at ? Value(stamp(*r->used_at)) : Value(nullptr);
    v["created_at"] = stamp(r->created_at);
    v["notes"] = r->notes.empty() ? Value(nullptr) : Value(r->notes);
    v["group_id"] = r->group_id ? Value(*r->group_id) : Value(nullptr);
    // The group is looked up afresh, so after a group is removed the entry still shows group_id
    // but its group is null.
    auto g = r->group_id ? c.st.groups.find(*r->group_id) : c.st.groups.end();
    v["group"] = g != c.st.groups.end() ? groupJson(g->second) : Value(nullptr);
    v["validity_days"] = r->validity_days ? Value(*r->validity_days) : Value(nullptr);
    all.push_back(v);
  }
  return ok(pageOf(all, *p));
}

}  // namespace

// The pattern orders/:id also fits orders/my, so keep the literal path ahead of it: oneOrder would
// refuse "my" as an invalid id.
void addMoneyRoutes(std::vector<Route>& routes) {
  routes.push_back({"GET", "/api/v1/payment/checkout-info", Style::envelope, checkoutInfo});
  routes.push_back({"POST", "/api/v1/payment/orders", Style::envelope, createOrder});
  routes.push_back({"GET", "/api/v1/payment/orders/my", Style::envelope, myOrders});
  routes.push_back({"GET", "/api/v1/payment/orders/:id", Style::envelope, oneOrder});
  routes.push_back({"POST", "/api/v1/redeem", Style::envelope, redeem});
  routes.push_back({"GET", "/api/v1/redeem/history", Style::envelope, redeemHistory});
}

}  // namespace vel::standins::site
