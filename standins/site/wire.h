#pragma once
// What the site's answers look like: the envelope, plain and relay errors, paging,
// and the JSON of every record. Heavy (JSON library): route files only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "standins/site/site.h"

namespace vel::standins::site {

using json::Value;

// {"code":0,"message":"success","reason":"","data":...}
Reply ok(Value data);
// {"code":STATUS,"message":...,"reason":...,"data":null} with that HTTP status.
Reply failure(int status, std::string_view reason, std::string_view message);
Reply plain(int status, const Value& v);
// {"error":MESSAGE,"code":CODE}: the deposit service's refusals.
Reply plainError(int status, std::string_view message, std::string_view code);
// {"error":{"message":...,"type":...,"code":...}}: the relay's refusals.
Reply relayError(int status, std::string_view message, std::string_view code);
Reply refusal(Style style, int status, std::string_view reason, std::string_view message);

// The request body as a JSON object; nullopt (and a 400 in `bad`) otherwise.
std::optional<Value> bodyObject(const Request& req, Reply& bad);
std::string text(const Value& o, std::string_view key);  // "" unless a string
bool truth(const Value& o, std::string_view key);        // false unless true

// Query paging: page from 1, page_size 1..100 (20 when absent).
struct Paging {
  int64_t page = 1, page_size = 20;
};
std::optional<Paging> paging(const Request& req, Style style, Reply& bad);
// {items, total, page, page_size, pages}; `all` is every item, this page is cut out.
Value pageOf(const std::vector<Value>& all, const Paging& p);
// The same page, making only its own items: item(i) for each index i on it.
Value pageOf(int64_t total, const Paging& p, const std::function<Value(size_t)>& item);

std::string stamp(Time t);  // RFC 3339, UTC, whole seconds

// The signed-in user of a session call, or nullptr with the refusal in `refused`.
Account* sessionUser(Call& c, Style style, Reply& refused);

// Groups the user may use, in id order.
std::vector<const Group*> availableGroups(const State& st, const Account& a);

Value userJson(const Account& a);
Value groupJson(const Group& g);
Value keyJson(const State& st, const Key& k);

Value orderJson(const Order& o);
Value paymentJson(const Order& o);
// A stored price (JSON text) as a value; null for none.
Value priceJson(const std::string& text);

// Credits a completed order's money to its user once.
void complete(State& st, Order& o, Time at);

// Records an incoming deposit of `amount` (decimal text) and sets `id`; returns "" or
// why it was refused.
std::string addDeposit(State& st, Time now, int64_t user, const std::string& chain,
                       const std::string& token, const std::string& amount,
                       const std::string& tx_hash, int64_t& id);
// One step of a deposit: a confirmation, then crediting, then credited (money paid).
void stepDeposit(State& st, Deposit& d);
Value depositJson(const Deposit& d);

}  // namespace vel::standins::site
