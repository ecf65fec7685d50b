// Usage reports.

#include "app/usage.h"

#include <chrono>
#include <set>

#include "app/account.h"
#include "app/fault.h"
#include "app/messages.h"
#include "app/routes.h"
#include "app/service.h"
#include "core/text.h"
#include "platform/api_error.h"
#include "platform/client.h"

namespace vel::app {
namespace {

// A usage query is answered in three steps: its text is checked, reading(ctx) must let the call
// in, and then the chosen part is read from the site into its own fields of the view. Bad input is
// refused before the site is asked for anything. A failed read of the part itself ends the call as
// a site fault. The key lookup that marks this computer's rows is softer: unless its failure is
// fatal, the rows still go out, with the reason beside them.
Error invalid(const char* message) {
  return fault(FaultCode::invalid_request, message);
}

// Characters, not bytes.
size_t characters(std::string_view s) {
  size_t n = 0;
  // In UTF-8 the bytes after a character's first have the form 10xxxxxx, so skipping them counts
  // characters: "é" is two bytes, C3 A9, and adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // Empty text passes the loop untouched, so it has to be refused here.
  return !s.empty();
}

bool letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A read whose failure ends the call: the caller gave up, or the site refused the
// session.
bool fatalRead(const Context& ctx, const Error& e) {
  if (ctx.err() || e.cancelled()) return true;
  auto* api = e.as<platform::APIError>();
  return api && (api->status() == 401 || api->status() == 403);
}

// The longest span a report may cover: the end at most this many days after the start.
constexpr int64_t kMaxSpanDays = 89;

// Checks the query before anything is read; gives the range to read.
Result<platform::UsageRange> span(UsagePart part, const UsageQuery& q, std::string& model) {
  // The trimmed filter goes back through the reference, and it is this text, not the raw query,
  // that is measured below and sent with the trend read.
  model = core::trim(q.model);
  // Stats cover no date range, so dates and zone are not looked at for this part.
  if (part == UsagePart::stats) return platform::UsageRange{};
  auto start = calendarDay(q.start_date);
  auto end = calendarDay(q.end_date);
  // The null checks must come first, since the later tests dereference both days. A one-day
  // report, start equal to end, is allowed. From 2024-01-01, an end of 2024-03-30 is 89 days on
  // and passes; 2024-03-31 is 90 and is refused.
  if (!start || !end || *end < *start || *end - *start > kMaxSpanDays) {
    return fail(invalid(msg::kBadUsageDates));
  }
  if (!q.timezone.empty() && !timezoneName(q.timezone)) return fail(invalid(msg::kBadTimezone));
  if (characters(model) > 200) return fail(invalid(msg::kLongModelFilter));
  return platform::UsageRange{q.start_date, q.end_date, q.timezone};
}

UsageRow rowOf(const platform::UsageLog& l, bool mine) {
  return UsageRow{l.id,
                  l.model,
                  l.created_at,
                  l.input_tokens,
                  l.output_tokens,
                  l.cache_creation_tokens,
                  l.cache_read_tokens,
                  l.actual_cost,
                  l.duration_ms,
                  l.first_token_ms,
                  mine};
}

}  // namespace

std::optional<int64_t> calendarDay(std::string_view text) {
  // Exactly YYYY-MM-DD.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return std::nullopt;
  auto num = [](std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
  };
  std::chrono::year_month_day ymd{std::chrono::year{num(y)},
                                  std::chrono::month{static_cast<unsigned>(num(m))},
                                  std::chrono::day{static_cast<unsigned>(num(d))}};
  // The chrono types accept a month 13 or a 30 February without complaint; ok() is what turns them
  // away, leap years included.
  if (!ymd.ok()) return std::nullopt;
  // 1970-01-02 gives 1, and earlier dates than 1970 give negative numbers.
  return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

bool timezoneName(std::string_view zone) {
  // The empty test guards zone[0].
  if (zone.empty() || zone.size() > 64 || !letter(zone[0])) return false;
  for (char c : zone.substr(1)) {
    bool ok = letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int64_t requestCount(int64_t limit) {
  if (limit < 1) return 8;
  return limit > 50 ? 50 : limit;
}

Result<UsageView> Service::Usage(const Context& ctx, const UsageQuery& q) {
  auto part = enumFrom<UsagePart>(q.part);
  if (!part) return fail(invalid(msg::kUnknownUsagePart));
  std::string model;
  platform::UsageRange range = TRY(span(*part, q, model));
  auto held = TRY(reading(ctx));
  UsageView view;
  switch (*part) {
    case UsagePart::stats: {
      auto me = platform_->Me(ctx);
      if (!me) return fail(siteFault(me.error()));
      auto stats = platform_->UsageStats(ctx);
      if (!stats) return fail(siteFault(stats.error()));
      // Noted only once both reads have succeeded; this may raise the low-balance notice.
      noteBalance(me->id, me->balance);
      view.balance = me->balance;
      view.stats = *stats;
      break;
    }
    case UsagePart::trend: {
      auto trend = platform_->UsageTrend(ctx, range, model);
      if (!trend) return fail(siteFault(trend.error()));
      view.trend = std::move(*trend);
      break;
    }
    case UsagePart::models: {
      auto models = platform_->UsageModels(ctx, range);
      if (!models) return fail(siteFault(models.error()));
      view.models = std::move(*models);
      break;
    }
    case UsagePart::requests: {
      auto logs = platform_->UsageLogs(ctx, range, requestCount(q.limit));
      if (!logs) return fail(siteFault(logs.error()));
      // The rows name the key that served them; this computer's keys carry its
      // device in their names.
      std::set<int64_t> mine;
      bool keyed = false;
      // The key list costs another request, so it is read only when at least one row names a key.
      for (const auto& l : *logs) keyed = keyed || l.api_key_id.has_value();
      if (keyed) {
        if (auto keys = platform_->Keys(ctx)) {
          // The closing dash keeps device "a1" from claiming the keys of device "a12".
          std::string prefix = "vellor-" + device_ + "-";
          for (const auto& k : *keys) {
            if (k.name.starts_with(prefix)) mine.insert(k.id);
          }
        } else if (fatalRead(ctx, keys.error())) {
          return fail(siteFault(keys.error()));
        } else {
          // The rows are still worth showing: `mine` stays empty, so each is marked false, and
          // this message tells why.
          view.mine_error = keys.error().message();
        }
      }
      for (const auto& l : *logs) {
        // A row without a key id stops at the first test, before the dereference, and counts as
        // not mine.
        view.requests.push_back(rowOf(l, l.api_key_id && mine.contains(*l.api_key_id)));
      }
      break;
    }
  }
  return view;
}

std::vector<Route> usageRoutes() {
  return {get("/local/usage", [](Service& s, const Call& c) {
    UsageQuery q;
    q.part = core::firstValue(c.query, "part");
    q.start_date = core::firstValue(c.query, "start_date");
    q.end_date = core::firstValue(c.query, "end_date");
    q.timezone = core::firstValue(c.query, "timezone");
    q.model = core::firstValue(c.query, "model");
    // A limit that is not a whole number counts as 0: the default.
    q.limit = core::parseInt64(core::firstValue(c.query, "limit")).value_or(0);
    return s.Usage(c.ctx, q);
  })};
}

}  // namespace vel::app
