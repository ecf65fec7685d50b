/*
 * Answers the site's requests in memory, taking faults and a movable clock into account. A request
 * is matched against the route table and counted, then a fault may delay or replace its answer,
 * and otherwise the route's handler runs on the shared state. That state moves lazily: orders and
 * deposits catch up with the clock just before a handler runs, so no timer is needed. Two locks
 * split the data: mu covers the state and clock offset, meta_mu_ the counters, faults and stop
 * flag. Delays wait on meta_cv_ without mu, so other calls proceed meanwhile.
 */
#include "standins/site/site.h"

#include <algorithm>
#include <cstdio>

#include "core/files.h"
#include "core/text.h"
#include "standins/site/wire.h"

namespace vel::standins::site {

namespace {

bool matchPattern(std::string_view pattern, std::string_view path,
                  std::vector<std::string>* params) {
  auto p = core::split(pattern, '/');
  auto s = core::split(path, '/');
  // A last segment "*" takes the rest of the path, slashes and all (not nothing).
  bool rest = !p.empty() && p.back() == "*";
  // Also keeps s[i] in range below: a pattern ending in "*" needs a path with at least as many
  // segments, any other exactly as many.
  if (rest ? s.size() < p.size() : p.size() != s.size()) return false;
  std::vector<std::string> found;
  for (size_t i = 0; i < p.size(); ++i) {
    if (rest && i + 1 == p.size()) {
      std::vector<std::string> tail(s.begin() + static_cast<std::ptrdiff_t>(i), s.end());
      std::string joined = core::join(tail, "/");
      if (joined.empty()) return false;
      found.push_back(std::move(joined));
    } else if (!p[i].empty() && p[i][0] == ':') {
      if (s[i].empty()) return false;
      found.push_back(s[i]);
    } else if (p[i] != s[i]) {
      return false;
    }
  }
  // Written only on a full match, so a failed try leaves the caller's values alone.
  if (params) *params = std::move(found);
  return true;
}

// Paths outside every route still answer in the shape their neighbours use.
Style styleFor(std::string_view path) {
  if (core::startsWith(path, "/usdt-pay/")) return Style::plain;
  if (core::startsWith(path, "/api/")) return Style::envelope;
  return Style::relay;
}

// The fault's method is upper-cased but the request's is taken as it is. The route may equal the
// pattern or the concrete path; for a path without a route the two are the same.
bool faultMatches(const Fault& f, const Request& req, const std::string& pattern) {
  if (!f.method.empty() && core::toUpper(f.method) != req.method) return false;
  const std::string& r = f.route;
  if (r == "*" || r == pattern || r == req.path) return true;
  // The prefix is held against the concrete path, not the pattern, and may end inside a segment:
  // "/api/v1/au*" also hits "/api/v1/auth/refresh".
  return core::endsWith(r, "*") && core::startsWith(req.path, r.substr(0, r.size() - 1));
}

}  // namespace

std::string Request::header(std::string_view name) const {
  auto it = headers.find(core::toLower(name));
  return it == headers.end() ? "" : it->second;
}

std::string Request::arg(std::string_view key) const {
  return core::firstValue(query, key);
}

// magpie is declared before options_, so it reads magpie_program before the options are moved
// away.
Site::Site(Options options) : magpie(options.magpie_program), options_(std::move(options)) {
  // Order matters where patterns overlap: match() returns the first route that fits both path and
  // method.
  addAuthRoutes(routes_);
  addReleaseRoutes(routes_);
  addUpdateRoutes(routes_);
  addMagpieRoutes(routes_);
  addCatalogRoutes(routes_);
  addMoneyRoutes(routes_);
  addUsageRoutes(routes_);
  addUsdtRoutes(routes_);
  addControlRoutes(*this);
}

Error Site::load() {
  std::string source = core::trim(options_.scenario);
  if (source.empty()) {
    scenario_text_ = defaultScenario();
  } else if (source[0] == '{') {
    scenario_text_ = source;
  } else {
    auto text = core::readFileLimited(source, 16 << 20);
    if (!text) return wrap("reading the scenario failed: %w", text.error());
    // The text is kept so that reset() can rebuild the state without reading the file again.
    scenario_text_ = *text;
  }
  // Taken before now(), which reads clock_offset. st is replaced only once the scenario has
  // loaded, so an error leaves the old state.
  std::lock_guard lock(mu);
  auto state = loadScenario(scenario_text_, now());
  if (!state) return state.error();
  st = std::move(*state);
  return {};
}

void Site::setBaseUrl(std::string url) {
  base_url_ = std::move(url);
}

Time Site::now() const {
  return std::chrono::system_clock::now() + clock_offset;
}

void Site::log(const std::string& line) const {
  if (!options_.log) return;
  std::fprintf(stderr, "[standin-site] %s\n", line.c_str());
  std::fflush(stderr);
}

// ---- counters and faults ----------------------------------------------------------------

void Site::count(const std::string& name) {
  {
    // The mutex is not recursive, so callers must not hold meta_mu_ here; sleepFor() counts before
    // it locks for that reason.
    std::lock_guard lock(meta_mu_);
    ++counters_[name];
  }
  meta_cv_.notify_all();
}

bool Site::awaitCount(std::string_view name, int64_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(meta_mu_);
  // The stop flag ends the wait early and is checked again, still under the lock, so a stopping
  // server gives false even if the count was reached.
  return meta_cv_.wait_for(lock, limit, [&] {
    auto it = counters_.find(std::string(name));
    return stopping_ || (it != counters_.end() && it->second >= n);
  }) && !stopping_;
}

int64_t Site::counted(std::string_view name) const {
  std::lock_guard lock(meta_mu_);
  auto it = counters_.find(std::string(name));
  return it == counters_.end() ? 0 : it->second;
}

std::map<std::string, int64_t> Site::counters() const {
  std::lock_guard lock(meta_mu_);
  return counters_;
}

void Site::resetCounters() {
  std::lock_guard lock(meta_mu_);
  counters_.clear();
}

int64_t Site::addFault(const Fault& f) {
  std::lock_guard lock(meta_mu_);
  faults_.push_back(ActiveFault{next_fault_, f, 0, 0});
  // Ids are not wound back by clearFaults() or reset(), so a sleeper waiting on an old id cannot
  // take a newer fault for its own.
  return next_fault_++;
}

bool Site::removeFault(int64_t id) {
  bool removed = false;
  {
    std::lock_guard lock(meta_mu_);
    removed = std::erase_if(faults_, [&](const ActiveFault& f) { return f.id == id; }) > 0;
  }
  meta_cv_.notify_all();  // answers it holds back go now
  return removed;
}

void Site::clearFaults() {
  {
    std::lock_guard lock(meta_mu_);
    faults_.clear();
  }
  meta_cv_.notify_all();
}

std::vector<std::pair<int64_t, Fault>> Site::faults() const {
  std::lock_guard lock(meta_mu_);
  std::vector<std::pair<int64_t, Fault>> out;
  for (const auto& f : faults_) out.emplace_back(f.id, f.fault);
  return out;
}

std::optional<Site::ActiveFault> Site::takeFault(const Request& req, const std::string& pattern) {
  std::lock_guard lock(meta_mu_);
  // The first fault in insertion order that is ready wins, and those behind it do not see the
  // call. With after = 2 and count = 1, calls 1 and 2 only raise seen, call 3 hits, and from call
  // 4 on the fault is passed over. Spent faults stay listed until removed.
  for (auto& f : faults_) {
    if (!faultMatches(f.fault, req, pattern)) continue;
    if (++f.seen <= f.fault.after) continue;
    if (f.fault.count > 0 && f.hit >= f.fault.count) continue;
    ++f.hit;
    // A copy, because the entry may be erased once the lock is released.
    return f;
  }
  return std::nullopt;
}

bool Site::sleepFor(std::chrono::milliseconds d, int64_t id) {
  // Counted before the wait, so a test can await "fault.delayed" and then remove the fault. If it
  // was removed already, the predicate holds at once and nothing waits.
  count("fault.delayed");
  std::unique_lock lock(meta_mu_);
  meta_cv_.wait_for(lock, d, [&] {
    return stopping_ || std::none_of(faults_.begin(), faults_.end(),
                                     [&](const ActiveFault& f) { return f.id == id; });
  });
  return !stopping_;
}

void Site::stopping() {
  releases.stop();
  {
    std::lock_guard lock(meta_mu_);
    // Set under the lock so that a waiter cannot miss it between checking its predicate and going
    // to sleep.
    stopping_ = true;
  }
  meta_cv_.notify_all();
}

Reply Site::faultReply(const Fault& f, Style style) const {
  Reply r;
  switch (f.kind) {
    case FaultKind::delay:
      break;
    case FaultKind::status:
      return refusal(style, f.status, f.reason.empty() ? "INJECTED_FAULT" : f.reason,
                     f.message.empty() ? "injected fault" : f.message);
    case FaultKind::rate_limit:
      return refusal(style, 429, "RATE_LIMITED", "too many requests");
    case FaultKind::redirect:
      r.status = 302;
      r.headers.emplace_back("Location", f.location);
      r.content_type = "text/html; charset=utf-8";
      r.body = "<a href=\"" + f.location + "\">Found</a>";
      return r;
    case FaultKind::html:
      r.status = 502;
      r.content_type = "text/html; charset=utf-8";
      r.body =
          "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad "
          "Gateway</h1></center></body></html>";
      return r;
    case FaultKind::no_code:
      r.body = R"({"message":"success","data":{}})";
      return r;
    case FaultKind::body:
      r.status = f.status;
      r.content_type = f.content_type;
      r.body = f.body;
      return r;
    case FaultKind::close:
      r.close = true;
      return r;
  }
  return r;
}

// ---- dispatch -----------------------------------------------------------------------------

const Route* Site::match(Request& req, bool& path_known) const {
  // Stays true when a pattern fits but the method does not, which lets dispatch() answer 405
  // instead of 404.
  path_known = false;
  for (const auto& r : routes_) {
    std::vector<std::string> params;
    if (!matchPattern(r.pattern, req.path, &params)) continue;
    path_known = true;
    if (r.method == req.method) {
      req.params = std::move(params);
      return &r;
    }
  }
  return nullptr;
}

Reply Site::dispatch(Request& req) {
  // Handled before counting and faults, so even a "*" fault cannot shut a test out of the
  // controls.
  if (req.path == "/__control" || core::startsWith(req.path, "/__control/")) {
    if (!options_.control) return plainError(404, "not found", "NOT_FOUND");
    return control(req);
  }
  bool known = false;
  const Route* route = match(req, known);
  const std::string pattern = route ? route->pattern : req.path;
  const Style style = route ? route->style : styleFor(req.path);
  // Counted under the pattern, so all order ids share one counter, and before any delay, so a held
  // request is already visible.
  count(req.method + " " + pattern);

  auto active = takeFault(req, pattern);
  if (active && !active->fault.handled) {
    const Fault& f = active->fault;
    if (f.delay_ms > 0 && !sleepFor(std::chrono::milliseconds(f.delay_ms), active->id)) {
      return Reply{.close = true};
    }
    // A pure delay falls through to the normal answer below.
    if (f.kind != FaultKind::delay) return faultReply(f, style);
  }
  if (!route) {
    return known ? refusal(style, 405, "METHOD_NOT_ALLOWED", "method not allowed")
                 : refusal(style, 404, "NOT_FOUND", "not found");
  }
  if (active && active->fault.handled) {
    // The route's work is done and kept; only its answer is lost.
    const Fault& f = active->fault;
    // handle() has released mu when it returns, so the wait that follows does not block other
    // routes.
    Reply own = handle(*route, req, pattern, style);
    if (f.delay_ms > 0 && !sleepFor(std::chrono::milliseconds(f.delay_ms), active->id)) {
      return Reply{.close = true};
    }
    return f.kind == FaultKind::delay ? own : faultReply(f, style);
  }
  return handle(*route, req, pattern, style);
}

Reply Site::handle(const Route& r, Request& req, const std::string& pattern, Style style) {
  const Route* route = &r;
  // Held for the whole handler: routes run one at a time, and a handler must not lock mu again.
  std::lock_guard lock(mu);
  const Time t = now();
  advance(t);
  Call call{*this, st, t, req};
  try {
    return route->handler(call);
  } catch (const std::exception& e) {
    log(std::string("route ") + pattern + " failed: " + e.what());
    // Changes the handler made to the state before throwing are not rolled back.
    return refusal(style, 500, "INTERNAL_ERROR", "internal error");
  }
}

Reply Site::control(Request& req) {
  // Keys have the form "METHOD pattern", cut at the first space. mu is not held here, so a handler
  // that touches the state must lock it itself.
  for (const auto& [key, handler] : control_routes_) {
    auto space = key.find(' ');
    std::vector<std::string> params;
    if (key.substr(0, space) != req.method ||
        !matchPattern(key.substr(space + 1), req.path, &params)) {
      continue;
    }
    req.params = std::move(params);
    try {
      return handler(*this, req);
    } catch (const std::exception& e) {
      return plainError(400, e.what(), "BAD_CONTROL_REQUEST");
    }
  }
  return plainError(404, "no such control route", "NOT_FOUND");
}

// ---- time ---------------------------------------------------------------------------------

void Site::advance(Time t) {
  // Uses the due times, not the time of the call. With payment after 10 s and completion after 5
  // more, an order first looked at after 60 s becomes paid as of second 10 and is completed as of
  // second 15 in the same pass.
  const Checkout& x = st.checkout;
  for (auto& [id, o] : st.orders) {
    const bool automatic = !o.hold && x.paid_after_seconds > 0;
    if (o.status == "PENDING") {
      const Time paid = o.created_at + std::chrono::seconds(x.paid_after_seconds);
      // An order due for payment before its expiry counts as paid even if nobody looked until
      // after the expiry; one due at or after it expires.
      if (automatic && t >= paid && paid < o.expires_at) {
        o.status = "PAID";
        o.paid_at = paid;
      } else if (t >= o.expires_at) {
        o.status = "EXPIRED";
      }
    }
    if (o.status == "PAID" && automatic && o.paid_at) {
      const Time done = *o.paid_at + std::chrono::seconds(x.completed_after_seconds);
      if (t >= done) complete(st, o, done);
    }
  }
  const int64_t step = st.usdt.confirm_seconds;
  // Also keeps the loop below from spinning, since a step of 0 would never move stepped_at past t.
  if (step <= 0) return;
  for (auto& [id, d] : st.deposits) {
    while ((d.status == "confirming" || d.status == "crediting") &&
           t >= d.stepped_at + std::chrono::seconds(step)) {
      // Advances by whole steps and keeps the remainder: with a step of 3 s and 10 s elapsed, up
      // to three steps run and the last second counts towards the next.
      d.stepped_at += std::chrono::seconds(step);
      stepDeposit(st, d);
    }
  }
}

Error Site::reset() {
  {
    std::lock_guard lock(mu);
    // Cleared before now() is called, so the scenario's relative times are anchored to the real
    // clock.
    clock_offset = std::chrono::seconds(0);
    auto state = loadScenario(scenario_text_, now());
    if (!state) return state.error();
    st = std::move(*state);
  }
  releases.clearFaults();
  updates.reset();
  // mu was released at the end of the block above, so the two locks are not held together here.
  std::lock_guard lock(meta_mu_);
  faults_.clear();
  counters_.clear();
  return {};
}

}  // namespace vel::standins::site
