// The channel monitor: the read, the display order, and telling "no monitor" apart.

#include "platform/monitor.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/client.h"
#include "site_fixture.h"

namespace vel::platform {
namespace {

// Reads the channel status through a signed-in client, and checks how Components() flattens it and
// how MonitorOff() sorts its errors. The ordering test builds a MonitorStatus by hand and needs no
// site.
class MonitorTest : public testing::SiteTest {};

TEST_F(MonitorTest, ReadsTheStatusWithItsGaps) {
  auto client = newClient();
  signIn(*client);
  auto status = client->ChannelStatus(ctx_);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->interval_minutes, 5);
  ASSERT_TRUE(status->featured);
  EXPECT_EQ(status->featured->id, "claude-main");

  auto components = status->Components();
  ASSERT_FALSE(components.empty());
  EXPECT_EQ(components[0].name, status->featured->name);
  std::set<std::string> ids;
  size_t gaps = 0;
  for (const auto& c : components) {
    // insert() reports false for an id already seen, so a component listed twice fails here.
    EXPECT_TRUE(ids.insert(c.id).second) << c.id;
    for (const auto& cell : c.cells) gaps += !cell.has_value();
  }
  EXPECT_GT(gaps, 0u);  // a missing measurement stays a gap
}

// The featured component leads, then the categories follow in order, skipping ids already listed.
// With b featured, x = {a, b} and y = {c, a} give b, a, c; without it, a, b, c.
TEST(MonitorStatus, ComponentsInDisplayOrderOnce) {
  MonitorStatus s;
  s.featured = MonitorComponent{.id = "b"};
  s.categories = {{"x", {{.id = "a"}, {.id = "b"}}}, {"y", {{.id = "c"}, {.id = "a"}}}};
  std::vector<std::string> ids;
  for (const auto& c : s.Components()) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));

  s.featured.reset();
  ids.clear();
  for (const auto& c : s.Components()) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(MonitorTest, MonitorOffOnlyForTheSitesTwoReasons) {
  auto client = newClient();
  signIn(*client);
  struct Case {
    const char* mode;
    bool off;
  } cases[] = {{"disabled", true}, {"mismatch", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto set = site().Control("POST", "/__control/settings",
                              std::string(R"({"monitor_mode":")") + c.mode + "\"}");
    // The mode must really have changed, or the read below would test the previous setting.
    ASSERT_EQ(set.status, 200) << set.body;
    auto status = client->ChannelStatus(ctx_);
    ASSERT_FALSE(status);
    EXPECT_EQ(MonitorOff(status.error()), c.off);
  }
  // A 404 with another reason is not enough, and neither is a plain error that merely carries the
  // reason as its text.
  EXPECT_FALSE(MonitorOff(apiError(404, "NOT_FOUND", "x", core::Delivery::answered)));
  EXPECT_FALSE(MonitorOff(err("CHANNEL_MONITOR_DISABLED")));
}

}  // namespace
}  // namespace vel::platform
