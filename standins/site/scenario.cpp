// Scenario files: the seed of the stand-in's state. Times in a scenario are relative
// ("created_days_ago", "expires_in_seconds") so a scenario reads the same any day.

#include <algorithm>
#include <cmath>

#include "core/crypto.h"
#include "core/embed.h"
#include "core/json.h"
#include "core/text.h"
#include "standins/site/state.h"

// Turns scenario JSON into a filled State, with relative ages and delays resolved against one
// "now" passed in by the caller. loadScenario parses the text and runs the loaders in a fixed
// order over one shared State, because later loaders read what earlier ones stored: password
// hashing needs the rules, orders need the checkout settings, and the request log needs groups and
// keys. Loaders report bad input by throwing, and loadScenario turns that into a failed Result, so
// no half-built State gets out. Most optional members fall back to a default, while members read
// with at() must be present. defaultScenario supplies the embedded scenario text.
VEL_EMBEDDED_TREE(vel_standin_site_scenarios)

namespace vel::standins::site {

namespace {

using json::Value;
using std::chrono::seconds;

// Deterministic numbers for the generated request log (splitmix64).
class Dice {
 public:
  explicit Dice(uint64_t seed) : s_(seed) {}
  // The state moves by a fixed step and the result is mixed from a copy, all in wrapping unsigned
  // arithmetic. One seed gives one sequence, so adding, dropping or reordering a draw in loadUsage
  // changes the numbers after it.
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Both ends are included: between(60, 3600) takes next() modulo 3541 and adds 60. hi must not be
  // below lo, since hi = lo - 1 would make the modulus zero.
  int64_t between(int64_t lo, int64_t hi) { return lo + int64_t(next() % uint64_t(hi - lo + 1)); }

