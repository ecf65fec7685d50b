// The records built from a group and its key, the ways a group offers, and the parts
// of the snapshot that come from Magpie's catalog and tool list.

#include "app/keys.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/service.h"
#include "core/json.h"
#include "fakes.h"
#include "site_bridge.h"
#include "testsupport/temp_dir.h"

namespace vel::app {
namespace {

platform::Group group(const char* platform, bool images = false) {
  platform::Group g;
  g.id = 7;
  g.name = "线路";
  g.platform = platform;
  g.allow_image_generation = images;
  return g;
}

// Journals are named by user and group, with the use as prefix; keys are named by the string
// "abcd" in place of the user id, and Cherry's gets a suffix. So the two uses of one group collide
// in neither place. choiceName takes no use, so both share one file.
TEST(KeyNames, FollowUseUserAndGroup) {
  EXPECT_EQ(journalName(KeyUse::tools, 12, 7), "connection-u12-g7.json");
  EXPECT_EQ(journalName(KeyUse::cherry, 12, 7), "cherry-u12-g7.json");
  EXPECT_EQ(keyName(KeyUse::tools, "abcd", 7), "vellor-abcd-g7");
  EXPECT_EQ(keyName(KeyUse::cherry, "abcd", 7), "vellor-abcd-g7-cherry");
  EXPECT_EQ(choiceName(12, 7), "models-u12-g7.json");
}

TEST(ProviderFor, EndpointsFollowThePlatform) {
  const std::string b = "https://relay.test";
  struct Case {
    const char* platform;
    bool images;
    engine::Endpoints endpoints;
    std::string models_url;
    bool compaction;
  };
  // Fields left out of a row stay at their defaults, so the comparisons below also prove that no
  // extra endpoint is filled in. The anthropic row wants the bare root for messages but still
  // lists models under /v1. Allowing images changes gemini by one thing: it gains a chat endpoint.
  const Case cases[] = {
      {"grok", false, {.chat = b + "/v1"}, b + "/v1/models", false},
      {"openai", false, {.responses = b + "/v1"}, b + "/v1/models", true},
      {"anthropic", false, {.messages = b}, b + "/v1/models", false},
      {"composite", false, {.chat = b + "/v1"}, b + "/v1/models", false},
      {"gemini", false, {.gemini = b + "/v1beta"}, b + "/v1beta/models", false},
      {"gemini", true, {.chat = b + "/v1", .gemini = b + "/v1beta"}, b + "/v1beta/models", false},
      {"antigravity",
       false,
       {.messages = b + "/antigravity", .gemini = b + "/antigravity/v1beta"},
       b + "/antigravity/v1/models",
       false},
  };
  platform::Key key;
  key.id = 55;
  key.key = "sk-secret";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + (c.images ? " with images" : ""));
    auto p = providerFor(b + "//", 12, {{"m1", ""}, {"m2", ""}}, key, group(c.platform, c.images));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->endpoints.chat, c.endpoints.chat);
    EXPECT_EQ(p->endpoints.responses, c.endpoints.responses);
    EXPECT_EQ(p->endpoints.messages, c.endpoints.messages);
    EXPECT_EQ(p->endpoints.gemini, c.endpoints.gemini);
    EXPECT_EQ(p->models_url, c.models_url);
    EXPECT_EQ(p->native_compaction, c.compaction);
    // User 12, group 7 and key 55 all go into the id, so another key for the same group makes
    // another provider id.
    EXPECT_EQ(p->id, "vellor-u12-g7-k55");
    EXPECT_EQ(p->name, "velloran · 线路");
    EXPECT_EQ(p->api_key, "sk-secret");
    EXPECT_EQ(p->balance_url, b + "/v1/usage");
    EXPECT_EQ(p->models, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_TRUE(p->forward_user_agent);
  }
  // An unlisted platform must give an error that names it, not a record with guessed endpoints.
  auto unknown = providerFor(b, 12, {}, key, group("kimi"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "暂不支持平台协议 kimi，未猜测连接配置");
}

// Images are allowed in every case, so a refusal here comes from the platform alone. The id
// carries no key part, unlike the one from providerFor: "vellor-u12-g7" stays the same when the
// key changes.
TEST(ImageProviderFor, TypeFollowsThePlatform) {
  platform::Key key;
  key.id = 55;
  key.key = "sk-secret";
  struct Case {
    const char* platform;
    const char* type;  // nullptr: refused
  };
  const Case cases[] = {{"openai", "openai"}, {"grok", "openai"},     {"composite", "openai"},
                        {"gemini", "gemini"}, {"anthropic", nullptr}, {"antigravity", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    auto p = imageProviderFor("https://relay.test/", 12, key, group(c.platform, true));
    if (!c.type) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(),
                std::string("暂不支持把平台协议 ") + c.platform + " 的生图渠道导入 Cherry Studio");
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->id, "vellor-u12-g7");
    EXPECT_EQ(p->base_url, "https://relay.test");
    EXPECT_EQ(p->api_key, "sk-secret");
  }
}

