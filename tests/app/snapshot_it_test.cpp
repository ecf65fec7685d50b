// The snapshot through the bridge, against the stand-in site's demo account.

#include <gtest/gtest.h>

#include "app/routes.h"
#include "app/service.h"
#include "app/snapshot.h"
#include "core/json.h"
#include "fakes.h"
#include "platform/client.h"
#include "site_bridge.h"
#include "standins/site/server.h"
#include "testsupport/temp_dir.h"

namespace vel::app {
namespace {

// Reads /local/state in three conditions: signed out, signed in, and signed in while the site's
// key list fails. `configure` runs inside `startService` before the service is built, so the
// pinned rate of 7.2 holds from the first request. Tests begin signed out; `signIn` logs in, and
// `state` or a raw `serve` then fetches the snapshot. The signed-in test reads groups and keys
// again straight from `client` and compares the two. `maskKey` is checked on its own, without a
// site.
struct SnapshotFixture : testing::SiteBridgeTest {
  void configure(Options& options) override { options.rates = fx::Fixed(7.2, fx::Source::site); }

  json::Value state(const std::string& query = "", int wantStatus = 200) {
    HttpResponse res = serve("/local/state" + query);
    EXPECT_EQ(res.status, wantStatus) << res.body;
    return json::parse(res.body).value();
  }
  // Logs in on `client`, the same object the service was given, so the service has the session
  // without a call through the bridge.
  void signIn() {
    ASSERT_TRUE(client->Login(Context(), "demo@velloran.test", "velloran-demo", false));
  }
};

TEST_F(SnapshotFixture, SignedOutCarriesOnlyEmptyLists) {
  auto v = state()["data"];
  EXPECT_EQ(v["signed_in"], false);
  EXPECT_EQ(v["fixture"], true);
  for (const char* list : {"groups", "keys", "image_links"})
    EXPECT_EQ(v[list], json::Value::array());
  // `configure` sets a rate even here, so pricing is missing because nobody is signed in, not for
  // want of a rate.
  EXPECT_FALSE(v.contains("pricing"));
  EXPECT_EQ(v["engine"]["installed"], false);
  EXPECT_EQ(v["cherry"], (json::Value{{"installed", false}}));
  EXPECT_EQ(v["monitor"]["available"], false);
  EXPECT_EQ(v["monitor"]["channels"], json::Value::array());
  EXPECT_FALSE(v.contains("partial"));
}

TEST_F(SnapshotFixture, DemoAccount) {
  signIn();
  HttpResponse raw = serve("/local/state");
  ASSERT_EQ(raw.status, 200) << raw.body;
  auto v = json::parse(raw.body).value()["data"];
  EXPECT_EQ(v["signed_in"], true);
  EXPECT_EQ(v["user"]["email"], "demo@velloran.test");

  // Every group in the site's order, with abilities; a plaza group has a saving.
  auto groups = client->Groups(Context()).value();
  // Must stop the test on a mismatch: the loop below indexes the snapshot by the client's count.
  ASSERT_EQ(v["groups"].size(), groups.size());
  bool anySaving = false;
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& g = v["groups"][i];
    EXPECT_EQ(g["id"], groups[i].id);
    EXPECT_TRUE(g["abilities"].contains("chat"));
    // The ways follow the platform: none for one without a known layout.
    if (groups[i].platform == "kimi") {
      EXPECT_EQ(g["import_targets"], json::Value::array());
    }
    if (groups[i].id == 1) {
      EXPECT_EQ(g["import_targets"], json::Value::array({"work"}));
    }
    anySaving = anySaving || g.contains("saving");
  }
  EXPECT_TRUE(anySaving);
  EXPECT_EQ(v["pricing"]["usd_cny"], 7.2);
  EXPECT_EQ(v["pricing"]["fx_source"], "站点设定的汇率");
  EXPECT_EQ(v["pricing"]["fx_source_code"], "site");
  EXPECT_TRUE(v["monitor"]["available"]) << v["monitor"].dump();

  // Keys come masked, and no key text is anywhere in the answer.
  auto keys = client->Keys(Context()).value();
  ASSERT_EQ(v["keys"].size(), keys.size());
  for (const auto& k : keys) {
    if (k.key.size() > 10) {
      // Searches the raw body, not the parsed keys, so a key leaking into any other field is
      // caught too.
      EXPECT_EQ(raw.body.find(k.key), std::string::npos) << k.id;
    }
  }
  bool bound = false;
  for (const auto& k : v["keys"]) bound = bound || !k["group_name"].get<std::string>().empty();
  EXPECT_TRUE(bound);

  auto account = state("?part=account")["data"];
  EXPECT_EQ(account["partial"], true);
  EXPECT_EQ(account["groups"].size(), groups.size());
}

TEST_F(SnapshotFixture, FailingKeyListStillShowsTheGroups) {
  signIn();
  standins::site::Fault fault;
  fault.route = "/api/v1/keys";
  fault.kind = standins::site::FaultKind::status;
  fault.status = 500;
  fault.message = "keys are down";
  site.AddFault(fault);
  // A failed part still answers with data: the 400 body holds `error` and `data` side by side.
  auto v = state("", 400);
  EXPECT_TRUE(v.contains("error"));
  EXPECT_GT(v["data"]["groups"].size(), 0u);
  EXPECT_EQ(v["data"]["keys"], json::Value::array());
  // Without keys the abilities come from the group records alone.
  for (const auto& g : v["data"]["groups"]) {
    if (!g["abilities"]["known"]) {
      EXPECT_EQ(g["abilities"]["chat"], true);
    }
  }
}

TEST(MaskKey, ShowsOnlyTheEnds) {
  EXPECT_EQ(maskKey("sk-1234567"), "••••••••");  // 10 bytes
  // At 11 bytes the ends appear: the first six, "sk-123", and the last four, "5678", hiding only
  // the "4". The four bullets are no measure of the hidden length.
  EXPECT_EQ(maskKey("sk-12345678"), "sk-123••••5678");
  EXPECT_EQ(maskKey(""), "••••••••");
}

}  // namespace
}  // namespace vel::app
