// The usage reports: their queries, lists the site leaves out, and log times.

#include "platform/usage.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/time.h"
#include "platform/client.h"
#include "platform/messages.h"
#include "site_fixture.h"

namespace vel::platform {
namespace {

using testing::apiOf;

class UsageTest : public testing::SignedInTest {
 protected:
  // Needs at least one recorded request, which the sign-in during SetUp provides. For a URL
  // without a question mark, find gives npos and npos + 1 wraps to 0, so the whole URL comes back.
  std::string lastQuery() const {
    const auto url = tap_->requests().back().url;
    return url.substr(url.find('?') + 1);
  }

  // The fourteen days the stand-in has usage for.
  UsageRange recent() const {
    // Thirteen days back plus today makes fourteen dates with both ends counted: on the 14th the
    // range runs from the 1st to the 14th. The dates are Beijing dates, to agree with the zone
    // sent along.
    const Time now = std::chrono::system_clock::now();
    return {core::beijingDate(now - std::chrono::hours(24 * 13)), core::beijingDate(now),
            "Asia/Shanghai"};
  }
};

TEST_F(UsageTest, ReportsAndTheirQueries) {
  // Taken once, so the calls and the expected queries share the same dates even if midnight passes
  // in Beijing during the test.
  const UsageRange range = recent();
  const std::string dates = "end_date=" + range.end + "&";
  const std::string start = "start_date=" + range.start;

  auto stats = client_->UsageStats(ctx_);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_GT(stats->total_requests, 0);

  auto trend = client_->UsageTrend(ctx_, range, "claude-sonnet-4-5");
  ASSERT_TRUE(trend) << trend.error().message();
  EXPECT_FALSE(trend->empty());
  // The expected text fixes the order of the parameters, sorted by name, and the escaping of the
  // slash in the zone as %2F.
  EXPECT_EQ(lastQuery(), dates + "granularity=day&model=claude-sonnet-4-5&" + start +
                             "&timezone=Asia%2FShanghai");

  // An empty zone drops the timezone parameter altogether instead of sending it blank.
  auto models = client_->UsageModels(ctx_, {range.start, range.end, ""});
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_FALSE(models->empty());
  EXPECT_EQ(lastQuery(), dates + start);

  auto logs = client_->UsageLogs(ctx_, range, 5);
  ASSERT_TRUE(logs) << logs.error().message();
  EXPECT_EQ(logs->size(), 5u);
  EXPECT_EQ(lastQuery(), dates + "page=1&page_size=5&" + start + "&timezone=Asia%2FShanghai");
}

// A list that is missing, null or empty must read as success with no entries, so callers need no
// separate case for an account without data.
TEST_F(UsageTest, AnAbsentListIsAnEmptyOne) {
  struct Case {
    const char* name;
    const char* data;
  } cases[] = {
      {"left out", R"({"granularity":"day"})"},
      {"null", R"({"trend":null})"},
      {"empty", R"({"trend":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site().ClearFaults();
    answer("/api/v1/usage/dashboard/trend", 200,
           std::string(R"({"code":0,"data":)") + c.data + "}");
    auto trend = client_->UsageTrend(ctx_, recent(), "");
    ASSERT_TRUE(trend) << trend.error().message();
    EXPECT_TRUE(trend->empty());
  }

  // The answer itself must still be there and be an object.
  answer("/api/v1/usage/dashboard/models", 200, R"({"code":0,"data":null})");
  // A null data is reported as missing, while the array further down is present but of the wrong
  // kind and gets a different message. Both come as an APIError although the HTTP status was 200.
  auto missing = client_->UsageModels(ctx_, recent());
  ASSERT_FALSE(missing);
  EXPECT_EQ(apiOf(missing.error()).message(), msg::kMissingData);
  answer("/api/v1/usage", 200, R"({"code":0,"data":[]})");
  auto notObject = client_->UsageLogs(ctx_, recent(), 5);
  ASSERT_FALSE(notObject);
  EXPECT_EQ(apiOf(notObject.error()).message(), msg::kIncompatible);
}

// An account without usage: the stand-in, like the site, leaves every list out.
TEST_F(UsageTest, AnAccountWithoutUsageReadsEmptyReports) {
  // Uses a client and session of its own; client_ stays signed in as the demo user and takes no
  // part in these reads.
  auto client = newClient();
  auto user = client->Login(ctx_, "empty@velloran.test", "velloran-empty", false);
  ASSERT_TRUE(user) << user.error().message();

  auto trend = client->UsageTrend(ctx_, recent(), "");
  ASSERT_TRUE(trend) << trend.error().message();
  EXPECT_TRUE(trend->empty());
  auto models = client->UsageModels(ctx_, recent());
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_TRUE(models->empty());
  auto logs = client->UsageLogs(ctx_, recent(), 20);
  ASSERT_TRUE(logs) << logs.error().message();
  EXPECT_TRUE(logs->empty());
}

// The site writes log times with its own clock: nanoseconds and its zone's offset.
TEST_F(UsageTest, LogTimesKeepTheirFractionAndOffset) {
  const UsageRange range = recent();
  auto logs = client_->UsageLogs(ctx_, range, 20);
  ASSERT_TRUE(logs) << logs.error().message();
  ASSERT_FALSE(logs->empty());

  // The same page as the wire carried it.
  core::HttpRequest raw;
  // The tap records requests but not answers, so the same URL is fetched once more with the
  // client's own token. This goes through the default HTTP client directly and adds nothing to the
  // tap's record.
  raw.url = tap_->requests().back().url;
  raw.headers = {{"Authorization", "Bearer " + lastBearer()}};
  auto answered = core::defaultHttpClient()->exchange(ctx_, raw, {});
  ASSERT_TRUE(answered) << answered.error().message();
  auto page = json::parse(answered->body);
  ASSERT_TRUE(page) << page.error().message();
  const json::Value& items = (*page)["data"]["items"];
  // Entries are compared by index, so both reads must hold the same number before the loop starts.
  ASSERT_EQ(items.size(), logs->size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string sent = items[i]["created_at"].get<std::string>();
    SCOPED_TRACE(sent);
    // The next check formats with a fixed eight hours, so it can match only while the site writes
    // this offset.
    EXPECT_TRUE(sent.ends_with("+08:00"));
    // Formatting the parsed time must give back the very string that was sent. A lost digit of the
    // fraction or a shifted hour would show up here.
    EXPECT_EQ(core::formatRFC3339((*logs)[i].created_at, std::chrono::hours(8)), sent);
  }
}

}  // namespace
}  // namespace vel::platform
