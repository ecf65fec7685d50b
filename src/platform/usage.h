/*
 * Holds the day range that a usage query is built from and the records its answers are decoded
 * into. The client methods in usage.cpp turn the range into query parameters, then fill either one
 * summary object or a list of rows. Each decoded record lists its JSON names and member pointers
 * in `fields()`, so a new member also needs an entry there. The records are plain data with
 * default values and share no state.
 */
#pragma once
// The usage reports.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.h"
#include "core/time.h"

namespace vel::platform {

// The days a report covers (year-month-day texts) and the zone it counts them in.
struct UsageRange {
  // Both days go into the query as given, so the caller has to supply them in the right form.
  std::string start;
  std::string end;
  std::string time_zone;  // empty: the site's own
};

// Decoded from the answer as a whole and requested without a range, unlike the row records below.
struct UsageStats {
  int64_t total_api_keys = 0;
  int64_t active_api_keys = 0;
  int64_t total_requests = 0;
  int64_t total_tokens = 0;
  double total_actual_cost = 0;
  int64_t today_requests = 0;
  int64_t today_tokens = 0;
  double today_actual_cost = 0;

  // The quoted names are the site's JSON names. A member can be renamed freely, but its quoted
  // name has to keep matching the answer.
  static constexpr auto fields() {
    using S = UsageStats;
    return std::tuple{field("total_api_keys", &S::total_api_keys),
                      field("active_api_keys", &S::active_api_keys),
                      field("total_requests", &S::total_requests),
                      field("total_tokens", &S::total_tokens),
                      field("total_actual_cost", &S::total_actual_cost),
                      field("today_requests", &S::today_requests),
                      field("today_tokens", &S::today_tokens),
                      field("today_actual_cost", &S::today_actual_cost)};
  }
};

// UsageTrend asks for a granularity of "day", so a row stands for one day; `date` stays text and
// is not parsed into a Time.
struct UsagePoint {
  std::string date;
  int64_t requests = 0;
  int64_t total_tokens = 0;
  double cost = 0;
  double actual_cost = 0;

  static constexpr auto fields() {
    return std::tuple{field("date", &UsagePoint::date), field("requests", &UsagePoint::requests),
                      field("total_tokens", &UsagePoint::total_tokens),
                      field("cost", &UsagePoint::cost),
                      field("actual_cost", &UsagePoint::actual_cost)};
  }
};

struct UsageModel {
  std::string model;
  int64_t requests = 0;
  int64_t total_tokens = 0;
  double cost = 0;
  double actual_cost = 0;

  static constexpr auto fields() {
    return std::tuple{field("model", &UsageModel::model), field("requests", &UsageModel::requests),
                      field("total_tokens", &UsageModel::total_tokens),
                      field("cost", &UsageModel::cost),
                      field("actual_cost", &UsageModel::actual_cost)};
  }
};

// One row of the "items" list that UsageLogs reads, with the token counts kept apart by kind.
struct UsageLog {
  int64_t id = 0;
  std::string model;
  Time created_at{};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t cache_read_tokens = 0;
  double actual_cost = 0;
  // Optional, so that a missing timing stays distinct from a measured 0; check for a value before
  // using it.
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> first_token_ms;
  std::optional<int64_t> api_key_id;  // the key that served it, when the site says

  static constexpr auto fields() {
    using L = UsageLog;
    return std::tuple{field("id", &L::id),
                      field("model", &L::model),
                      field("created_at", &L::created_at),
                      field("input_tokens", &L::input_tokens),
                      field("output_tokens", &L::output_tokens),
                      field("cache_creation_tokens", &L::cache_creation_tokens),
                      field("cache_read_tokens", &L::cache_read_tokens),
                      field("actual_cost", &L::actual_cost),
                      field("duration_ms", &L::duration_ms, omitEmpty),
                      field("first_token_ms", &L::first_token_ms, omitEmpty),
                      field("api_key_id", &L::api_key_id, omitEmpty)};
  }
};

}  // namespace vel::platform
