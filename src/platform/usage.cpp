// The usage reports.

#include "platform/usage.h"

#include "core/url.h"
#include "platform/client.h"
#include "platform/wire.h"

namespace vel::platform {

namespace {

// The three ranged reports start from this map and add their own keys before encoding it. An empty
// zone is left out, not sent as an empty value.
core::QueryValues rangeQuery(const UsageRange& range) {
  core::QueryValues q{{"start_date", {range.start}}, {"end_date", {range.end}}};
  if (!range.time_zone.empty()) q["timezone"] = {range.time_zone};
  return q;
}

}  // namespace

// Inside the body the method's own name hides the struct, so the type has to be written with its
// namespace.
Result<platform::UsageStats> Client::UsageStats(const Context& ctx) {
  return get<platform::UsageStats>(ctx, "/api/v1/usage/dashboard/stats");
}

Result<std::vector<UsagePoint>> Client::UsageTrend(const Context& ctx, const UsageRange& range,
                                                   std::string_view model) {
  auto q = rangeQuery(range);
  q["granularity"] = {"day"};
  if (!model.empty()) q["model"] = {std::string(model)};
  // The last argument names the answer member that holds the rows; when it is absent, getList
  // returns an empty list, not an error.
  return getList<UsagePoint>(ctx, "/api/v1/usage/dashboard/trend?" + core::encodeQuery(q), "trend");
}

Result<std::vector<UsageModel>> Client::UsageModels(const Context& ctx, const UsageRange& range) {
  return getList<UsageModel>(
      ctx, "/api/v1/usage/dashboard/models?" + core::encodeQuery(rangeQuery(range)), "models");
}

Result<std::vector<UsageLog>> Client::UsageLogs(const Context& ctx, const UsageRange& range,
                                                int64_t count) {
  auto q = rangeQuery(range);
  // Only the first page is requested, so with a `count` of 50 any rows past the fiftieth are not
  // fetched.
  q["page"] = {"1"};
  q["page_size"] = {std::to_string(count)};
  return getList<UsageLog>(ctx, "/api/v1/usage?" + core::encodeQuery(q), "items");
}

}  // namespace vel::platform
