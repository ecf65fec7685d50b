// The deposit service under /usdt-pay/api/: plain JSON, no envelope.

#include <algorithm>
#include <cmath>

#include "core/crypto.h"
#include "core/text.h"
#include "standins/site/png.h"
#include "standins/site/wire.h"

namespace vel::standins::site {

namespace {

// The CNY value credited per USDT: a market rate of 7.2 with a multiplier of 1.05 gives 7.56. The
// shown rate and the credit in addDeposit both come from here.
double effectiveRate(const Usdt& u) {
  return u.market_rate_cny * u.multiplier;
}

// Used both for what the user is shown and for whether addDeposit attaches a bonus, so the two
// can't disagree.
bool bonusEligible(const Usdt& u, const Account& a) {
  return u.first_bonus_on && !a.first_deposit_done;
}

std::string bonusState(const Usdt& u, const Account& a) {
  // A switched-off bonus wins over the account's history. The result is "eligible" exactly when
  // bonusEligible is true; keep the two in step.
  if (!u.first_bonus_on) return "off";
  return a.first_deposit_done ? "used" : "eligible";
}

// A stable deposit address per user and chain, shaped like the chain's own.
std::string addressFor(const Chain& ch, int64_t user) {
  // The address is computed from the user and chain ids and stored nowhere, so changing this text
  // would change every user's address.
  std::string digest = core::sha256Hex("velloran-deposit-" + std::to_string(user) + "-" + ch.id);
  if (ch.family == "tron") {
    static const char* alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::string a = "T";
    for (size_t i = 0; i + 1 < digest.size() && a.size() < 34; i += 2) {
      // Each pair of hex digits picks one character: "3b" is 59, 59 % 58 is 1, and index 1 is the
      // character 2.
      a.push_back(alphabet[std::stoi(digest.substr(i, 2), nullptr, 16) % 58]);
    }
    return a;
  }
  return "0x" + digest.substr(0, 40);
}

Value rateJson(const Usdt& u, Time now) {
  Value v = Value::object();
  v["market_rate_cny"] = u.market_rate_cny;
  v["effective_rate_cny"] = money(effectiveRate(u));
  v["multiplier"] = u.multiplier;
  v["fee_percent"] = u.fee_percent;
  v["rmb_to_usd_ratio"] = u.rmb_to_usd_ratio;
  v["source"] = u.source;
  // The time is cut to the minute, so 12:34:56 gives 12:34:00 and calls within one minute report
  // the same update time.
  v["updated_at"] = stamp(std::chrono::floor<std::chrono::minutes>(now));
  v["stale"] = false;
  return v;
}

Value depositsOf(const State& st, int64_t user) {
  std::vector<const Deposit*> mine;
  for (const auto& [id, d] : st.deposits) {
    if (d.user_id == user) mine.push_back(&d);
  }
  // Newest first, with the higher id first among equal times, so repeated calls list the deposits
  // in the same order.
  std::sort(mine.begin(), mine.end(), [](const Deposit* a, const Deposit* b) {
    return a->created_at != b->created_at ? a->created_at > b->created_at : a->id > b->id;
  });
  Value list = Value::array();
  for (const Deposit* d : mine) list.push_back(depositJson(*d));
  return list;
}

// Answers even when deposits are switched off, because the visible flag is part of the answer;
// bootstrap and status return 404 in that case.
Reply embedConfig(Call& c) {
  Reply refused;
  if (!sessionUser(c, Style::plain, refused)) return refused;
  const Usdt& u = c.st.usdt;
  Value v = Value::object();
  v["visible"] = u.visible;
  v["fee_percent"] = u.fee_percent;
  v["bonus_usd"] = u.bonus_usd;
  v["supported_tokens"] = u.supported_tokens;
  return plain(200, v);
}

// Gives a client all it needs to open the deposit page in one call: user, rate, bonus terms, an
// address per chain and past deposits. The status call repeats only the parts that change.
Reply bootstrap(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::plain, refused);
  if (!a) return refused;
  const Usdt& u = c.st.usdt;
  if (!u.visible) return plainError(404, "deposits are not enabled", "USDT_DISABLED");
  Value pricing = Value::object();
  pricing["fee_percent"] = u.fee_percent;
  pricing["rmb_to_usd_ratio"] = u.rmb_to_usd_ratio;
  pricing["rate_multiplier"] = u.multiplier;
  pricing["first_bonus_on"] = u.first_bonus_on;
  pricing["first_bonus_usd"] = u.first_bonus_usd;
  pricing["first_bonus_elig"] = bonusEligible(u, *a);
  pricing["first_bonus_state"] = bonusState(u, *a);
  Value chains = Value::array();
  for (const Chain& ch : u.chains) {
    Value v = Value::object();
    v["id"] = ch.id;
    v["name"] = ch.name;
    v["short_name"] = ch.short_name;
    v["family"] = ch.family;
    v["tokens"] = ch.tokens;
    v["recommended"] = ch.recommended;
    v["hint"] = ch.hint.empty() ? Value(nullptr) : Value(ch.hint);
    v["min_deposit_usdt"] = ch.min_deposit_usdt;
    v["required_confirmations"] = ch.required_confirmations;
    std::string address = addressFor(ch, a->id);
    v["address"] = address;
    // The picture is made from the very string sent as the address, so the two can't differ.
    v["qr_data_url"] = addressPicture(address);
    chains.push_back(v);
  }
  Value v = Value::object();
  v["user"] = userJson(*a);
  v["rate"] = rateJson(u, c.now);
  v["pricing"] = pricing;
  v["supported_tokens"] = u.supported_tokens;
  v["chains"] = chains;
  v["deposits"] = depositsOf(c.st, a->id);
  v["server_time"] = stamp(c.now);
  return plain(200, v);
}

// A smaller answer for repeated calls. It shares its helpers with bootstrap, so the same fields
// have the same meaning in both.
Reply status(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::plain, refused);
  if (!a) return refused;
  const Usdt& u = c.st.usdt;
  if (!u.visible) return plainError(404, "deposits are not enabled", "USDT_DISABLED");
  Value v = Value::object();
  v["balance"] = money(a->balance);
  v["rate"] = rateJson(u, c.now);
  v["first_bonus_elig"] = bonusEligible(u, *a);
  v["first_bonus_state"] = bonusState(u, *a);
  v["deposits"] = depositsOf(c.st, a->id);
  v["server_time"] = stamp(c.now);
  return plain(200, v);
}

}  // namespace