 private:
  uint64_t s_;
};

std::string str(const Value& o, const char* key, std::string def = "") {
  return o.value(key, def);
}

// Builds the member name from the stem, so "created" looks for "created_days_ago" and then
// "created_seconds_ago"; days win if both are present. With neither, def is returned unchanged.
Time ago(const Value& o, Time now, const char* stem, Time def) {
  std::string days = std::string(stem) + "_days_ago";
  std::string secs = std::string(stem) + "_seconds_ago";
  // Days may be fractional: 0.5 becomes 43200 seconds. The cast drops any part of a second.
  if (o.contains(days)) return now - seconds(int64_t(o[days].get<double>() * 86400));
  if (o.contains(secs)) return now - seconds(o[secs].get<int64_t>());
  return def;
}

// Tries three forms in order: literal text, seconds ahead of now, seconds before now. A null inKey
// or agoKey switches that form off for the caller. Nothing found gives nullopt, which leaves the
// stamp unset.
std::optional<std::string> stampOrText(const Value& o, const char* textKey, const char* inKey,
                                       const char* agoKey, Time now) {
  // Literal text is passed through without being parsed or checked. A null member is not a string,
  // so it falls through to the relative forms.
  if (o.contains(textKey) && o[textKey].is_string()) return o[textKey].get<std::string>();
  // Flooring to whole seconds before formatting keeps fractions of a second out of the stamp.
  auto whole = [](Time t) { return core::formatRFC3339(std::chrono::floor<seconds>(t)); };
  if (inKey && o.contains(inKey)) return whole(now + seconds(o[inKey].get<int64_t>()));
  if (agoKey && o.contains(agoKey)) return whole(now - seconds(o[agoKey].get<int64_t>()));
  return std::nullopt;
}

// A missing, null or non-numeric price gives nullopt, so callers can tell "no price" from a real
// price of 0 and choose their own fallback.
std::optional<double> priceMember(const Value& p, const char* key) {
  if (p.is_object() && p.contains(key) && p[key].is_number()) return p[key].get<double>();
  return std::nullopt;
}

// Pulls plain numbers out of the pricing JSON for the model. Null or other non-object pricing
// returns early and leaves the model's price fields as they were.
void readBasePrices(PlazaModel& m, const Value& pricing) {
  if (!pricing.is_object()) return;
  const Value* source = &pricing;
  // Tiered pricing has no flat input price, so the first interval supplies the base prices. A
  // top-level input_price, even a null one, keeps the whole set at the top level; the two sources
  // are never mixed.
  if (!pricing.contains("input_price") && pricing.contains("intervals") &&
      pricing["intervals"].is_array() && !pricing["intervals"].empty()) {
    source = &pricing["intervals"][0];
  }
  m.input = priceMember(*source, "input_price").value_or(0);
  m.output = priceMember(*source, "output_price").value_or(0);
  m.cache_read = priceMember(*source, "cache_read_price").value_or(0);
  m.cache_write = priceMember(*source, "cache_write_price").value_or(0);
  std::string mode = pricing.value("billing_mode", "");
  // A missing billing mode counts as token billing, so per_call is only filled for a named mode
  // other than "token". loadUsage later uses per_call > 0 to choose the shape of a generated
  // request.
  if (!mode.empty() && mode != "token") {
    // image_output_price is consulted only when per_request_price is absent or not a number. An
    // explicit per_request_price of 0 skips it and goes on to the interval search below.
    m.per_call = priceMember(pricing, "per_request_price")
                     .value_or(priceMember(pricing, "image_output_price").value_or(0));
    if (m.per_call == 0 && pricing.contains("intervals") && pricing["intervals"].is_array()) {
      for (const auto& iv : pricing["intervals"]) {
        // The first interval with a numeric price wins, even if that price is 0; intervals without
        // one are passed over.
        if (auto p = priceMember(iv, "per_request_price")) {
          m.per_call = *p;
          break;
        }
      }
    }
  }
}

// Each value is read with the field's current value as its default, so a partial "rules" object
// overrides just the members it names and the rest keep their SiteRules defaults.
void loadRules(State& st, const Value& r) {
  SiteRules& x = st.rules;
  x.access_ttl = r.value("access_ttl_seconds", x.access_ttl);
  x.refresh_ttl = r.value("refresh_ttl_seconds", x.refresh_ttl);
  x.verify_cooldown = r.value("verify_cooldown_seconds", x.verify_cooldown);
  x.verify_ttl = r.value("verify_ttl_seconds", x.verify_ttl);
  x.verify_max_attempts = r.value("verify_max_attempts", x.verify_max_attempts);
  x.reset_ttl = r.value("reset_ttl_seconds", x.reset_ttl);
  // Clamped to at least 1, so a scenario with 0 or a negative count still gives loadUsers a
  // positive iteration count for hashPassword.
  x.password_iterations =
      std::max<int64_t>(1, r.value("password_iterations", x.password_iterations));
  x.email_configured = r.value("email_configured", x.email_configured);
  x.revoke_family_on_reuse = r.value("revoke_family_on_reuse", x.revoke_family_on_reuse);
  x.alias_check = r.value("alias_check", x.alias_check);
  x.domain_quota = r.value("domain_quota", x.domain_quota);
  x.redeem_failures_allowed = r.value("redeem_failures_allowed", x.redeem_failures_allowed);
  if (r.contains("reserved_emails")) {
    for (const auto& e : r["reserved_emails"])
      x.reserved_emails.push_back(emailKey(e.get<std::string>()));
  }
}

// Needs an id for each group and a name for each model; a missing one throws and fails the load. A
// repeated group id replaces the earlier group.
void loadGroups(State& st, const Value& groups) {
  for (const auto& g : groups) {
    Group x;
    x.id = g.at("id").get<int64_t>();
    x.name = str(g, "name");
    x.description = str(g, "description");
    x.platform = str(g, "platform");
    x.rate_multiplier = g.value("rate_multiplier", 1.0);
    x.status = str(g, "status", "active");
    x.allow_messages_dispatch = g.value("allow_messages_dispatch", false);
    x.allow_image_generation = g.value("allow_image_generation", false);
    x.image_rate_independent = g.value("image_rate_independent", false);
    // Image and video rates default to the group's own rate, so rate_multiplier has to be read
    // first. A group at 1.5 with no image rate gets 1.5 here, not 1.0.
    x.image_rate_multiplier = g.value("image_rate_multiplier", x.rate_multiplier);
    x.video_rate_independent = g.value("video_rate_independent", false);
    x.video_rate_multiplier = g.value("video_rate_multiplier", x.rate_multiplier);
    x.in_plaza = g.value("in_plaza", true);
    x.exclusive = g.value("exclusive", false);
    for (const auto& m : g.value("models", Value::array())) {
      PlazaModel pm;
      pm.name = m.at("name").get<std::string>();
      pm.display_name = str(m, "display_name");
      // The pricing is kept twice: as JSON text here, and as plain numbers through readBasePrices
      // below. A null is treated like a missing member and leaves the text unset.
      if (m.contains("pricing") && !m["pricing"].is_null()) pm.pricing = json::dump(m["pricing"]);
      if (m.contains("official_pricing") && !m["official_pricing"].is_null()) {
        pm.official_pricing = json::dump(m["official_pricing"]);
      }
      pm.long_context_basis = str(m, "long_context_basis");
      readBasePrices(pm, m.value("pricing", Value()));
      x.models.push_back(std::move(pm));
    }
    st.groups[x.id] = std::move(x);
  }
}

// Must run after loadRules, which sets the iteration count used for the password hashes.
void loadUsers(State& st, const Value& users, Time now) {
  for (const auto& u : users) {
    Account a;
    a.id = u.at("id").get<int64_t>();
    a.email = u.at("email").get<std::string>();
    a.username = str(u, "username", a.email.substr(0, a.email.find('@')));
    a.password_hash =
        hashPassword(u.at("password").get<std::string>(), st.rules.password_iterations);
    a.balance = u.value("balance", 0.0);
    a.status = str(u, "status", "active");
    a.concurrency = u.value("concurrency", int64_t(5));
    a.requires_2fa = u.value("requires_2fa", false);
    a.group_ids = u.value("group_ids", std::vector<int64_t>{});
    // Held in a named value because items() only refers to its object; called on a temporary, it
    // would leave the loop reading a destroyed value.
    const Value rates = u.value("group_rates", Value::object());
    for (const auto& [k, v] : rates.items()) {
      // JSON member names are strings, so the group id is parsed back: {"7": 0.8} sets rate 0.8
      // for group 7. A name that does not start with a number makes stoll throw, which fails the
      // load.
      a.group_rates[std::stoll(k)] = v.get<double>();
    }
    a.created_at = ago(u, now, "created", now - std::chrono::hours(24 * 90));
    a.first_deposit_done = u.value("first_deposit_done", false);
    // Indexed before the account is moved into the map below, because the move may empty a.email.
    st.account_by_email[emailKey(a.email)] = a.id;
    // Keeps the next free id above every loaded one whatever their order: after ids 10 and 3 it is
    // at least 11. The other loaders keep their own counters the same way.
    st.next_user = std::max(st.next_user, a.id + 1);
    st.accounts[a.id] = std::move(a);
  }
}

// The key depends on the id alone, so a key with no explicit text is the same on each load. The
// result is "sk-" followed by the first 48 hex digits of the digest.
std::string seededKeyText(int64_t id) {
  return "sk-" + core::sha256Hex("velloran-standin-key-" + std::to_string(id)).substr(0, 48);
}

// Loads single keys first, then expands batches. Both write to the same map by id, so a batch key
// replaces a single key with the same id. Owners are not looked up here; loadScenario checks them
// at the end.
void loadKeys(State& st, const Value& keys, const Value& batches, Time now) {
  for (const auto& k : keys) {
    Key x;
    x.id = k.at("id").get<int64_t>();
    x.user_id = k.at("user_id").get<int64_t>();
    x.key = str(k, "key", seededKeyText(x.id));
    x.name = str(k, "name");
    if (k.contains("group_id") && !k["group_id"].is_null())
      x.group_id = k["group_id"].get<int64_t>();
    // An explicit list is taken as it stands and is not merged with group_id. Without one, a key
    // bound to a group gets a list holding just that group.
    if (k.contains("group_ids")) {
      x.group_ids = k["group_ids"].get<std::vector<int64_t>>();
    } else if (x.group_id) {
      x.group_ids = {*x.group_id};
    }
    x.status = str(k, "status", "active");
    // Expiry accepts literal text or a delay from now; a negative delay gives a key that has
    // already expired. Last use, below, accepts literal text or an age instead.
    x.expires_at = stampOrText(k, "expires_at", "expires_in_seconds", nullptr, now);
    x.last_used_at = stampOrText(k, "last_used_at", nullptr, "last_used_seconds_ago", now);
    x.created_at = ago(k, now, "created", now - std::chrono::hours(24 * 30));
    st.next_key = std::max(st.next_key, x.id + 1);
    st.keys[x.id] = std::move(x);
  }
  for (const auto& b : batches) {
    const int64_t first = b.at("first_id").get<int64_t>();
    const int64_t count = b.at("count").get<int64_t>();
    const std::string name = str(b, "name", "key-%d");
    // With first_id 100 and count 3 this makes ids 100 to 102, named key-1 to key-3 by default. A
    // count of zero or less adds nothing.
    for (int64_t i = 0; i < count; ++i) {
      Key x;
      x.id = first + i;
      x.user_id = b.at("user_id").get<int64_t>();
      x.key = seededKeyText(x.id);
      x.name = core::replaceAll(name, "%d", std::to_string(i + 1));
      if (b.contains("group_id") && !b["group_id"].is_null()) {
        x.group_id = b["group_id"].get<int64_t>();
        x.group_ids = {*x.group_id};
      }
      x.status = str(b, "status", "active");
      // Starts 60 days back and adds a minute per key, so creation times within a batch rise in
      // the same order as the ids.
      x.created_at = now - std::chrono::hours(24 * 60) + std::chrono::minutes(i);
      st.next_key = std::max(st.next_key, x.id + 1);
      st.keys[x.id] = std::move(x);
    }
  }
}

// Must run before loadOrders, which reads the recharge multiplier, order lifetime and payment URL
// base from here.
void loadCheckout(State& st, const Value& c) {
  Checkout& x = st.checkout;
  // Drops any built-in methods, so a scenario that lists none ends up with none instead of the
  // defaults.
  x.methods.clear();
  for (const auto& m : c.value("methods", Value::array())) {
    PaymentMethod pm;
    pm.payment_type = m.at("payment_type").get<std::string>();
    pm.display_name = str(m, "display_name", pm.payment_type);
    pm.currency = str(m, "currency", "CNY");
    pm.single_min = m.value("single_min", 0.0);
    pm.single_max = m.value("single_max", 0.0);
    x.methods.push_back(pm);
  }
  x.balance_disabled = c.value("balance_disabled", false);
  x.balance_recharge_multiplier = c.value("balance_recharge_multiplier", 1.0);
  x.recharge_fee_rate = c.value("recharge_fee_rate", 0.0);
  for (const auto& t : c.value("recharge_bonus_tiers", Value::array())) {
    x.bonus_tiers.emplace_back(t.at("min_amount").get<double>(),
                               t.at("bonus_percent").get<double>());
  }
  x.bonus_mode = str(c, "recharge_bonus_mode", "bonus");
  x.bonus_notice = str(c, "recharge_bonus_notice");
  x.help_text = str(c, "help_text");
  x.pay_url_base = str(c, "pay_url_base", x.pay_url_base);
  x.order_ttl_seconds = c.value("order_ttl_seconds", x.order_ttl_seconds);
  x.paid_after_seconds = c.value("paid_after_seconds", x.paid_after_seconds);
  x.completed_after_seconds = c.value("completed_after_seconds", x.completed_after_seconds);
}

// Fills in an order's amounts and timeline from its status, its age and the checkout settings, so
// those settings must already be loaded.
void loadOrders(State& st, const Value& orders, Time now) {
  for (const auto& o : orders) {
    Order x;
    x.id = o.at("id").get<int64_t>();
    x.user_id = o.at("user_id").get<int64_t>();
    x.amount = o.at("amount").get<double>();
    x.pay_amount = o.value("pay_amount", x.amount);
    x.bonus_amount = o.value("bonus_amount", 0.0);
    // Without an explicit credit, an amount of 100 at multiplier 1.2 with a bonus of 5 credits
    // 125. The bonus is added after the multiplier and is not scaled by it.
    x.credit =
        o.value("credit", x.amount * st.checkout.balance_recharge_multiplier + x.bonus_amount);
    x.currency = str(o, "currency", "CNY");
    x.status = str(o, "status", "PENDING");
    x.payment_type = str(o, "payment_type", "alipay");
    x.order_type = str(o, "order_type", "balance");
    x.created_at = ago(o, now, "created", now);
    // Counted from creation, not from now, so an order older than the checkout lifetime is loaded
    // with its expiry already in the past.
    x.expires_at = x.created_at + seconds(st.checkout.order_ttl_seconds);
    // Lists the statuses that mean no payment arrived; any other status, including an unfamiliar
    // one, gets a payment time one minute after creation.
    if (x.status != "PENDING" && x.status != "EXPIRED" && x.status != "CANCELLED") {
      x.paid_at = x.created_at + std::chrono::minutes(1);
    }
    if (x.status == "COMPLETED" || x.status == "REFUNDED" || x.status == "PARTIALLY_REFUNDED") {
      x.completed_at = x.created_at + std::chrono::minutes(2);
    }
    x.hold = o.value("hold", false);
    x.pay_url = st.checkout.pay_url_base + "?order=" + std::to_string(x.id);
    st.next_order = std::max(st.next_order, x.id + 1);
    st.orders[x.id] = std::move(x);
  }
}

// All three kinds of code are stored under their upper-case form while x.code keeps the scenario's
// spelling. Lookups must upper-case too, and codes that differ only in case replace one another.
void loadCodes(State& st, const Value& s, Time now) {
  for (const auto& p : s.value("promo_codes", Value::array())) {
    PromoCode x;
    x.code = p.at("code").get<std::string>();
    x.bonus = p.value("bonus_amount", 0.0);
    x.status = str(p, "status", "active");
    x.max_uses = p.value("max_uses", int64_t(0));
    x.used = p.value("used", int64_t(0));
    st.promos[core::toUpper(x.code)] = x;
  }
  for (const auto& p : s.value("invitation_codes", Value::array())) {
    InvitationCode x;
    x.code = p.at("code").get<std::string>();
    x.max_uses = p.value("max_uses", int64_t(1));
    x.used = p.value("used", int64_t(0));
    st.invitations[core::toUpper(x.code)] = x;
  }
  for (const auto& r : s.value("redeem_codes", Value::array())) {
    RedeemCode x;
    // A code without an id takes the next free one, and the counter is raised after each entry: an
    // id of 10 followed by an entry without one gives 11.
    x.id = r.value("id", st.next_redeem);
    x.code = r.at("code").get<std::string>();
    x.type = str(r, "type", "balance");
    x.value = r.value("value", 0.0);
    x.status = str(r, "status", "unused");
    if (r.contains("used_by")) x.used_by = r["used_by"].get<int64_t>();
    // A use time is set only for a code that has a user, and defaults to one day ago.
    if (x.used_by) x.used_at = ago(r, now, "used", now - std::chrono::hours(24));
    x.created_at = ago(r, now, "created", now - std::chrono::hours(24 * 30));
    x.notes = str(r, "notes");
    if (r.contains("group_id")) x.group_id = r["group_id"].get<int64_t>();
    if (r.contains("validity_days")) x.validity_days = r["validity_days"].get<int64_t>();
    st.next_redeem = std::max(st.next_redeem, x.id + 1);
    st.redeem_codes[core::toUpper(x.code)] = std::move(x);
  }
}

// The request log: explicit entries, then a deterministic generated history over the
// user's group-bound keys.
void loadUsage(State& st, const Value& u, Time now) {
  for (const auto& x : u.value("entries", Value::array())) {
    UsageEntry e;
    e.id = x.value("id", st.next_usage);
    e.user_id = x.at("user_id").get<int64_t>();
    e.key_id = x.at("key_id").get<int64_t>();
    // at() throws for an unknown key and so fails the load, which is why keys are loaded before
    // usage. A key with no group gives 0, and such an entry is logged without being charged.
    e.group_id = st.keys.at(e.key_id).group_id.value_or(0);
    e.model = x.at("model").get<std::string>();
    e.created_at = ago(x, now, "created", now);
    e.input_tokens = x.value("input_tokens", int64_t(0));
    e.output_tokens = x.value("output_tokens", int64_t(0));
    e.cache_creation_tokens = x.value("cache_creation_tokens", int64_t(0));
    e.cache_read_tokens = x.value("cache_read_tokens", int64_t(0));
    if (x.contains("duration_ms")) e.duration_ms = x["duration_ms"].get<int64_t>();
    if (x.contains("first_token_ms")) e.first_token_ms = x["first_token_ms"].get<int64_t>();
    if (e.group_id) charge(st, e);
    st.next_usage = std::max(st.next_usage, e.id + 1);
    st.usage.push_back(e);
  }
  // One Dice serves all generated users in turn, so a change to the user list, the day count or
  // the key set also changes the history of users later in the list.
  Dice dice(u.value("seed", uint64_t(1)));
  const int64_t days = u.value("days", int64_t(0));
  const int64_t perDay = u.value("per_day", int64_t(0));
  for (int64_t userId : u.value("users", std::vector<int64_t>{})) {
    // Holds pointers into st.keys, so no key may be removed while the history is being generated.
    std::vector<const Key*> bound;
    for (const auto& [id, k] : st.keys) {
      // These conditions guard the draws below: the group id is dereferenced, the group is fetched
      // with at(), and the model index is taken modulo the model count, which must not be zero.
      if (k.user_id == userId && k.group_id && k.status == "active" &&
          st.groups.count(*k.group_id) && !st.groups.at(*k.group_id).models.empty()) {
        bound.push_back(&k);
      }
    }
    // A user with no usable key gets no history, and this also avoids a modulo by zero when
    // picking a key.
    if (bound.empty()) continue;
    // Runs from the oldest day down to today, which is day 0. With 3 days and 2 requests per day,
    // each user with a usable key gets 6 entries. The default of 0 days or 0 per day generates
    // nothing.
    for (int64_t d = days - 1; d >= 0; --d) {
      for (int64_t i = 0; i < perDay; ++i) {
        const Key& k = *bound[dice.next() % bound.size()];
        const Group& g = st.groups.at(*k.group_id);
        const PlazaModel& m = g.models[dice.next() % g.models.size()];
        UsageEntry e;
        e.id = st.next_usage++;
        e.user_id = userId;
        e.key_id = k.id;
        e.group_id = g.id;
        e.model = m.name;
        // Today's requests fall within the last hour so they count as today in any zone
        // east of the site's midnight.
        e.created_at = d == 0 ? now - seconds(dice.between(60, 3600))
                              : now - std::chrono::hours(24 * d) - seconds(dice.between(0, 36000));
        // Models priced per call get only a small input count; their output, cache and first-token
        // fields keep their initial values.
        if (m.per_call > 0) {
          e.input_tokens = dice.between(10, 200);
        } else {
          e.input_tokens = dice.between(800, 60000);
          e.output_tokens = dice.between(100, 8000);
          // About half of the requests read from the cache and about a quarter write to it. The
          // amount is drawn only when the first draw says so, so the number of draws varies by
          // request.
          e.cache_read_tokens = dice.next() % 2 ? dice.between(1000, 120000) : 0;
          e.cache_creation_tokens = dice.next() % 4 == 0 ? dice.between(500, 20000) : 0;
          e.first_token_ms = dice.between(300, 3000);
        }
        e.duration_ms = dice.between(900, 45000);
        charge(st, e);
        st.usage.push_back(e);
      }
    }
  }
  // Explicit entries come first and generated ones follow user by user, so the log needs one sort
  // to run from oldest to newest. Ids are not reassigned, so they need not follow time order
  // afterwards, and entries with equal times may land in either order.
  std::sort(st.usage.begin(), st.usage.end(),
            [](const UsageEntry& a, const UsageEntry& b) { return a.created_at < b.created_at; });
}

// Copies the status page data as given, keeping categories and components in file order. Only a
// component's id is required, and a missing group_id is stored as 0.
void loadMonitor(State& st, const Value& m) {
  Monitor& x = st.monitor;
  x.mode = str(m, "mode", "enabled");
  x.interval_minutes = m.value("interval_minutes", int64_t(5));
  x.availability_range = str(m, "availability_range", "24h");
  x.open_incidents = m.value("open_incidents", int64_t(0));
  x.featured = str(m, "featured");
  for (const auto& c : m.value("categories", Value::array())) {
    MonitorCategory cat;
    cat.name = str(c, "name");
    for (const auto& p : c.value("components", Value::array())) {
      MonitorComponent comp;
      comp.id = p.at("id").get<std::string>();
      comp.group_id = p.value("group_id", int64_t(0));
      comp.name = str(p, "name");
      comp.description = str(p, "description");
      comp.model = str(p, "model");
      comp.status = str(p, "status", "operational");
      comp.cells = str(p, "cells");
      cat.components.push_back(comp);
    }
    x.categories.push_back(cat);
  }
}

// Reads the general settings first, then chains, then deposits, because a deposit's default rate
// is worked out from the settings.
void loadUsdt(State& st, const Value& u, Time now) {
  Usdt& x = st.usdt;
  x.visible = u.value("visible", true);
  x.fee_percent = u.value("fee_percent", 0.0);
  x.bonus_usd = u.value("bonus_usd", 0.0);
  x.supported_tokens = u.value("supported_tokens", std::vector<std::string>{"USDT"});
  x.market_rate_cny = u.value("market_rate_cny", x.market_rate_cny);
  x.multiplier = u.value("multiplier", 1.0);
  x.rmb_to_usd_ratio = u.value("rmb_to_usd_ratio", 1.0);
  x.source = str(u, "source", x.source);
  x.first_bonus_on = u.value("first_bonus_on", false);
  x.first_bonus_usd = u.value("first_bonus_usd", 0.0);
  x.confirm_seconds = u.value("confirm_seconds", x.confirm_seconds);
  for (const auto& c : u.value("chains", Value::array())) {
    Chain ch;
    ch.id = c.at("id").get<std::string>();
    ch.name = str(c, "name", ch.id);
    // Names fall back in steps, from short name to name to id, so a chain given only as "bsc"
    // shows "bsc" for both.
    ch.short_name = str(c, "short_name", ch.name);
    ch.family = str(c, "family", "evm");
    ch.tokens = c.value("tokens", std::vector<std::string>{"USDT"});
    ch.recommended = c.value("recommended", false);
    ch.hint = str(c, "hint");
    ch.min_deposit_usdt = str(c, "min_deposit_usdt", "5");
    ch.required_confirmations = c.value("required_confirmations", int64_t(12));
    x.chains.push_back(ch);
  }
  for (const auto& d : u.value("deposits", Value::array())) {
    Deposit dep;
    dep.id = d.at("id").get<int64_t>();
    dep.user_id = d.at("user_id").get<int64_t>();
    dep.chain_id = d.at("chain_id").get<std::string>();
    dep.token_symbol = str(d, "token_symbol", "USDT");
    // The default hash is derived from the deposit id, so it is the same on each load and differs
    // between deposits.
    dep.tx_hash = str(d, "tx_hash", "0x" + core::sha256Hex("deposit-" + std::to_string(dep.id)));
    dep.amount_usdt = str(d, "amount_usdt", "10");
    dep.status = str(d, "status", "credited");
    dep.required_confirmations = d.value("required_confirmations", int64_t(12));
    // Defaults to the full requirement, which fits the default status of "credited": a deposit
    // needing 20 confirmations starts with 20. One still in progress has to give its own count.
    dep.confirmations = d.value("confirmations", dep.required_confirmations);
    // The rate is market rate times multiplier, so 7.2 at 1.1 gives 7.92. An explicit rate on the
    // deposit replaces the product.
    dep.rate_cny_per_usdt = d.value("rate_cny_per_usdt", x.market_rate_cny * x.multiplier);
    dep.credit_usd = d.value("credit_usd", 0.0);
    dep.bonus_status = str(d, "bonus_status");
    dep.bonus_usd = d.value("bonus_usd", 0.0);
    dep.created_at = ago(d, now, "created", now);
    // The deposit's stepping clock starts at its creation time, not at load time.
    dep.stepped_at = dep.created_at;
    st.next_deposit = std::max(st.next_deposit, dep.id + 1);
    st.deposits[dep.id] = dep;
  }
}

}  // namespace

// If the embedded file cannot be read, "{}" is returned, which loadScenario accepts as a scenario
// with no accounts and default settings.
std::string defaultScenario() {
  auto text = core::FileTree(vel::embedded::vel_standin_site_scenarios).read("default.json");
  return text ? std::string(*text) : std::string("{}");
}

// Returns either a complete State or an error. Passing in now, instead of reading the clock in
// each loader, keeps all relative times measured from the same instant.
Result<State> loadScenario(std::string_view text, Time now) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(wrap("scenario is not JSON: %w", parsed.error()));
  const Value& s = *parsed;
  if (!s.is_object()) return fail(err("scenario must be a JSON object"));
  State st;
  // Missing required members, wrong types and unknown key ids surface as exceptions from the
  // loaders. Catching them here turns them into an error Result, and the partly filled State is
  // dropped.
  try {
    loadRules(st, s.value("rules", Value::object()));
    Value settings = s.value("settings", Value::object());
    if (!settings.is_object()) return fail(err("scenario settings must be an object"));
    // Settings are kept as JSON text without looking at their members; the check above only makes
    // sure they form an object.
    st.settings = json::dump(settings);
    loadGroups(st, s.value("groups", Value::array()));
    loadUsers(st, s.value("users", Value::array()), now);
    loadKeys(st, s.value("keys", Value::array()), s.value("key_batches", Value::array()), now);
    loadCheckout(st, s.value("checkout", Value::object()));
    loadOrders(st, s.value("orders", Value::array()), now);
    loadCodes(st, s, now);
    // Has to follow groups, users and keys: it resolves each entry's key, picks models from the
    // key's group and charges the requests.
    loadUsage(st, s.value("usage", Value::object()), now);
    loadMonitor(st, s.value("monitor", Value::object()));
    loadUsdt(st, s.value("usdt", Value::object()), now);
  } catch (const std::exception& e) {
    return fail(errorf("scenario: %s", e.what()));
  }
  // Runs after both single and batch keys are in the map, so it covers the two alike. One key
  // whose user was not loaded rejects the whole scenario.
  for (const auto& [id, k] : st.keys) {
    if (!st.accounts.count(k.user_id)) return fail(errorf("scenario: key %d has no owner", id));
  }
  return st;
}

}  // namespace vel::standins::site
