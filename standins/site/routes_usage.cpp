// Usage reports computed from the request log: stats, daily trend, per-model totals
// and the log itself.

#include <algorithm>
#include <map>

#include "core/text.h"
#include "standins/site/wire.h"
#include "standins/site/zone.h"

namespace vel::standins::site {

namespace {

// The site's own zone, used when a report names none.
constexpr const char* kSiteZone = "Asia/Shanghai";

// The range and filter shared by the trend, model and log reports. Once window() returns one, the
// zone is set, both dates are valid and start is not after end; entries() relies on this and
// checks nothing again.
struct Window {
  std::shared_ptr<const Zone> zone;
  std::string start, end;  // local dates, inclusive
  // Empty means entries of every model.
  std::string model;
};

// Reads timezone, start_date, end_date (and model); the range defaults to the last
// seven local days.
std::optional<Window> window(Call& c, Reply& bad) {
  Window w;
  std::string zoneName = core::trim(c.req.arg("timezone"));
  // Only a missing or blank name falls back to the site's zone. A name that is given but unknown
  // is refused, so a typo can't silently shift the day boundaries.
  auto zone = findZone(zoneName.empty() ? kSiteZone : zoneName);
  if (!zone) {
    bad = failure(400, "INVALID_TIMEZONE", "unknown time zone");
    return std::nullopt;
  }
  w.zone = *zone;
  w.start = c.req.arg("start_date");
  w.end = c.req.arg("end_date");
  if (w.end.empty()) w.end = w.zone->date(c.now);
  // Six days back plus today makes seven: at local date 2026-11-07 the default start is
  // 2026-11-01. It is counted from the current time, not from end_date.
  if (w.start.empty()) w.start = w.zone->date(c.now - std::chrono::hours(24 * 6));
  if (!validDate(w.start) || !validDate(w.end)) {
    bad = failure(400, "INVALID_DATE", "dates must be YYYY-MM-DD");
    return std::nullopt;
  }
  // Plain string comparison orders dates correctly only in the fixed YYYY-MM-DD form, so the check
  // above has to come first.
  if (w.end < w.start) {
    bad = failure(400, "INVALID_DATE_RANGE", "end_date is before start_date");
    return std::nullopt;
  }
  w.model = core::trim(c.req.arg("model"));
  return w;
}

// A log entry's time as the site's own clock writes it: nanoseconds and the zone's
// offset (2026-11-01T18:00:00.123456789+08:00).
std::string clockStamp(const Zone& zone, Time t) {
  // The offset is asked for at the entry's own time, so in a zone with clock changes, entries from
  // before and after a change carry different offsets.
  return core::formatRFC3339(t, std::chrono::seconds(zone.offsetAt(t)));
}

// The site leaves an empty list out of its answer rather than sending [].
void putList(Value& v, const char* member, Value list) {
  if (!list.empty()) v[member] = std::move(list);
}

// Adds the four counts as separate amounts. The stats, the sums and the log all use it, which
// keeps their totals in agreement.
int64_t tokens(const UsageEntry& e) {
  return e.input_tokens + e.output_tokens + e.cache_creation_tokens + e.cache_read_tokens;
}

// The user's entries inside the window, oldest first.
std::vector<const UsageEntry*> entries(const State& st, int64_t user, const Window& w) {
  // The result points into the state's log and is valid only while that log is unchanged. The
  // order is simply the log's own, so oldest first holds as long as entries are appended in time
  // order.
  std::vector<const UsageEntry*> out;
  for (const auto& e : st.usage) {
    if (e.user_id != user) continue;
    if (!w.model.empty() && e.model != w.model) continue;
    // The day is the local one in the report's zone: an entry at 17:00 UTC on 1 November falls on
    // 2 November at +08:00.
    std::string day = w.zone->date(e.created_at);
    if (day >= w.start && day <= w.end) out.push_back(&e);
  }
  return out;
}

// Sums the user's whole log in one pass, with a second set of counters for entries whose local
// date is today. It takes a time zone but no date range, so it reads the zone itself instead of
// calling window().
Reply stats(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  std::string zoneName = core::trim(c.req.arg("timezone"));
  auto zone = findZone(zoneName.empty() ? kSiteZone : zoneName);
  if (!zone) return failure(400, "INVALID_TIMEZONE", "unknown time zone");
  const std::string today = (*zone)->date(c.now);
  int64_t keys = 0, active = 0, requests = 0, total = 0, todayRequests = 0, todayTokens = 0;
  double cost = 0, actual = 0, todayCost = 0, todayActual = 0;
  for (const auto& [id, k] : c.st.keys) {
    if (k.user_id != a->id) continue;
    ++keys;
    bool expired = false;
    if (k.expires_at) {
      // A key without an expiry never expires. One whose expiry can't be parsed counts as expired,
      // as does one expiring at this very moment.
      auto t = core::parseRFC3339(*k.expires_at);
      expired = !t || *t <= c.now;
    }
    // The condition adds 1 or 0; the total above counts the user's keys whatever their status.
    active += k.status == "active" && !expired;
  }
  for (const auto& e : c.st.usage) {
    if (e.user_id != a->id) continue;
    ++requests;
    total += tokens(e);
    cost += e.cost;
    actual += e.actual_cost;
    if ((*zone)->date(e.created_at) == today) {
      ++todayRequests;
      todayTokens += tokens(e);
      todayCost += e.cost;
      todayActual += e.actual_cost;
    }
  }
  Value v = Value::object();
  v["total_api_keys"] = keys;
  v["active_api_keys"] = active;
  v["total_requests"] = requests;
  v["total_tokens"] = total;
  // Costs are summed raw and passed through money() only here, so rounding errors don't build up
  // entry by entry.
  v["total_cost"] = money(cost);
  v["total_actual_cost"] = money(actual);
  v["today_requests"] = todayRequests;
  v["today_tokens"] = todayTokens;
  v["today_cost"] = money(todayCost);
  v["today_actual_cost"] = money(todayActual);
  return ok(v);
}

// Running totals for one day or one model. A new Sum is all zeros, so the maps in trend and models
// can create one on first access and add to it at once.
struct Sum {
  int64_t requests = 0, input = 0, output = 0, cache_creation = 0, cache_read = 0, total = 0;
  double cost = 0, actual = 0;
  void add(const UsageEntry& e) {
    ++requests;
    input += e.input_tokens;
    output += e.output_tokens;
    cache_creation += e.cache_creation_tokens;
    cache_read += e.cache_read_tokens;
    total += tokens(e);
    cost += e.cost;
    actual += e.actual_cost;
  }
  // Writes into an object that the caller has already labelled with a date or a model name. The
  // totals themselves stay unrounded.
  void into(Value& v) const {
    v["requests"] = requests;
    v["input_tokens"] = input;
    v["output_tokens"] = output;
    v["cache_creation_tokens"] = cache_creation;
    v["cache_read_tokens"] = cache_read;
    v["total_tokens"] = total;
    v["cost"] = money(cost);
    v["actual_cost"] = money(actual);
  }
};

Reply trend(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  auto w = window(c, refused);
  if (!w) return refused;
  std::string granularity = c.req.arg("granularity");
  // Only daily points exist; an absent value means day, and the answer states it.
  if (!granularity.empty() && granularity != "day") {
    return failure(400, "INVALID_GRANULARITY", "granularity must be day");
  }
  // Date strings sort by time, so the map yields the days oldest first. A day without entries gets
  // no point, not a point of zeros.
  std::map<std::string, Sum> days;
  // The day is computed just as entries() does it, so each key lies inside the window.
  for (const UsageEntry* e : entries(c.st, a->id, *w)) days[w->zone->date(e->created_at)].add(*e);
  Value points = Value::array();
  for (const auto& [day, sum] : days) {
    Value p = Value::object();
    p["date"] = day;
    sum.into(p);
    points.push_back(p);
  }
  Value v = Value::object();
  putList(v, "trend", std::move(points));
  v["start_date"] = w->start;
  v["end_date"] = w->end;
  v["granularity"] = "day";
  return ok(v);
}

Reply models(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  auto w = window(c, refused);
  if (!w) return refused;
  // This report compares models with each other, so a model given in the request is dropped before
  // the entries are picked.
  w->model.clear();
  std::map<std::string, Sum> byModel;
  for (const UsageEntry* e : entries(c.st, a->id, *w)) byModel[e->model].add(*e);
  // A map can't be reordered by value, so its pairs are copied into a vector for ranking.
  std::vector<std::pair<std::string, Sum>> ranked(byModel.begin(), byModel.end());
  // Highest actual cost first. The stable sort keeps the map's name order among equals: costs a=1,
  // b=3, c=1 come out as b, a, c.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& x, const auto& y) { return x.second.actual > y.second.actual; });
  Value list = Value::array();
  for (const auto& [model, sum] : ranked) {
    Value m = Value::object();
    m["model"] = model;
    sum.into(m);
    list.push_back(m);
  }
  Value v = Value::object();
  putList(v, "models", std::move(list));
  v["start_date"] = w->start;
  v["end_date"] = w->end;
  return ok(v);
}

// Lists single entries in pages. The whole window is turned into JSON first, then pageOf cuts out
// the requested page.
Reply logs(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  auto w = window(c, refused);
  if (!w) return refused;
  auto p = paging(c.req, Style::envelope, refused);
  if (!p) return refused;
  auto mine = entries(c.st, a->id, *w);
  std::vector<Value> all;
  // Walks the list backwards to show the newest entry first.
  for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
    const UsageEntry& e = **it;
    Value v = Value::object();
    v["id"] = e.id;
    v["user_id"] = e.user_id;
    v["api_key_id"] = e.key_id;
    v["group_id"] = e.group_id;
    v["model"] = e.model;
    v["created_at"] = clockStamp(*w->zone, e.created_at);
    v["input_tokens"] = e.input_tokens;
    v["output_tokens"] = e.output_tokens;
    v["cache_creation_tokens"] = e.cache_creation_tokens;
    v["cache_read_tokens"] = e.cache_read_tokens;
    v["total_tokens"] = tokens(e);
    // Single entries show their costs as logged, without the money() step used for the totals.
    v["cost"] = e.cost;
    v["actual_cost"] = e.actual_cost;
    v["duration_ms"] = e.duration_ms ? Value(*e.duration_ms) : Value(nullptr);
    v["first_token_ms"] = e.first_token_ms ? Value(*e.first_token_ms) : Value(nullptr);
    all.push_back(v);
  }
  Value page = pageOf(all, *p);
  // An empty page loses its items member, in line with putList; the other page fields stay.
  if (page["items"].empty()) page.erase("items");
  return ok(page);
}

}  // namespace

// The style given here is the one the handlers pass to sessionUser and paging, so change both
// together or errors will take a different form from the route's.
void addUsageRoutes(std::vector<Route>& routes) {
  routes.push_back({"GET", "/api/v1/usage/dashboard/stats", Style::envelope, stats});
  routes.push_back({"GET", "/api/v1/usage/dashboard/trend", Style::envelope, trend});
  routes.push_back({"GET", "/api/v1/usage/dashboard/models", Style::envelope, models});
  routes.push_back({"GET", "/api/v1/usage", Style::envelope, logs});
}

}  // namespace vel::standins::site
