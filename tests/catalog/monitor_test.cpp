/*
 * Tests how the site's channel monitor report becomes what one user sees, and how long an answer
 * is kept. Each call goes through MonitorCache, which runs the reader it is given or reuses the
 * user's last answer, then applies the user's groups. The fixture's reader returns whatever answer
 * holds and counts its calls, and its clock is moved by hand, so the tests can tell a kept answer
 * from a new read. The last test uses threads and latches to hold a read open while others wait.
 */
#include "catalog/monitor.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "platform/api_error.h"

namespace vel::catalog {
namespace {

using std::chrono::seconds;

// Minutes after a fixed moment, so the times are the same in every run.
Time at(int minute) {
  return Time(std::chrono::hours(490000) + std::chrono::minutes(minute));
}

platform::MonitorComponent component(std::string id, int64_t groupId, int cells) {
  platform::MonitorComponent c;
  c.id = id;
  c.group_id = groupId;
  c.name = "channel " + id;
  c.model = "model-" + id;
  c.status = "operational";
  // Cell i starts at minute i, so a cell's start time tells a test which position it had before
  // any were dropped.
  for (int i = 0; i < cells; ++i) {
    c.cells.push_back(platform::MonitorCell{at(i), "ok", 1, std::nullopt});
  }
  return c;
}

platform::Group group(int64_t id) {
  platform::Group g;
  g.id = id;
  return g;
}

struct MonitorTest : ::testing::Test {
  core::Clock::time_point t{std::chrono::hours(1000)};
  MonitorCache cache{[this] { return t; }};
  Result<platform::MonitorStatus> answer = platform::MonitorStatus{};
  int reads = 0;

  Monitor channels(int64_t user, std::vector<platform::Group> groups = {}) {
    return cache.channels(Context(), user, groups,
                          [this](const Context&) -> Result<platform::MonitorStatus> {
                            // Counts only the calls that reach the site; one served from the cache
                            // leaves reads unchanged.
                            ++reads;
                            return answer;
                          });
  }
};

TEST_F(MonitorTest, ShowsTheLatestThirtyCellsAndOnlyTheUsersGroups) {
  platform::MonitorStatus s;
  s.generated_at = at(100);
  s.interval_minutes = 5;
  s.availability_range = "24h";
  s.open_incidents = 2;
  auto busy = component("a", 3, 45);
  // A missing measurement keeps its place instead of being removed. Of the 45 cells, those for
  // minutes 15 to 44 remain, so index 28 is minute 43 and index 29 is this empty one.
  busy.cells[44] = std::nullopt;  // the newest measurement is missing
  busy.availability = 99.5;
  busy.last_data_at = at(44);
  s.featured = busy;
  platform::MonitorCategory cat;
  // The three cover a group the user is not in, no group at all, and the featured channel a second
  // time. The featured one comes first in the result, then the others in order.
  cat.components = {component("b", 4, 2), component("c", 0, 0), busy};
  s.categories = {cat};
  answer = s;

  Monitor m = channels(1, {group(3), group(9)});
  EXPECT_TRUE(m.available);
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.range, "24h");
  EXPECT_EQ(m.interval_minutes, 5);
  EXPECT_EQ(m.open_incidents, 2);
  ASSERT_TRUE(m.generated_at);
  EXPECT_EQ(*m.generated_at, at(100));
  ASSERT_EQ(m.channels.size(), 3u) << "the featured channel listed again keeps one place";

  const Channel& a = m.channels[0];
  EXPECT_EQ(a.group_id, 3);
  EXPECT_EQ(a.name, "channel a");
  EXPECT_EQ(a.model, "model-a");
  EXPECT_EQ(a.availability, 99.5);
  EXPECT_EQ(a.last_data_at, at(44));
  ASSERT_EQ(a.cells.size(), 30u);
  EXPECT_EQ(a.cells.front().start, at(15)) << "the oldest fifteen are dropped";
  EXPECT_EQ(a.cells[28].start, at(43));
  EXPECT_FALSE(a.cells.back().start);
  EXPECT_EQ(a.cells.back().status, "");

  EXPECT_FALSE(m.channels[1].group_id) << "group 4 is not the user's";
  EXPECT_EQ(m.channels[1].cells.size(), 2u);
  EXPECT_FALSE(m.channels[2].group_id) << "no group";