// "work" needs a chat model. "image" and "draw" come together and need an image model, a group
// that allows images and a platform that can draw, which leaves out anthropic and antigravity. An
// unknown platform offers nothing. The vectors are compared whole, so the order of the ways counts
// too.
TEST(ImportTargets, WaysFollowAbilitiesAndPlatform) {
  struct Case {
    const char* platform;
    bool allow_images;
    bool chat, image;
    std::vector<std::string> ways;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"openai", true, true, true, V{"work", "image", "draw"}},
      {"grok", true, true, true, V{"work", "image", "draw"}},
      {"composite", true, true, true, V{"work", "image", "draw"}},
      {"gemini", true, true, true, V{"work", "image", "draw"}},
      {"anthropic", true, true, true, V{"work"}},
      {"antigravity", true, true, true, V{"work"}},
      {"openai", false, true, true, V{"work"}},  // the group does not allow images
      {"openai", true, true, false, V{"work"}},  // no image model known
      {"gemini", true, false, true, V{"image", "draw"}},
      {"kimi", true, true, true, V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + (c.allow_images ? " images" : "") +
                 (c.chat ? " chat" : "") + (c.image ? " image" : ""));
    catalog::Abilities a;
    a.chat = c.chat;
    a.image = c.image;
    EXPECT_EQ(importTargets(a, group(c.platform, c.allow_images)), c.ways);
  }
  // Gemini draws through its chat endpoint, which exists only with images allowed.
  EXPECT_FALSE(drawable(group("gemini", false)));
  EXPECT_TRUE(drawable(group("gemini", true)));
}

// The provider is the part before the slash: "claude-max/claude-opus-4" gives "claude-max". The
// second model "other/x" is ignored, and codex, with no models, gets no entry rather than an empty
// one.
TEST(SigninsOf, TakesTheProviderOfEachVendorsFirstModel) {
  engine::Catalog c;
  c.subscriptions = {{"claude", {"claude-max/claude-opus-4", "other/x"}},
                     {"codex", {}},
                     {"gemini", {"google-one/gemini-3-pro"}}};
  EXPECT_EQ(signinsOf(c), (std::map<std::string, std::string>{{"claude", "claude-max"},
                                                              {"gemini", "google-one"}}));
}

// An installed Magpie with a catalog and a tool list, counting how often it is asked.
class ListingEngine : public vel::testing::AbsentEngine,
                      public engine::Lister,
                      public engine::Cataloger {
 public:
  engine::Status Status(const Context&) override { return {.installed = true}; }
  Outcome<std::vector<engine::ToolResult>> Tools(const Context&, const std::string& ns) override {
    // Counted before the failure check, so a failed ask counts as well; the rescan test expects 2
    // because of it.
    ++asked;
    last_ns = ns;
    if (fail) {
      return {{},
              Error::make<engine::Failure>(engine::Trouble::command_failed,
                                           "Magpie ls 失败：settings unreadable",
                                           "settings unreadable")};
    }
    return {{engine::ToolResult{.id = "claude", .name = "Claude Code", .status = "ok"}}, {}};
  }
  Result<engine::Catalog> Catalog(const Context&) override {
    engine::Catalog c;
    // Group 3 of user 1 is the entry that should count. The g30 id catches a match on the bare
    // prefix "vellor-u1-g3", and the u2 id catches a match that ignores the user.
    c.models = {"vellor-u1-g3-k9/gpt-5", "vellor-u1-g30-k1/x", "vellor-u2-g1-k4/y",
                "claude-max/claude-opus-4"};
    c.subscriptions = {{"claude", {"claude-max/claude-opus-4"}}};
    return c;
  }
  Error Prepare(const Context&) override { return {}; }
  // Echoes the provider's id and hands back the rows the test has set, so the stage of a connect
  // depends on what the test put there.
  Outcome<engine::Applied> Apply(const Context&, const engine::Provider& p, bool) override {
    return {{p.id, true, true, rows}, {}};
  }
  std::atomic<int> asked{0};
  std::string last_ns;
  bool fail = false;
  std::vector<engine::ToolResult> rows;  // what Apply reports per tool
};

