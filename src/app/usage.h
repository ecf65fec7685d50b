#pragma once
// Usage reports: one part at a time, read from the site and handed on; nothing kept.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/time.h"
#include "platform/usage.h"

namespace vel::app {

enum class UsagePart { stats, trend, models, requests };
constexpr auto enumNames(UsagePart) {
  using enum UsagePart;
  return std::array{EnumName{stats, "stats"}, EnumName{trend, "trend"}, EnumName{models, "models"},
                    EnumName{requests, "requests"}};
}

// From the bridge's query string.
struct UsageQuery {
  std::string part;
  std::string start_date;  // year-month-day
  std::string end_date;
  std::string timezone;  // optional zone name
  std::string model;     // optional, trend only
  int64_t limit = 0;     // requests wanted; below 1 means the default
};

// One recent request; `mine` when one of this computer's keys served it.
struct UsageRow {
  int64_t id = 0;
  std::string model;
  Time created_at{};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t cache_read_tokens = 0;
  double actual_cost = 0;
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> first_token_ms;
  bool mine = false;

  static constexpr auto fields() {
    using L = UsageRow;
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
                      field("mine", &L::mine, omitEmpty)};
  }
};

// Every member is left out when empty.
struct UsageView {
  std::optional<double> balance;
  std::optional<platform::UsageStats> stats;
  std::vector<platform::UsagePoint> trend;
  std::vector<platform::UsageModel> models;
  std::vector<UsageRow> requests;
  // Why the rows could not be told apart by key, when they could not.
  std::string mine_error;

  static constexpr auto fields() {
    using V = UsageView;
    return std::tuple{
        field("balance", &V::balance, omitEmpty),   field("stats", &V::stats, omitEmpty),
        field("trend", &V::trend, omitEmpty),       field("models", &V::models, omitEmpty),
        field("requests", &V::requests, omitEmpty), field("mine_error", &V::mine_error, omitEmpty)};
  }
};

// A year-month-day text as days since 1970-01-01; nothing when it is not a real date.
std::optional<int64_t> calendarDay(std::string_view text);
// A zone name as the site takes it: a letter, then up to 63 letters, digits, _ + / -.
bool timezoneName(std::string_view zone);
// How many requests to ask for: 8 when below 1, at most 50.
int64_t requestCount(int64_t limit);

}  // namespace vel::app
