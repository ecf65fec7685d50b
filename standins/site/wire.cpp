/*
 * Turns results, refusals and stored records into JSON replies, and holds the checks that handlers
 * run first. The reply makers all end in jsonReply(), and refusal() picks among the error shapes
 * by the route's style. bodyObject(), paging() and sessionUser() share one pattern: on failure
 * they fill the caller's Reply and return nothing, and the handler must then return that Reply.
 * The record functions only read state, while complete() changes it.
 */
#include "standins/site/wire.h"

#include <algorithm>
#include <cmath>

#include "core/crypto.h"
#include "core/text.h"

namespace vel::standins::site {

namespace {

Reply jsonReply(int status, const Value& v) {
  Reply r;
  r.status = status;
  r.body = json::dump(v);
  return r;
}

}  // namespace

Reply ok(Value data) {
  Value env = Value::object();
  env["code"] = 0;
  env["message"] = "success";
  env["reason"] = "";
  env["data"] = std::move(data);
  return jsonReply(200, env);
}

// Takes reason before message, whereas plainError() and relayError() take the message first. All
// are string views, so the compiler won't notice a swap.
Reply failure(int status, std::string_view reason, std::string_view message) {
  Value env = Value::object();
  env["code"] = status;
  env["message"] = std::string(message);
  env["reason"] = std::string(reason);
  env["data"] = nullptr;
  return jsonReply(status, env);
}

Reply plain(int status, const Value& v) {
  return jsonReply(status, v);
}

Reply plainError(int status, std::string_view message, std::string_view code) {
  Value v = Value::object();
  v["error"] = std::string(message);
  v["code"] = std::string(code);
  return jsonReply(status, v);
}

Reply relayError(int status, std::string_view message, std::string_view code) {
  Value e = Value::object();
  e["message"] = std::string(message);
  // Only 401 counts as an authentication error here; a 403 is reported as invalid_request_error.
  e["type"] = status == 401 ? "authentication_error" : "invalid_request_error";
  e["code"] = std::string(code);
  Value v = Value::object();
  v["error"] = e;
  return jsonReply(status, v);
}

Reply refusal(Style style, int status, std::string_view reason, std::string_view message) {
  switch (style) {
    case Style::plain:
      return plainError(status, message, reason);
    case Style::relay:
      // Relay codes are lower case, so INVALID_TOKEN goes out as invalid_token.
      return relayError(status, message, core::toLower(reason));
    case Style::envelope:
      break;
  }
  return failure(status, reason, message);
}

std::optional<Value> bodyObject(const Request& req, Reply& bad) {
  // An empty or blank body counts as {}, so a call whose fields are all optional can be sent
  // without one.
  if (core::trim(req.body).empty()) return Value::object();
  auto v = json::parse(req.body);
  if (!v || !v->is_object()) {
    bad = failure(400, "INVALID_REQUEST", "request body must be a JSON object");
    return std::nullopt;
  }
  return *v;
}

// A missing key, a value of another type and a real "" all look the same to the caller, who must
// check the key itself where that matters.
std::string text(const Value& o, std::string_view key) {
  auto it = o.find(std::string(key));
  if (it == o.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool truth(const Value& o, std::string_view key) {
  auto it = o.find(std::string(key));
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::optional<Paging> paging(const Request& req, Style style, Reply& bad) {
  Paging p;
  // An absent value keeps the default and one above max is lowered to it, while zero, negatives
  // and text that is no number are refused: page_size=500 gives 100, page_size=0 a 400. The caps
  // also keep the products in pageOf() far from overflow.
  auto read = [&](std::string_view key, int64_t& out, int64_t max) {
    std::string raw = req.arg(key);
    if (raw.empty()) return true;
    auto v = core::parseInt64(raw);
    if (!v || *v < 1) return false;
    out = std::min(*v, max);
    return true;
  };
  if (!read("page", p.page, 1'000'000) || !read("page_size", p.page_size, 100)) {
    bad = refusal(style, 400, "INVALID_PAGINATION", "page and page_size must be positive integers");
    return std::nullopt;
  }
  return p;
}

Value pageOf(int64_t total, const Paging& p, const std::function<Value(size_t)>& item) {
  Value items = Value::array();
  // With 45 items and 20 to a page, page 3 covers indexes 40 to 44. A page past the end runs no
  // step and gives an empty list.
  for (int64_t i = (p.page - 1) * p.page_size; i < total && i < p.page * p.page_size; ++i) {
    items.push_back(item(size_t(i)));
  }
  Value v = Value::object();
  v["items"] = std::move(items);
  v["total"] = total;
  v["page"] = p.page;
  v["page_size"] = p.page_size;
  // Division rounded up: 45 items at 20 a page give 64 / 20 = 3. An empty list still reports one
  // page.
  v["pages"] = std::max<int64_t>(1, (total + p.page_size - 1) / p.page_size);
  return v;
}

Value pageOf(const std::vector<Value>& all, const Paging& p) {
  return pageOf(int64_t(all.size()), p, [&all](size_t i) { return all[i]; });
}

std::string stamp(Time t) {
  return core::formatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

// The checks run in a fixed order, and the first that fails names the reason: a token both revoked
// and expired is reported as revoked. The pointer returned leads into the state, so changes made
// through it are changes to the stored account.
Account* sessionUser(Call& c, Style style, Reply& refused) {
  std::string auth = c.req.header("authorization");
  if (!core::startsWith(auth, "Bearer ") || core::trim(auth.substr(7)).empty()) {
    refused = refusal(style, 401, "UNAUTHORIZED", "authorization required");
    return nullptr;
  }
  // Access tokens are filed under their SHA-256 in hex, so the one presented is trimmed and hashed
  // before the lookup.
  auto it = c.st.access.find(core::sha256Hex(core::trim(auth.substr(7))));
  if (it == c.st.access.end()) {
    refused = refusal(style, 401, "INVALID_TOKEN", "invalid access token");
    return nullptr;
  }
  // Tokens point to a family, so revoking or removing that one entry ends all tokens that belong
  // to it.
  auto fam = c.st.families.find(it->second.family);
  if (fam == c.st.families.end() || fam->second.revoked) {
    refused = refusal(style, 401, "TOKEN_REVOKED", "access token has been revoked");
    return nullptr;
  }
  // A token is already refused at the exact moment of its expiry.
  if (c.now >= it->second.expires) {
    refused = refusal(style, 401, "TOKEN_EXPIRED", "access token has expired");
    return nullptr;
  }
  auto acc = c.st.accounts.find(it->second.user_id);
  if (acc == c.st.accounts.end()) {
    refused = refusal(style, 401, "INVALID_TOKEN", "invalid access token");
    return nullptr;
  }
  // The token itself is good at this point, hence 403 and not 401.
  if (acc->second.status != "active") {
    refused = refusal(style, 403, "USER_NOT_ACTIVE", "user is not active");
    return nullptr;
  }
  return &acc->second;
}

std::vector<const Group*> availableGroups(const State& st, const Account& a) {
  std::vector<const Group*> out;
  for (const auto& [id, g] : st.groups) {
    // An exclusive group is listed only if the account carries its id; the others are open to
    // every account.
    if (!g.exclusive ||
        std::find(a.group_ids.begin(), a.group_ids.end(), id) != a.group_ids.end()) {
      out.push_back(&g);
    }
  }
  return out;
}

Value userJson(const Account& a) {
  Value v = Value::object();
  v["id"] = a.id;
  v["email"] = a.email;
  v["username"] = a.username;
  v["balance"] = money(a.balance);
  v["concurrency"] = a.concurrency;
  v["status"] = a.status;
  v["role"] = "user";
  v["created_at"] = stamp(a.created_at);
  return v;
}

Value groupJson(const Group& g) {
  Value v = Value::object();
  v["id"] = g.id;
  v["name"] = g.name;
  v["description"] = g.description;
  v["platform"] = g.platform;
  v["rate_multiplier"] = g.rate_multiplier;
  v["status"] = g.status;
  v["allow_messages_dispatch"] = g.allow_messages_dispatch;
  v["allow_image_generation"] = g.allow_image_generation;
  v["is_exclusive"] = g.exclusive;
  return v;
}

Value keyJson(const State& st, const Key& k) {
  Value v = Value::object();
  v["id"] = k.id;
  v["user_id"] = k.user_id;
  v["key"] = k.key;
  v["name"] = k.name;
  v["group_id"] = k.group_id ? Value(*k.group_id) : Value(nullptr);
  v["group_ids"] = k.group_ids;
  v["status"] = k.status;
  v["expires_at"] = k.expires_at ? Value(*k.expires_at) : Value(nullptr);
  v["last_used_at"] = k.last_used_at ? Value(*k.last_used_at) : Value(nullptr);
  const Group* bound = nullptr;
  // A key may name a group that is no longer in the state. Then group is null while group_id still
  // shows the stored id.
  if (k.group_id) {
    if (auto it = st.groups.find(*k.group_id); it != st.groups.end()) bound = &it->second;
  }
  v["group"] = bound ? groupJson(*bound) : Value(nullptr);
  v["created_at"] = stamp(k.created_at);
  return v;
}

// The amount that complete() adds to the balance is o.credit, which neither this nor paymentJson()
// shows.
Value orderJson(const Order& o) {
  Value v = Value::object();
  v["id"] = o.id;
  v["user_id"] = o.user_id;
  v["amount"] = o.amount;
  v["pay_amount"] = o.pay_amount;
  v["bonus_amount"] = o.bonus_amount;
  v["currency"] = o.currency;
  v["status"] = o.status;
  v["payment_type"] = o.payment_type;
  v["order_type"] = o.order_type;
  v["expires_at"] = stamp(o.expires_at);
  v["created_at"] = stamp(o.created_at);
  v["paid_at"] = o.paid_at ? Value(stamp(*o.paid_at)) : Value(nullptr);
  v["completed_at"] = o.completed_at ? Value(stamp(*o.completed_at)) : Value(nullptr);
  return v;
}

Value paymentJson(const Order& o) {
  Value v = Value::object();
  v["order_id"] = o.id;
  v["amount"] = o.amount;
  v["pay_amount"] = o.pay_amount;
  v["bonus_amount"] = o.bonus_amount;
  v["currency"] = o.currency;
  v["status"] = o.status;
  v["payment_type"] = o.payment_type;
  v["pay_url"] = o.pay_url;
  v["qr_code"] = o.qr_code;
  v["expires_at"] = stamp(o.expires_at);
  v["result_type"] = "redirect";
  return v;
}

Value priceJson(const std::string& text) {
  if (text.empty()) return nullptr;
  auto v = json::parse(text);
  // Text that doesn't parse gives null, just as empty text does.
  return v ? *v : Value(nullptr);
}

void complete(State& st, Order& o, Time at) {
  // This check is what keeps a repeated call from crediting the money twice, so the status must be
  // set on the first pass.
  if (o.status == "COMPLETED") return;
  // An order marked as paid earlier keeps that time; otherwise payment and completion share the
  // same one.
  if (!o.paid_at) o.paid_at = at;
  o.status = "COMPLETED";
  o.completed_at = at;
  // Other order types are completed without touching the balance. If the user's account is gone,
  // the order is completed and nothing is credited.
  if (o.order_type != "balance") return;
  if (auto it = st.accounts.find(o.user_id); it != st.accounts.end()) {
    it->second.balance = money(it->second.balance + o.credit);
  }
}

}  // namespace vel::standins::site
