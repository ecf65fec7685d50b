// Subscription first against the stand-in site and the stand-in Magpie, whose coding
// tools keep their models in their own settings files: the files are what the tests
// look at. Preferring twice keeps the first model; a tool that cannot be pointed at
// the chain leaves neither chain nor receipt; undoing puts the file back byte for
// byte, unless the user changed the model by hand, whose model then stays.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/prefer.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "magpie/app.h"
#include "magpie_bridge.h"
#include "testsupport/temp_dir.h"

namespace vel::app {
namespace {

// The user's own files before anything is changed: Codex on a model of its own, Claude
// Code on the Claude subscription through Magpie. Written as the stand-in writes them,
// so that "as before" can be compared byte for byte.
const char kCodexConfig[] = "model = \"gpt-5\"\napproval = \"never\"\n";
const char kClaudeSettings[] =
    "{\n  \"model\": \"magpie/claude/claude-opus-4-1\",\n  \"theme\": \"dark\"\n}\n";

struct MagpieToolFixture : testing::MagpieBridgeTest {
  MagpieToolFixture() {
    knobs = {{"VELLOR_STANDIN_MAGPIE_SUBSCRIPTIONS",
              "claude=claude-sonnet-4-5,claude-opus-4-1;codex=gpt-5,gpt-5-mini"}};
  }

  void SetUp() override {
    home.write(".codex/config.toml", kCodexConfig);
    home.write(".claude/settings.json", kClaudeSettings);
    MagpieBridgeTest::SetUp();
    // Group 1 (anthropic) and group 3 (openai) in Magpie.
    for (int group : {1, 3}) {
      auto v = answer("POST", "/local/connect", core::format("{\"group_id\":%d}", group));
      ASSERT_FALSE(v.contains("error")) << v.dump();
    }
  }

  bool chainExists(const std::string& id) {
    return magpie({"group", id}).find("no group") == std::string::npos;
  }

  json::Value tool(const std::string& action, const std::string& id) {
    return answer("POST", "/local/tool",
                  core::format("{\"action\":\"%s\",\"id\":\"%s\"}", action, id));
  }
  void ok(const std::string& action, const std::string& id) {
    auto v = tool(action, id);
    EXPECT_FALSE(v.contains("error")) << action << " " << id << ": " << v.dump();
  }

  std::string codex() const { return home.read(".codex/config.toml"); }
  std::string claude() const { return home.read(".claude/settings.json"); }
  bool hasReceipts() const { return std::filesystem::exists(tmp.file(kPreferFile)); }
  PreferRecords receipts() const {
    PreferRecords r;
    if (!hasReceipts()) return r;
    auto v = json::parse(tmp.read(kPreferFile));
    if (!v || json::decode(*v, r)) ADD_FAILURE() << "prefer.json unreadable";
    return r;
  }
};

TEST_F(MagpieToolFixture, PreferringTwiceKeepsTheFirstModelAndUndoGivesTheFileBack) {
  ok("prefer", "codex");
  EXPECT_EQ(codex(), "model = \"magpie/group/vellor-gpt-first\"\napproval = \"never\"\n");
  ASSERT_TRUE(chainExists("vellor-gpt-first"));
  EXPECT_NE(magpie({"group", "vellor-gpt-first"}).find("codex/gpt-5"), std::string::npos);
  PreferReceipt first = receipts()["codex"];
  EXPECT_EQ(first.before, "gpt-5");
  EXPECT_EQ(first.group_id, 3);
  EXPECT_EQ(first.model, "gpt-5");

  ok("prefer", "codex");
  EXPECT_EQ(receipts()["codex"].before, "gpt-5");
  EXPECT_EQ(codex(), "model = \"magpie/group/vellor-gpt-first\"\napproval = \"never\"\n");

  // The snapshot shows it on; Claude Code, not changed, off with what it would use.
  auto snap = answer("GET", "/local/state?rescan=1")["data"];
  std::map<std::string, json::Value> rows;
  for (const auto& r : snap["prefer"]) rows[r["tool"].get<std::string>()] = r;
  EXPECT_EQ(rows["codex"]["on"], true) << snap.dump();
  EXPECT_EQ(rows["claude"]["on"], false);
  EXPECT_EQ(rows["claude"]["model"], "claude-opus-4-1");

  ok("unprefer", "codex");
  EXPECT_EQ(codex(), kCodexConfig);
  EXPECT_FALSE(chainExists("vellor-gpt-first"));
  EXPECT_FALSE(hasReceipts());

  // Claude Code, undone by "restore", from the subscription back to the subscription.
  ok("prefer", "claude");
  EXPECT_NE(claude(), kClaudeSettings);
  EXPECT_EQ(receipts()["claude"].before, "claude/claude-opus-4-1");
  ok("restore", "claude");
  EXPECT_EQ(claude(), kClaudeSettings);
  EXPECT_FALSE(chainExists("vellor-claude-first"));
  EXPECT_FALSE(hasReceipts());
}

TEST_F(MagpieToolFixture, AToolThatCannotBeSetRemovesTheChainAndTheReceipt) {
  knobs["VELLOR_STANDIN_MAGPIE_FAIL"] = "codex";
  restart();
  auto v = tool("prefer", "codex");
  ASSERT_TRUE(v.contains("error")) << v.dump();
  EXPECT_NE(v["error"]["message"].get<std::string>().find("simulated failure of codex"),
            std::string::npos)
      << v.dump();
  EXPECT_EQ(v["data"]["done"], false);
  EXPECT_EQ(codex(), kCodexConfig);
  EXPECT_FALSE(chainExists("vellor-gpt-first"));
  EXPECT_FALSE(hasReceipts());
}

TEST_F(MagpieToolFixture, UndoAfterTheUserChangedTheModelByHandLeavesTheUsersModel) {
  ok("prefer", "codex");
  const std::string mine = "model = \"o3\"\napproval = \"never\"\n";
  home.write(".codex/config.toml", mine);
  ok("unprefer", "codex");
  EXPECT_EQ(codex(), mine);
  EXPECT_FALSE(chainExists("vellor-gpt-first"));
  EXPECT_FALSE(hasReceipts());
}

TEST_F(MagpieToolFixture, UsingTheSiteAndBack) {
  ok("use", "codex");
  const std::string offered = receipts()["codex"].model;
  EXPECT_TRUE(offered.starts_with("vellor-u1-g3-k")) << offered;
  EXPECT_EQ(codex(), "model = \"magpie/" + offered + "\"\napproval = \"never\"\n");
  ok("restore", "codex");
  EXPECT_EQ(codex(), kCodexConfig);
  EXPECT_FALSE(hasReceipts());
}

}  // namespace
}  // namespace vel::app