  auto v = json::toValue(m.channels[1]);
  // A hidden group id is left out of the JSON altogether, not written as null or 0.
  EXPECT_EQ(v.count("group_id"), 0u);
  EXPECT_EQ(json::dump(v["cells"][0]),
            R"({"start":")" + core::formatRFC3339(at(0)) + R"(","status":"ok"})");
  EXPECT_EQ(json::dump(json::toValue(a)["cells"][29]), R"({"status":""})");
}

// Both monitor codes lead to the same fixed text; other errors show their own message after a
// common prefix.
TEST_F(MonitorTest, ReadFailuresBecomeTheErrorText) {
  struct Case {
    const char* what;
    Error error;
    std::string want;
  } cases[] = {
      {"mode mismatch",
       platform::apiError(409, "CHANNEL_MONITOR_MODE_MISMATCH", "监控模式不符",
                          core::Delivery::answered),
       "站点没有开启渠道监控 V3"},
      {"disabled",
       platform::apiError(404, "CHANNEL_MONITOR_DISABLED", "未开启", core::Delivery::answered),
       "站点没有开启渠道监控 V3"},
      {"other site refusal", platform::apiError(500, "INTERNAL", "站点出错", core::Delivery::sent),
       "渠道监控暂时读不到：站点出错"},
      {"plain failure", err("connection reset"), "渠道监控暂时读不到：connection reset"},
  };
  int64_t user = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer = std::unexpected(c.error);
    // Failures are kept for a minute per user and the clock stands still, so each case needs a new
    // user to get its own read.
    Monitor m = channels(++user);
    EXPECT_FALSE(m.available);
    EXPECT_EQ(m.error, c.want);
    EXPECT_EQ(json::dump(json::toValue(m)), R"({"available":false,"error":")" + c.want +
                                                R"(","open_incidents":0,"channels":[]})");
  }
}

TEST_F(MonitorTest, KeptOneMinutePerUserFailuresIncluded) {
  answer = std::unexpected(err("down"));
  EXPECT_FALSE(channels(1).available);
  answer = platform::MonitorStatus{};

  // At 59 seconds the failure is still served although the site would now answer; at 60 it is read
  // again.
  t += seconds(59);
  EXPECT_FALSE(channels(1).available) << "the failure is kept like an answer";
  EXPECT_EQ(reads, 1);

  t += seconds(1);
  EXPECT_TRUE(channels(1).available);
  EXPECT_EQ(reads, 2);

  EXPECT_TRUE(channels(2).available);
  EXPECT_EQ(reads, 3) << "another user reads again";

  // The groups are applied on every call, not frozen with the answer.
  platform::MonitorStatus s;
  platform::MonitorCategory cat;
  cat.components = {component("x", 5, 1)};
  s.categories = {cat};
  answer = s;
  t += seconds(60);
  EXPECT_FALSE(channels(2).channels.at(0).group_id);
  // Same stored answer, other groups: the id appears while reads stays at 4, so groups are not
  // part of what is kept.
  EXPECT_EQ(channels(2, {group(5)}).channels.at(0).group_id, 5);
  EXPECT_EQ(reads, 4);
}

// Snapshots asking at once share one read; one whose context ends while it waits gives
// up with the context's error as the monitor's error text, and the read is still kept.
TEST(MonitorCacheConcurrency, OneReadAtATimeAndAWaiterGivesWay) {
  MonitorCache cache;
  std::atomic<int> reads{0};
  // entered reports that the first read has begun, and release keeps it from finishing until the
  // test lets it.
  std::latch entered(1), release(1);
  StatusReader read = [&](const Context&) -> Result<platform::MonitorStatus> {
    ++reads;
    entered.count_down();
    release.wait();
    return platform::MonitorStatus{};
  };
  Monitor first, second, hurried;
  std::jthread a([&] { first = cache.channels(Context(), 1, {}, read); });
  // Without this wait the hurried call might come first and start the read itself instead of
  // waiting for one.
  entered.wait();
  auto [ctx, cancel] = withCancel(Context());
  std::jthread c([&, ctx = ctx] { hurried = cache.channels(ctx, 1, {}, read); });
  cancel();
  // The first read is still blocked on release, so this join returns only because the cancelled
  // caller stopped waiting.
  c.join();
  EXPECT_FALSE(hurried.available);
  EXPECT_NE(hurried.error.find(core::canceled().message()), std::string::npos) << hurried.error;

  // Whether this call arrives before or after the release does not matter: it either waits for the
  // running read or finds the kept answer, so reads stays at 1.
  std::jthread b([&] { second = cache.channels(Context(), 1, {}, read); });
  release.count_down();
  a.join();
  b.join();
  EXPECT_TRUE(first.available);
  EXPECT_TRUE(second.available);
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace vel::catalog
