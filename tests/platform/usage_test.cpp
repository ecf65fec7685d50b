// The usage reports: their queries, and an answer without its list.

#include "platform/usage.h"

#include <gtest/gtest.h>

#include "platform/client.h"
#include "platform/messages.h"
#include "site_fixture.h"

namespace vel::platform {
namespace {

using testing::apiOf;

class UsageTest : public testing::SignedInTest {
 protected:
  std::string lastQuery() const {
    const auto url = tap_->requests().back().url;
    return url.substr(url.find('?') + 1);
  }

  // The fourteen days the stand-in has usage for.
  UsageRange recent() const {
    const Time now = std::chrono::system_clock::now();
    return {core::beijingDate(now - std::chrono::hours(24 * 13)), core::beijingDate(now),
            "Asia/Shanghai"};
  }
};

TEST_F(UsageTest, ReportsAndTheirQueries) {
  const UsageRange range = recent();
  const std::string dates = "end_date=" + range.end + "&";
  const std::string start = "start_date=" + range.start;

  auto stats = client_->UsageStats(ctx_);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_GT(stats->total_requests, 0);

  auto trend = client_->UsageTrend(ctx_, range, "claude-sonnet-4-5");
  ASSERT_TRUE(trend) << trend.error().message();
  EXPECT_FALSE(trend->empty());
  EXPECT_EQ(lastQuery(), dates + "granularity=day&model=claude-sonnet-4-5&" + start +
                             "&timezone=Asia%2FShanghai");

  auto models = client_->UsageModels(ctx_, {range.start, range.end, ""});
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_FALSE(models->empty());
  EXPECT_EQ(lastQuery(), dates + start);

  auto logs = client_->UsageLogs(ctx_, range, 5);
  ASSERT_TRUE(logs) << logs.error().message();
  EXPECT_EQ(logs->size(), 5u);
  EXPECT_EQ(lastQuery(), dates + "page=1&page_size=5&" + start + "&timezone=Asia%2FShanghai");
}

TEST_F(UsageTest, AReportWithoutItsListIsIncomplete) {
  answer("/api/v1/usage/dashboard/trend", 200, R"({"code":0,"data":{"granularity":"day"}})");
  auto trend = client_->UsageTrend(ctx_, recent(), "");
  ASSERT_FALSE(trend);
  EXPECT_EQ(apiOf(trend.error()).message(), msg::kMissingData);
  EXPECT_TRUE(apiOf(trend.error()).uncertain());

  // A period without usage may come as null.
  answer("/api/v1/usage/dashboard/models", 200, R"({"code":0,"data":{"models":null}})");
  auto models = client_->UsageModels(ctx_, recent());
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_TRUE(models->empty());
}

}  // namespace
}  // namespace vel::platform
