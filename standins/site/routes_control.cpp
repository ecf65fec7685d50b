// The test-only control routes under /__control/ (see README.md). They answer plain
// JSON; refusals are {"error": ..., "code": ...}.

#include "core/crypto.h"
#include "core/text.h"
#include "standins/site/wire.h"

namespace vel::standins::site {

namespace {

using std::chrono::seconds;

// These spellings are part of the control API: faultJson sends them out and kindOf reads them back
// through this function, so changing one changes both directions at once.
const char* kindName(FaultKind k) {
  switch (k) {
    case FaultKind::delay:
      return "delay";
    case FaultKind::status:
      return "status";
    case FaultKind::rate_limit:
      return "rate_limit";
    case FaultKind::redirect:
      return "redirect";
    case FaultKind::html:
      return "html";
    case FaultKind::no_code:
      return "no_code";
    case FaultKind::body:
      return "body";
    case FaultKind::close:
      return "close";
  }
  // Reached only for a value that none of the cases names; it then reads as a plain status fault.
  return "status";
}

// Compares against kindName for each listed kind, so the spellings live in one place. A new kind
// must be added to this list as well as to the switch, or addFault refuses it as unknown. The
// match is exact: "delay" is found, "Delay" is not.
std::optional<FaultKind> kindOf(std::string_view name) {
  for (FaultKind k :
       {FaultKind::delay, FaultKind::status, FaultKind::rate_limit, FaultKind::redirect,
        FaultKind::html, FaultKind::no_code, FaultKind::body, FaultKind::close}) {
    if (name == kindName(k)) return k;
  }
  return std::nullopt;
}

// Throws instead of handing back a Reply, so handlers can use the object directly; the answer that
// bodyObject prepares in bad is dropped. Handlers call this before they take site.mu or touch any
// state, so a malformed body leaves everything as it was.
Value body(const Request& req) {
  Reply bad;
  auto v = bodyObject(req, bad);
  if (!v) throw std::invalid_argument("body must be a JSON object");
  return *v;
}

Reply done(const Value& v) {
  return plain(200, v);
}

Reply notFound(std::string_view what) {
  return plainError(404, std::string(what) + " not found", "NOT_FOUND");
}

// The caller must hold site.mu and keep holding it while it uses the pointer, since it points into
// st.accounts. An unknown email gives null. The index and the account map have to agree: an
// indexed id without an account makes at() throw.
Account* accountByEmail(State& st, std::string_view email) {
  auto id = st.account_by_email.find(emailKey(email));
  return id == st.account_by_email.end() ? nullptr : &st.accounts.at(id->second);
}

Value faultJson(int64_t id, const Fault& f) {
  Value v = Value::object();
  v["id"] = id;
  v["method"] = f.method;
  v["route"] = f.route;
  v["kind"] = kindName(f.kind);
  v["status"] = f.status;
  v["reason"] = f.reason;
  v["message"] = f.message;
  v["delay_ms"] = f.delay_ms;
  v["location"] = f.location;
  v["count"] = f.count;
  v["after"] = f.after;
  v["handled"] = f.handled;
  return v;
}

Reply health(Site& site, Request&) {
  Value v = Value::object();
  v["ok"] = true;
  v["base_url"] = site.baseUrl();
  return done(v);
}

// An Error that tests true means the reset failed, and its message goes out with a 500.
Reply reset(Site& site, Request&) {
  if (Error e = site.reset()) return plainError(500, e.message(), "RESET_FAILED");
  return done(Value{{"ok", true}});
}

Reply listFaults(Site& site, Request&) {
  Value list = Value::array();
  for (const auto& [id, f] : site.faults()) list.push_back(faultJson(id, f));
  return done(Value{{"faults", list}});
}

// Builds a Fault from the request and registers it; the answer carries the id that DELETE
// /__control/faults/:id takes. Route and kind are checked before anything is registered, so a
// refused request adds no fault.
Reply addFault(Site& site, Request& req) {
  Value b = body(req);
  Fault f;
  f.method = core::toUpper(text(b, "method"));
  f.route = text(b, "route");
  if (f.route.empty()) return plainError(400, "route is required", "BAD_CONTROL_REQUEST");
  // An absent or empty kind means "status", while a misspelt one is refused rather than quietly
  // turned into the default.
  auto kind = kindOf(text(b, "kind").empty() ? "status" : text(b, "kind"));
  if (!kind) return plainError(400, "unknown fault kind", "BAD_CONTROL_REQUEST");
  f.kind = *kind;
  // The default depends on the kind: a "body" fault without a status answers 200, every other kind
  // gets 500. A status in the request wins in both cases.
  f.status = b.value("status", f.kind == FaultKind::body ? 200 : 500);
  f.reason = text(b, "reason");
  f.message = text(b, "message");
  f.delay_ms = b.value("delay_ms", 0);
  // Assigned only when sent, so that the default a fresh Fault carries is not overwritten with an
  // empty string. The same goes for content_type below.
  if (b.contains("location")) f.location = text(b, "location");
  f.body = text(b, "body");
  if (b.contains("content_type")) f.content_type = text(b, "content_type");
  f.count = b.value("count", 0);
  f.after = b.value("after", 0);
  f.handled = b.value("handled", false);
  return done(Value{{"id", site.addFault(f)}});
}

Reply clearFaults(Site& site, Request&) {
  site.clearFaults();
  return done(Value{{"ok", true}});
}

Reply removeFault(Site& site, Request& req) {
  // An id that is not a number and an id that no fault has both end in the same 404.
  const auto id = core::parseInt64(req.params.at(0));
  if (!id || !site.removeFault(*id)) return notFound("fault");
  return done(Value{{"ok", true}});
}

Reply counters(Site& site, Request&) {
  Value map = Value::object();
  for (const auto& [k, n] : site.counters()) map[k] = n;
  return done(Value{{"counters", map}});
}

Reply resetCounters(Site& site, Request&) {
  site.resetCounters();
  return done(Value{{"ok", true}});
}

// Looks up the code by the normalised email, and the answer shows that normalised form rather than
// the one sent. Reading does not use the code up or count as an attempt. The lock is held until
// the answer is built because it refers into the shared map.
Reply verifyCode(Site& site, Request& req) {
  std::lock_guard lock(site.mu);
  auto it = site.st.verify_codes.find(emailKey(req.arg("email")));
  if (it == site.st.verify_codes.end()) return notFound("verification code");
  Value v = Value::object();
  v["email"] = emailKey(req.arg("email"));
  v["code"] = it->second.code;
  v["sent_at"] = stamp(it->second.sent);
  v["expires_at"] = stamp(it->second.expires);
  v["attempts"] = it->second.attempts;
  return done(v);
}

// A link that was already used is still reported, with used set to true, so a caller can tell a
// spent link from one that was never made, which is a 404.
Reply resetLink(Site& site, Request& req) {
  std::lock_guard lock(site.mu);
  auto it = site.st.resets.find(emailKey(req.arg("email")));
  if (it == site.st.resets.end()) return notFound("reset link");
  Value v = Value::object();
  v["email"] = emailKey(req.arg("email"));
  v["link"] = it->second.link;
  v["token"] = it->second.token;
  v["used"] = it->second.used;
  v["expires_at"] = stamp(it->second.expires);
  return done(v);
}

// The statuses advanceOrder accepts. They are upper case because the requested status is
// upper-cased before the lookup.
const std::vector<std::string> kOrderStatuses = {"PENDING",   "PAID",     "RECHARGING",
                                                 "COMPLETED", "FAILED",   "EXPIRED",
                                                 "CANCELLED", "REFUNDED", "PARTIALLY_REFUNDED"};

// Moves an order to the status named in the body, or to the next one when none is named. Without a
// status, PENDING goes to PAID, and PAID or RECHARGING goes to COMPLETED; an order in another
// state gets 409. A named status is not compared with the current one, so a test can also move an
// order backwards, say from PAID to PENDING.
Reply advanceOrder(Site& site, Request& req) {
  Value b = body(req);
  const auto parsed = core::parseInt64(req.params.at(0));
  if (!parsed) return notFound("order");
  const int64_t id = *parsed;
  std::lock_guard lock(site.mu);
  const Time now = site.now();
  // Runs before the lookup, so the default next state below is chosen from the status the order
  // has after this call, not from an older one.
  site.advance(now);
  auto it = site.st.orders.find(id);
  if (it == site.st.orders.end()) return notFound("order");
  Order& o = it->second;
  std::string to = core::toUpper(text(b, "status"));
  if (to.empty()) {
    if (o.status == "PENDING") {
      to = "PAID";
    } else if (o.status == "PAID" || o.status == "RECHARGING") {
      to = "COMPLETED";
    } else {
      return plainError(409, "order " + o.status + " has no next state", "NO_NEXT_STATE");
    }
  }
  // Both refusals return before the order is touched, so a rejected request neither changes its
  // status nor sets hold.
  if (std::find(kOrderStatuses.begin(), kOrderStatuses.end(), to) == kOrderStatuses.end()) {
    return plainError(400, "unknown order status", "BAD_CONTROL_REQUEST");
  }
  // A moved order stays where the test put it.
  o.hold = true;
  // Completion goes through complete() instead of a bare status change. The other statuses are
  // simply assigned, with paid_at filled in for PAID and RECHARGING.
  if (to == "COMPLETED") {
    complete(site.st, o, now);
  } else {
    // The first payment time is kept: an order moved to PAID at 10:00 and to RECHARGING at 10:05
    // still has paid_at 10:00.
    if ((to == "PAID" || to == "RECHARGING") && !o.paid_at) o.paid_at = now;
    o.status = to;
  }
  return done(Value{{"order", orderJson(o)}});
}

// Ends the user's live access tokens and, when refresh is true, revokes the token families too.
// Both are added into one count: two live tokens and one unrevoked family give 3 with refresh and
// 2 without.
Reply expireSessions(Site& site, Request& req) {
  Value b = body(req);
  std::lock_guard lock(site.mu);
  Account* a = accountByEmail(site.st, text(b, "email"));
  if (!a) return notFound("user");
  const Time now = site.now();
  int touched = 0;
  for (auto& [hash, t] : site.st.access) {
    // Tokens that have already expired are skipped, so they keep their old expiry and stay out of
    // the count. Setting expires to now makes this test false for them next time, so a repeated
    // call does not count them again.
    if (t.user_id == a->id && t.expires > now) {
      t.expires = now;
      ++touched;
    }
  }
  if (truth(b, "refresh")) {
    for (auto& [id, f] : site.st.families) {
      if (f.user_id == a->id && !f.revoked) {
        f.revoked = true;
        ++touched;
      }
    }
  }
  // Server::ExpireAccess reads this member by name and falls back to 0, so renaming it would make
  // that method report 0 without an error.
  return done(Value{{"tokens", touched}});
}

Reply clock(Site& site, Request& req) {
  Value b = body(req);
  std::lock_guard lock(site.mu);
  // The offset adds up over calls: advancing by 3600 twice shifts it by 7200 seconds. Without
  // advance_seconds nothing moves, and the call only reports the current time.
  site.clock_offset += seconds(b.value("advance_seconds", int64_t(0)));
  return done(Value{{"now", stamp(site.now())}});
}

// Changes only the fields that are present in the body. The email selects the account and cannot
// be changed here.
Reply updateUser(Site& site, Request& req) {
  Value b = body(req);
  std::lock_guard lock(site.mu);
  Account* a = accountByEmail(site.st, text(b, "email"));
  if (!a) return notFound("user");
  if (b.contains("balance")) a->balance = money(b["balance"].get<double>());
  if (b.contains("status")) a->status = text(b, "status");
  if (b.contains("requires_2fa")) a->requires_2fa = truth(b, "requires_2fa");
  if (b.contains("concurrency")) a->concurrency = b["concurrency"].get<int64_t>();
  // An empty password counts as not sent, so this route cannot set an empty one. The hash uses the
  // iteration count in the current rules.
  if (std::string pw = text(b, "password"); !pw.empty()) {
    a->password_hash = hashPassword(pw, site.st.rules.password_iterations);
  }
  return done(Value{{"user", userJson(*a)}});
}

Reply makeKey(Site& site, Request& req) {
  Value b = body(req);
  std::lock_guard lock(site.mu);
  Account* a = accountByEmail(site.st, text(b, "email"));
  if (!a) return notFound("user");
  std::optional<int64_t> group;
  // A missing group_id and an explicit null mean the same here: a key without a group.
  if (b.contains("group_id") && !b["group_id"].is_null()) group = b["group_id"].get<int64_t>();
  // addKey hands back a reference, so the assignments below change that key itself, and keyJson
  // then shows the result.
  Key& k = addKey(site.st, a->id, text(b, "name"), group, site.now());
  if (b.contains("group_ids")) k.group_ids = b["group_ids"].get<std::vector<int64_t>>();
  if (b.contains("status")) k.status = text(b, "status");
  if (b.contains("expires_at") && b["expires_at"].is_string()) k.expires_at = text(b, "expires_at");
  return done(Value{{"key", keyJson(site.st, k)}});
}

Reply changeKey(Site& site, Request& req) {
  Value b = body(req);
  const auto parsed = core::parseInt64(req.params.at(0));
  if (!parsed) return notFound("key");
  const int64_t id = *parsed;
  std::lock_guard lock(site.mu);
  auto it = site.st.keys.find(id);
  if (it == site.st.keys.end()) return notFound("key");
  // Deletion wins over the other members of the body. It has to return here, because erase
  // invalidates the iterator that k is bound to below.
  if (truth(b, "delete")) {
    site.st.keys.erase(it);
    return done(Value{{"deleted", true}});
  }
  Key& k = it->second;
  // Tells three cases apart: a missing member leaves the field alone, null clears it, and a string
  // replaces it. Plain text() would not let a test clear an expiry or a last use.
  auto optionalText = [&](const char* name, std::optional<std::string>& field) {
    if (!b.contains(name)) return;
    if (b[name].is_null()) {
      field.reset();
    } else {
      field = b[name].get<std::string>();
    }
  };
  if (b.contains("status")) k.status = text(b, "status");
  if (b.contains("name")) k.name = text(b, "name");
  if (b.contains("group_ids")) k.group_ids = b["group_ids"].get<std::vector<int64_t>>();
  optionalText("expires_at", k.expires_at);
  optionalText("last_used_at", k.last_used_at);
  // Comes after last_used_at, so used_now wins when a request sends both.
  if (truth(b, "used_now")) k.last_used_at = stamp(site.now());
  return done(Value{{"key", keyJson(site.st, k)}});
}

Reply makeDeposit(Site& site, Request& req) {
  Value b = body(req);
  std::lock_guard lock(site.mu);
  Account* a = accountByEmail(site.st, text(b, "email"));
  if (!a) return notFound("user");
  int64_t id = 0;
  std::string token = text(b, "token_symbol").empty() ? "USDT" : text(b, "token_symbol");
  // addDeposit returns a problem text that is empty on success and fills in id. Only then is id
  // used for the lookup below; on a problem its text becomes the 400 message.
  std::string problem = addDeposit(site.st, site.now(), a->id, text(b, "chain_id"), token,
                                   text(b, "amount_usdt"), text(b, "tx_hash"), id);
  if (!problem.empty()) return plainError(400, problem, "BAD_CONTROL_REQUEST");
  return done(Value{{"deposit", depositJson(site.st.deposits.at(id))}});
}

// Each request makes one stepDeposit call, so a test walks a deposit forward by repeating it.
Reply stepDepositRoute(Site& site, Request& req) {
  const auto parsed = core::parseInt64(req.params.at(0));
  if (!parsed) return notFound("deposit");
  const int64_t id = *parsed;
  std::lock_guard lock(site.mu);
  auto it = site.st.deposits.find(id);
  if (it == site.st.deposits.end()) return notFound("deposit");
  stepDeposit(site.st, it->second);
  return done(Value{{"deposit", depositJson(it->second)}});
}

// Applies whichever members are present and answers with the complete set, so an empty object
// serves as a read. The check on "public" stands first, so that its refusal comes before any
// setting has changed.
Reply settings(Site& site, Request& req) {
  Value b = body(req);
  std::lock_guard lock(site.mu);
  State& st = site.st;
  if (b.contains("public")) {
    if (!b["public"].is_object())
      return plainError(400, "public must be an object", "BAD_CONTROL_REQUEST");
    // RFC 7386: a null member removes the setting, so "not sent" can be tested too.
    Value current = json::parse(st.settings).value_or(Value::object());
    // With {"a":1,"b":2} stored, a patch of {"b":null,"c":3} leaves {"a":1,"c":3}. The settings
    // are kept as JSON text, hence the parse before and the dump after.
    current.merge_patch(b["public"]);
    st.settings = json::dump(current);
  }
  if (b.contains("email_configured")) st.rules.email_configured = truth(b, "email_configured");
  if (b.contains("monitor_mode")) st.monitor.mode = text(b, "monitor_mode");
  if (b.contains("usdt_visible")) st.usdt.visible = truth(b, "usdt_visible");
  if (b.contains("balance_disabled")) st.checkout.balance_disabled = truth(b, "balance_disabled");
  if (b.contains("paid_after_seconds"))
    st.checkout.paid_after_seconds = b["paid_after_seconds"].get<int64_t>();
  if (b.contains("completed_after_seconds")) {
    st.checkout.completed_after_seconds = b["completed_after_seconds"].get<int64_t>();
  }
  if (b.contains("confirm_seconds")) st.usdt.confirm_seconds = b["confirm_seconds"].get<int64_t>();
  if (b.contains("access_ttl_seconds"))
    st.rules.access_ttl = b["access_ttl_seconds"].get<int64_t>();
  if (b.contains("verify_cooldown_seconds")) {
    st.rules.verify_cooldown = b["verify_cooldown_seconds"].get<int64_t>();
  }
  if (b.contains("redeem_failures_allowed")) {
    st.rules.redeem_failures_allowed = b["redeem_failures_allowed"].get<int64_t>();
  }
  // The answer is read back from the state rather than copied from the request, so it also shows
  // the values that were not sent.
  Value v = Value::object();
  v["public"] = json::parse(st.settings).value_or(Value::object());
  v["email_configured"] = st.rules.email_configured;
  v["monitor_mode"] = st.monitor.mode;
  v["usdt_visible"] = st.usdt.visible;
  v["balance_disabled"] = st.checkout.balance_disabled;
  v["paid_after_seconds"] = st.checkout.paid_after_seconds;
  v["completed_after_seconds"] = st.checkout.completed_after_seconds;
  v["confirm_seconds"] = st.usdt.confirm_seconds;
  v["access_ttl_seconds"] = st.rules.access_ttl;
  v["verify_cooldown_seconds"] = st.rules.verify_cooldown;
  v["redeem_failures_allowed"] = st.rules.redeem_failures_allowed;
  return done(v);
}

Reply addRedeemCode(Site& site, Request& req) {
  Value b = body(req);
  std::lock_guard lock(site.mu);
  RedeemCode r;
  r.id = site.st.next_redeem++;
  r.code = text(b, "code");
  if (r.code.empty()) return plainError(400, "code is required", "BAD_CONTROL_REQUEST");
  if (b.contains("type")) r.type = text(b, "type");
  r.value = b.value("value", 0.0);
  if (b.contains("status")) r.status = text(b, "status");
  if (b.contains("group_id")) r.group_id = b["group_id"].get<int64_t>();
  if (b.contains("validity_days")) r.validity_days = b["validity_days"].get<int64_t>();
  r.created_at = site.now();
  // Stored under the upper-cased code, while r.code keeps the spelling that was sent. Adding "abc"
  // and then "ABC" therefore leaves one entry, the second.
  site.st.redeem_codes[core::toUpper(r.code)] = r;
  return done(Value{{"id", r.id}});
}

// Records a usage entry as if the key had been used, optionally in the past, and returns the
// resulting cost. The key must belong to the user and be bound to a group.
Reply addUsage(Site& site, Request& req) {
  Value b = body(req);
  std::lock_guard lock(site.mu);
  Account* a = accountByEmail(site.st, text(b, "email"));
  if (!a) return notFound("user");
  auto k = site.st.keys.find(b.value("key_id", int64_t(0)));
  // The order of the tests matters: the end check guards the two that follow, and the group_id
  // check makes the dereference on the next statement valid. A missing key_id is looked up as 0.
  if (k == site.st.keys.end() || k->second.user_id != a->id || !k->second.group_id) {
    return plainError(400, "key_id must name a group-bound key of the user", "BAD_CONTROL_REQUEST");
  }
  const Group& g = site.st.groups.at(*k->second.group_id);
  UsageEntry e;
  e.id = site.st.next_usage++;
  e.user_id = a->id;
  e.key_id = k->first;
  e.group_id = g.id;
  e.model = text(b, "model");
  e.created_at = site.now() - seconds(b.value("seconds_ago", int64_t(0)));
  e.input_tokens = b.value("input_tokens", int64_t(0));
  e.output_tokens = b.value("output_tokens", int64_t(0));
  e.cache_creation_tokens = b.value("cache_creation_tokens", int64_t(0));
  e.cache_read_tokens = b.value("cache_read_tokens", int64_t(0));
  // Called once the ids, the model, the time and the token counts are filled in; the cost figures
  // in the answer are read from e afterwards.
  charge(site.st, e);
  e.duration_ms = b.value("duration_ms", int64_t(1200));
  if (b.contains("first_token_ms")) e.first_token_ms = b["first_token_ms"].get<int64_t>();
  k->second.last_used_at = stamp(e.created_at);
  // Keeps usage sorted by created_at even when an entry is dated back, which the binary search
  // itself relies on. Equal times keep their order of arrival: with entries at 10, 20, 20 and 30,
  // a new one at 20 goes in just before 30. Ids therefore need not rise along the list.
  auto at = std::upper_bound(
      site.st.usage.begin(), site.st.usage.end(), e,
      [](const UsageEntry& x, const UsageEntry& y) { return x.created_at < y.created_at; });
  site.st.usage.insert(at, e);
  return done(Value{{"id", e.id}, {"cost", e.cost}, {"actual_cost", e.actual_cost}});
}

// Unlike the kind in addFault, an empty name has no default here and is refused. A new kind needs
// a line here and a mention in the error text of addReleaseFault.
std::optional<ReleaseFaultKind> releaseKindOf(std::string_view name) {
  if (name == "stall") return ReleaseFaultKind::stall;
  if (name == "extra_byte") return ReleaseFaultKind::extra_byte;
  if (name == "wrong_sum") return ReleaseFaultKind::wrong_sum;
  if (name == "trickle") return ReleaseFaultKind::trickle;
  return std::nullopt;
}

Reply addReleaseFault(Site& site, Request& req) {
  Value b = body(req);
  auto kind = releaseKindOf(text(b, "kind"));
  if (!kind) {
    return plainError(400, "kind must be stall, extra_byte, wrong_sum or trickle",
                      "BAD_CONTROL_REQUEST");
  }
  ReleaseFault f;
  f.kind = *kind;
  if (b.contains("file")) f.file = text(b, "file");
  f.after_bytes = b.value("after_bytes", int64_t(0));
  f.chunk_bytes = b.value("chunk_bytes", int64_t(1));
  f.interval_ms = b.value("interval_ms", 100);
  f.count = b.value("count", 0);
  return done(Value{{"id", site.releases.addFault(f)}});
}

Reply clearReleaseFaults(Site& site, Request&) {
  site.releases.clearFaults();
  return done(Value{{"cleared", true}});
}

Reply removeReleaseFault(Site& site, Request& req) {
  int64_t id = std::stoll(req.params.at(0));
  if (!site.releases.removeFault(id)) return notFound("release fault");
  return done(Value{{"removed", true}});
}

}  // namespace

// Fills the site's control route table. Each key is the method, a space and the path; a handler
// finds the value in place of :id as req.params.at(0).
void addControlRoutes(Site& site) {
  // Takes a plain function pointer, so each handler must have exactly this signature and keeps its
  // state in the Site it is given.
  auto add = [&](const char* key, Reply (*h)(Site&, Request&)) {
    site.control_routes_.emplace_back(key, h);
  };
  add("GET /__control/health", health);
  add("GET /__control/updates", updateSettings);
  add("POST /__control/updates", setUpdateSettings);
  add("POST /__control/reset", reset);
  add("GET /__control/faults", listFaults);
  add("POST /__control/faults", addFault);
  add("DELETE /__control/faults", clearFaults);
  add("DELETE /__control/faults/:id", removeFault);
  add("GET /__control/counters", counters);
  add("DELETE /__control/counters", resetCounters);
  add("GET /__control/verify-code", verifyCode);
  add("GET /__control/reset-link", resetLink);
  // Server::AdvanceOrder and Server::ExpireAccess spell out this path and the next as strings, so
  // a rename here has to be made there too.
  add("POST /__control/orders/:id/advance", advanceOrder);
  add("POST /__control/sessions/expire", expireSessions);
  add("POST /__control/clock", clock);
  add("POST /__control/users", updateUser);
  add("POST /__control/keys", makeKey);
  add("POST /__control/keys/:id", changeKey);
  add("POST /__control/deposits", makeDeposit);
  add("POST /__control/deposits/:id/advance", stepDepositRoute);
  add("POST /__control/settings", settings);
  add("POST /__control/redeem-codes", addRedeemCode);
  add("POST /__control/usage", addUsage);
  add("POST /__control/release-faults", addReleaseFault);
  add("DELETE /__control/release-faults", clearReleaseFaults);
  add("DELETE /__control/release-faults/:id", removeReleaseFault);
}

}  // namespace vel::standins::site