struct ListingFixture : testing::SiteBridgeTest {
  // Made with the fixture itself, so it exists before any step of SetUp can hand it to the
  // service.
  std::shared_ptr<ListingEngine> magpie = std::make_shared<ListingEngine>();
  void configure(Options& o) override { o.engine = magpie; }
  void SetUp() override {
    testing::SiteBridgeTest::SetUp();
    ASSERT_TRUE(client->Login(Context(), "demo@velloran.test", "velloran-demo", false));
  }
  json::Value state(const std::string& query = "") {
    return json::parse(serve("/local/state" + query).body).value()["data"];
  }
};

TEST_F(ListingFixture, ToolsAreAskedAgainOnlyWhenStale) {
  // Every ask is for the demo user's providers (user 1).
  auto v = state();
  EXPECT_EQ(magpie->last_ns, "vellor-u1-");
  ASSERT_EQ(v["tools"].size(), 1u) << v.dump();
  EXPECT_EQ(v["tools"][0]["id"], "claude");
  EXPECT_EQ(v["signins"], (json::Value{{"claude", "claude-max"}}));
  EXPECT_FALSE(v.contains("tools_error"));
  EXPECT_FALSE(v.contains("tools_detail"));
  // Nothing has changed since the first snapshot, so this one must be answered from the list
  // already held.
  state();
  EXPECT_EQ(magpie->asked, 1);

  // A rescan marks the list stale; a failing list shows its error and no tools.
  magpie->fail = true;
  // The sign-ins go away together with the tools, although Catalog would still answer: a failed
  // tool list drops both.
  v = state("?rescan=1");
  EXPECT_EQ(magpie->asked, 2);
  EXPECT_FALSE(v.contains("tools"));
  EXPECT_FALSE(v.contains("signins"));
  EXPECT_EQ(v["tools_error"], "Magpie ls 失败：settings unreadable");
  EXPECT_EQ(v["tools_detail"], "settings unreadable")
      << "Magpie's own words, for the page to quote";
}

TEST_F(ListingFixture, ImportedGroupsComeFromTheCatalog) {
  // The catalog holds a provider of user 1 for group 3 (and one for a group 30, which
  // must not count for group 3's neighbours).
  magpie->fail = false;
  auto full = state();
  auto light = state("?part=account");
  for (size_t i = 0; i < full["groups"].size(); ++i) {
    int64_t id = full["groups"][i]["id"].get<int64_t>();
    SCOPED_TRACE(id);
    // Both snapshots are compared by index, so they must list the groups in the same order.
    EXPECT_EQ(full["groups"][i].contains("imported"), id == 3);
    // The light refresh reads only the journals, which hold nothing yet.
    EXPECT_FALSE(light["groups"][i].contains("imported"));
  }
}

TEST_F(ListingFixture, ConnectIsPartialWhenToolsAreLeftUndone) {
  using R = engine::ToolResult;
  // Without connect_all an empty result is complete, since no wiring was asked for. With it, an
  // empty result is partial, and so is one with any row that is not "ok", as in the failed and
  // manual cases.
  struct Case {
    const char* name;
    bool connect_all;
    std::vector<R> rows;
    const char* stage;
  };
  const Case cases[] = {
      {"import only", false, {}, "complete"},
      {"every tool wired", true, {R{.id = "claude", .status = "ok"}}, "complete"},
      {"no tool to wire", true, {}, "partial"},
      {"a tool failed",
       true,
       {R{.id = "claude", .status = "ok"}, R{.id = "codex", .status = "failed"}},
       "partial"},
      {"a tool needs the user", true, {R{.id = "claude-desktop", .status = "manual"}}, "partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    magpie->rows = c.rows;
    HttpResponse res = call(
        "POST", "/local/connect",
        std::string(R"({"group_id":3,"connect_all":)") + (c.connect_all ? "true" : "false") + "}");
    auto v = json::parse(res.body).value();
    ASSERT_FALSE(v.contains("error")) << res.body;
    EXPECT_EQ(v["data"]["stage"], c.stage);
    EXPECT_EQ(v["data"]["results"].size(), c.rows.size());
  }
  // One key for all of them; the list of tools is asked again after each change.
  EXPECT_EQ(site.Count("key.created"), 1);
  // The connects above have not asked for the tools themselves. The first snapshot asks once for
  // all of those changes and the second reuses the answer, hence 1; the next connect makes the
  // list stale again, hence 2.
  state();
  state();
  EXPECT_EQ(magpie->asked, 1);
  call("POST", "/local/connect", R"({"group_id":3})");
  state();
  EXPECT_EQ(magpie->asked, 2);
}

}  // namespace
}  // namespace vel::app