// An empty bonus_status means no bonus was ever attached, and both bonus fields become null. After
// a refused bonus they read "ineligible" and 0 instead.
Value depositJson(const Deposit& d) {
  Value v = Value::object();
  v["id"] = d.id;
  v["chain_id"] = d.chain_id;
  v["token_symbol"] = d.token_symbol;
  v["tx_hash"] = d.tx_hash;
  v["amount_usdt"] = d.amount_usdt;
  v["confirmations"] = d.confirmations;
  v["required_confirmations"] = d.required_confirmations;
  v["status"] = d.status;
  v["rate_cny_per_usdt"] = d.rate_cny_per_usdt;
  v["credit_usd"] = d.credit_usd;
  v["bonus_status"] = d.bonus_status.empty() ? Value(nullptr) : Value(d.bonus_status);
  v["bonus_usd"] = d.bonus_status.empty() ? Value(nullptr) : Value(d.bonus_usd);
  v["created_at"] = stamp(d.created_at);
  return v;
}

// Moves a deposit one stage per call: confirming, crediting, credited. With 3 confirmations
// required, the third call reaches crediting and the fourth pays. Other states, such as
// below_minimum or credited, are left alone.
void stepDeposit(State& st, Deposit& d) {
  if (d.status == "confirming") {
    if (++d.confirmations >= d.required_confirmations) {
      // Keeps the count from passing the requirement, which matters when that is 0 and the first
      // call has already raised it to 1.
      d.confirmations = d.required_confirmations;
      d.status = "crediting";
    }
    return;
  }
  if (d.status != "crediting") return;
  // Once this is set, the check above turns further calls away, so a deposit can't be paid twice.
  d.status = "credited";
  auto acc = st.accounts.find(d.user_id);
  if (acc == st.accounts.end()) return;
  Account& a = acc->second;
  double credit = d.credit_usd;
  // The bonus is decided on payment, not on arrival. Two deposits may both be pending; the first
  // one credited gets the bonus and the other becomes ineligible.
  if (d.bonus_status == "pending") {
    // Only the first credited deposit earns the bonus.
    if (a.first_deposit_done) {
      d.bonus_status = "ineligible";
      d.bonus_usd = 0;
    } else {
      d.bonus_status = "granted";
      credit += d.bonus_usd;
    }
  }
  // Set by every paid deposit, with or without a bonus, so it has to come after the bonus decision
  // that reads it.
  a.first_deposit_done = true;
  a.balance = money(a.balance + credit);
}

// Returns an empty string on success and a message otherwise. The id argument is written only on
// success, and a refused deposit uses up no number.
std::string addDeposit(State& st, Time now, int64_t user, const std::string& chainId,
                       const std::string& token, const std::string& amount,
                       const std::string& txHash, int64_t& id) {
  auto acc = st.accounts.find(user);
  if (acc == st.accounts.end()) return "no such user";
  const Usdt& u = st.usdt;
  auto ch = std::find_if(u.chains.begin(), u.chains.end(),
                         [&](const Chain& c) { return c.id == chainId; });
  if (ch == u.chains.end()) return "no such chain";
  if (std::find(ch->tokens.begin(), ch->tokens.end(), token) == ch->tokens.end()) {
    return "the chain does not carry this token";
  }
  const double value = core::parseFloat(amount).value_or(0);
  // Unreadable text has become 0 and fails here. The negated form also refuses NaN, which a plain
  // value <= 0 would let through.
  if (!(value > 0)) return "amount_usdt must be a positive decimal";
  // A chain without a readable minimum takes any positive amount.
  const double minimum = core::parseFloat(ch->min_deposit_usdt).value_or(0);
  Deposit d;
  d.id = st.next_deposit++;
  d.user_id = user;
  d.chain_id = chainId;
  d.token_symbol = token;
  // Without a given hash, one is made from the new id and the amount, so equal amounts still get
  // different hashes. Tron hashes go without the 0x prefix.
  d.tx_hash = !txHash.empty() ? txHash
                              : (ch->family == "tron" ? "" : "0x") +
                                    core::sha256Hex("tx-" + std::to_string(d.id) + "-" + amount);
  d.amount_usdt = amount;
  // Requirement and rate are copied into the deposit, so later changes to the settings don't
  // affect it.
  d.required_confirmations = ch->required_confirmations;
  d.rate_cny_per_usdt = money(effectiveRate(u));
  d.created_at = now;
  d.stepped_at = now;
  // A deposit that is too small is still stored and listed, but stepDeposit never moves it on, so
  // it earns nothing.
  if (value < minimum) {
    d.status = "below_minimum";
  } else {
    d.status = "confirming";
    // The fee comes off first, then the rate and ratio apply, rounded to cents: 100 USDT at a 2%
    // fee, rate 7 and ratio 0.5 gives 98 * 7 * 0.5 = 343.
    d.credit_usd = std::round(value * (1 - u.fee_percent / 100) * effectiveRate(u) *
                              u.rmb_to_usd_ratio * 100) /
                   100;
    if (bonusEligible(u, acc->second)) {
      // Only a promise so far; stepDeposit grants or refuses it.
      d.bonus_status = "pending";
      d.bonus_usd = u.first_bonus_usd;
    }
  }
  id = d.id;
  st.deposits[d.id] = std::move(d);
  return "";
}

void addUsdtRoutes(std::vector<Route>& routes) {
  routes.push_back({"GET", "/usdt-pay/api/embed-config", Style::plain, embedConfig});
  routes.push_back({"GET", "/usdt-pay/api/bootstrap", Style::plain, bootstrap});
  routes.push_back({"GET", "/usdt-pay/api/status", Style::plain, status});
}

}  // namespace vel::standins::site
