// POST /local/tool through the bridge, over the stand-in site and a scripted Magpie:
// subscription first on and off, the site's model, restore and restart; the receipt
// written before Magpie is touched; what a failure half-way leaves behind; a tool the
// user moved meanwhile; the snapshot's rows; and an import that keeps the chains in
// step.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/keys.h"
#include "app/prefer.h"
#include "core/json.h"
#include "core/text.h"
#include "scripted_engine.h"
#include "site_bridge.h"

namespace vel::app {
namespace {

using testing::ScriptedEngine;

const char kCodexChain[] = "group/vellor-gpt-first";
const char kClaudeChain[] = "group/vellor-claude-first";
// The providers of groups 1 (anthropic), 2 (anthropic) and 3 (openai) in Magpie.
const char kG1[] = "vellor-u1-g1-k101";
const char kG2[] = "vellor-u1-g2-k111";
const char kG3[] = "vellor-u1-g3-k102";

struct ToolFixture : testing::SiteBridgeTest {
  std::shared_ptr<ScriptedEngine> magpie = std::make_shared<ScriptedEngine>();

  void configure(Options& o) override { o.engine = magpie; }

  void SetUp() override {
    testing::SiteBridgeTest::SetUp();
    ASSERT_TRUE(client->Login(Context(), "demo@velloran.test", "velloran-demo", false));
    magpie->setCatalog(catalog());
    // Codex on a model of its own; Claude Code on the user's own subscription.
    magpie->addTool({"claude", "Claude Code", "claude", "claude/claude-opus-4-1", "",
                     std::string(kG1) + "/claude-sonnet-4-5"});
    magpie->addTool({"codex", "Codex", "gpt", "gpt-5", "gpt-5", std::string(kG3) + "/gpt-5"});
  }

  static engine::Catalog catalog() {
    engine::Catalog c;
    for (const char* m : {"claude-sonnet-4-5", "claude-opus-4-1", "claude-haiku-4-5"}) {
      c.models.push_back(std::string(kG1) + "/" + m);
    }
    for (const char* m : {"gpt-5", "gpt-5-mini"}) c.models.push_back(std::string(kG3) + "/" + m);
    for (const char* m : {"claude/claude-sonnet-4-5", "claude/claude-opus-4-1", "codex/gpt-5"}) {
      c.models.push_back(m);
    }
    c.subscriptions["claude"] = {"claude/claude-sonnet-4-5", "claude/claude-opus-4-1"};
    c.subscriptions["codex"] = {"codex/gpt-5"};
    return c;
  }

  json::Value tool(const std::string& action, const std::string& id) {
    return answer("POST", "/local/tool",
                  core::format("{\"action\":\"%s\",\"id\":\"%s\"}", action, id));
  }
  // A call that must work: {"done":true} and no error.
  void ok(const std::string& action, const std::string& id) {
    auto v = tool(action, id);
    EXPECT_FALSE(v.contains("error")) << action << " " << id << ": " << v.dump();
    EXPECT_EQ(v["data"]["done"], true) << v.dump();
  }
  static std::string code(const json::Value& v) {
    return v.contains("error") ? v["error"]["code"].get<std::string>() : "";
  }
  static std::string message(const json::Value& v) {
    return v.contains("error") ? v["error"]["message"].get<std::string>() : "";
  }

  bool hasReceipts() const { return std::filesystem::exists(tmp.file(kPreferFile)); }
  PreferRecords receipts() const {
    PreferRecords r;
    if (!hasReceipts()) return r;
    auto v = json::parse(tmp.read(kPreferFile));
    if (!v || json::decode(*v, r)) ADD_FAILURE() << "prefer.json unreadable";
    return r;
  }
  // The calls that change something in Magpie.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const auto& c : magpie->calls()) {
      if (c.starts_with("SaveChain") || c.starts_with("SetTool") || c.starts_with("RemoveChain") ||
          c.starts_with("Restore")) {
        out.push_back(c);
      }
    }
    return out;
  }
  json::Value snapshot() { return answer("GET", "/local/state?rescan=1")["data"]; }
  json::Value preferRow(const std::string& id) {
    for (const auto& row : snapshot().value("prefer", json::Value::array())) {
      if (row["tool"] == id) return row;
    }
    return json::Value();
  }
};

TEST_F(ToolFixture, PreferWritesTheReceiptFirstAndUnpreferPutsTheToolBack) {
  // The receipt is on disk before Magpie is asked for anything that changes it.
  bool receiptFirst = false;
  magpie->before("SaveChain", [&] { receiptFirst = receipts().contains("codex"); });

  ok("prefer", "codex");
  EXPECT_TRUE(receiptFirst);
  PreferRecords r = receipts();
  ASSERT_TRUE(r.contains("codex"));
  const PreferReceipt& receipt = r["codex"];
  EXPECT_EQ(receipt.user_id, 1);
  EXPECT_EQ(receipt.mode, PreferMode::chain);
  EXPECT_EQ(receipt.chain, "vellor-gpt-first");
  EXPECT_EQ(receipt.group_id, 3);
  EXPECT_EQ(receipt.model, "gpt-5");
  EXPECT_EQ(receipt.members,
            (std::vector<std::string>{"codex/gpt-5", std::string(kG3) + "/gpt-5"}));
  EXPECT_EQ(receipt.before, "gpt-5");
  auto chain = magpie->chainOf("vellor-gpt-first");
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->name, "订阅优先 · Velloran（ChatGPT）");
  EXPECT_EQ(chain->members, receipt.members);
  EXPECT_EQ(magpie->modelOf("codex"), kCodexChain);
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           "SaveChain vellor-gpt-first codex/gpt-5 " + std::string(kG3) + "/gpt-5",
                           std::string("SetTool codex ") + kCodexChain}));

  // The snapshot shows it on, with the group's name.
  json::Value row = preferRow("codex");
  EXPECT_EQ(row["on"], true) << row.dump();
  EXPECT_EQ(row["group_id"], 3);
  EXPECT_EQ(row["group_name"], "GPT 官方");
  EXPECT_EQ(row["model"], "gpt-5");
  EXPECT_FALSE(row.contains("missing"));

  // Off: the tool's own model again, the chain and the receipt gone, prefer.json with
  // them as nothing was there before.
  magpie->forgetCalls();
  ok("unprefer", "codex");
  EXPECT_EQ(magpie->modelOf("codex"), "gpt-5");
  EXPECT_FALSE(magpie->chainOf("vellor-gpt-first"));
  EXPECT_FALSE(hasReceipts());
  EXPECT_EQ(changes(),
            (std::vector<std::string>{"SetTool codex gpt-5", "RemoveChain vellor-gpt-first"}));
  EXPECT_EQ(preferRow("codex")["on"], false);
}

TEST_F(ToolFixture, PreferringTwiceKeepsTheFirstBefore) {
  ok("prefer", "claude");
  EXPECT_EQ(receipts()["claude"].before, "claude/claude-opus-4-1");
  // The tool's own model picks the subscription's model of the same name.
  EXPECT_EQ(receipts()["claude"].model, "claude-opus-4-1");
  EXPECT_EQ(magpie->modelOf("claude"), kClaudeChain);

  ok("prefer", "claude");
  EXPECT_EQ(receipts()["claude"].before, "claude/claude-opus-4-1") << "not the chain itself";
  EXPECT_EQ(receipts()["claude"].model, "claude-opus-4-1");

  ok("restore", "claude");
  EXPECT_EQ(magpie->modelOf("claude"), "claude/claude-opus-4-1");
  EXPECT_FALSE(hasReceipts());
  EXPECT_TRUE(magpie->callsTo("Restore").empty()) << "a receipt is undone, not Magpie's restore";

  // Moved by hand after the first time: the second time starts from the user's model.
  ok("prefer", "claude");
  magpie->setModel("claude", std::string(kG1) + "/claude-haiku-4-5");
  ok("prefer", "claude");
  EXPECT_EQ(receipts()["claude"].before, std::string(kG1) + "/claude-haiku-4-5");
}

TEST_F(ToolFixture, AnotherAccountsReceiptKeepsTheToolsFirstModel) {
  // Another site account of this computer put Codex on its chain first.
  PreferReceipt theirs;
  theirs.user_id = 4;
  theirs.chain = "vellor-gpt-first";
  theirs.group_id = 3;
  theirs.model = "gpt-5";
  theirs.members = {"codex/gpt-5", std::string(kG3) + "/gpt-5"};
  theirs.before = "gpt-5";
  tmp.write(kPreferFile, json::encode(PreferRecords{{"codex", theirs}}));
  magpie->setModel("codex", kCodexChain);

  ok("prefer", "codex");
  EXPECT_EQ(receipts()["codex"].user_id, 1);
  EXPECT_EQ(receipts()["codex"].before, "gpt-5") << "not the chain, which the undo removes";
  ok("unprefer", "codex");
  EXPECT_EQ(magpie->modelOf("codex"), "gpt-5");
  EXPECT_FALSE(hasReceipts());

  tmp.write(kPreferFile, json::encode(PreferRecords{{"codex", theirs}}));
  magpie->setModel("codex", kCodexChain);
  ok("use", "codex");
  EXPECT_EQ(receipts()["codex"].before, "gpt-5");
}

TEST_F(ToolFixture, AFailureHalfWayIsRolledBack) {
  struct Case {
    const char* name;
    const char* failing;      // the first call that fails
    const char* alsoFailing;  // a call of the roll-back that fails too, or ""
    bool fromOn;              // preferred once already
    const char* want;         // the message
    bool receiptKept;
    const char* model;  // the tool's model afterwards
  } cases[] = {
      {"the chain cannot be saved", "SaveChain", "", false, "save failed", false, "gpt-5"},
      {"the tool cannot be pointed at it", "SetTool codex group/vellor-gpt-first", "", false,
       "set failed", false, "gpt-5"},
      {"the roll-back fails too: both said, the receipt kept to try again",
       "SetTool codex group/vellor-gpt-first", "RemoveChain", false, "set failed；remove failed",
       true, "gpt-5"},
      {"a second preference failing puts the tool back", "SaveChain", "", true, "save failed",
       false, "gpt-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    magpie->setModel("codex", "gpt-5");
    if (c.fromOn) ok("prefer", "codex");
    const std::string failing = c.failing;
    magpie->failOn(failing, err(failing.starts_with("Save") ? "save failed" : "set failed"));
    if (*c.alsoFailing) magpie->failOn(c.alsoFailing, err("remove failed"));

    auto v = tool("prefer", "codex");
    EXPECT_EQ(code(v), "operation_failed");
    EXPECT_EQ(message(v), c.want);
    EXPECT_EQ(v["data"]["done"], false);
    EXPECT_EQ(magpie->modelOf("codex"), c.model);
    EXPECT_EQ(receipts().contains("codex"), c.receiptKept);
    EXPECT_EQ(magpie->chainOf("vellor-gpt-first").has_value(), c.receiptKept);

    // Whatever was left, undoing it ends with nothing left.
    ok("unprefer", "codex");
    EXPECT_FALSE(hasReceipts());
    EXPECT_FALSE(magpie->chainOf("vellor-gpt-first"));
    EXPECT_EQ(magpie->modelOf("codex"), "gpt-5");
  }
}

// A preference that fails after taking over the receipt of the site's model in use
// gives that receipt back: it holds the model the tool had first, which undo needs.
TEST_F(ToolFixture, AFailedPreferenceKeepsTheSiteModelsReceipt) {
  magpie->setModel("codex", "gpt-5");
  ok("use", "codex");
  const PreferReceipt used = receipts()["codex"];
  ASSERT_EQ(used.before, "gpt-5");
  const std::string onSite = magpie->modelOf("codex");

  magpie->failOn("SaveChain", err("save failed"));
  auto v = tool("prefer", "codex");
  EXPECT_EQ(message(v), "save failed");
  EXPECT_EQ(magpie->modelOf("codex"), onSite) << "still on the site's model";
  EXPECT_FALSE(magpie->chainOf("vellor-gpt-first"));
  ASSERT_TRUE(receipts().contains("codex"));
  EXPECT_EQ(receipts()["codex"].mode, PreferMode::use);
  EXPECT_EQ(receipts()["codex"].before, "gpt-5");

  // Undo still goes back to the first model.
  ok("restore", "codex");
  EXPECT_EQ(magpie->modelOf("codex"), "gpt-5");
  EXPECT_FALSE(hasReceipts());
}

TEST_F(ToolFixture, TheRollBackRunsEvenWhenTheCallerGaveUp) {
  // The request's context ends while the tool is being set; the undo still happens.
  auto [ctx, cancel] = withCancel(Context());
  magpie->before("SetTool codex group/vellor-gpt-first", [cancel = cancel] { cancel(); });
  magpie->failOn("SetTool codex group/vellor-gpt-first", core::canceled());
  ToolRequest request{ToolAction::prefer, "codex"};
  Outcome<ToolDone> out = service->Tool(ctx, request);
  EXPECT_TRUE(out.error.cancelled()) << out.error.message();
  EXPECT_FALSE(out.value.done);
  EXPECT_FALSE(hasReceipts());
  EXPECT_FALSE(magpie->chainOf("vellor-gpt-first"));
  EXPECT_EQ(magpie->modelOf("codex"), "gpt-5");
}

TEST_F(ToolFixture, UndoAfterTheUserChangedTheModelLeavesTheUsersModel) {
  ok("prefer", "codex");
  const std::string mine = std::string(kG3) + "/gpt-5-mini";
  magpie->setModel("codex", mine);
  EXPECT_EQ(preferRow("codex")["on"], false) << "a receipt that no longer holds shows as off";

  magpie->forgetCalls();
  ok("unprefer", "codex");
  EXPECT_EQ(magpie->modelOf("codex"), mine);
  EXPECT_TRUE(magpie->callsTo("SetTool").empty());
  EXPECT_FALSE(magpie->chainOf("vellor-gpt-first"));
  EXPECT_FALSE(hasReceipts());
}

TEST_F(ToolFixture, PuttingBackFollowsWhatTheToolUsedBefore) {
  struct Case {
    const char* name;
    const char* before;
    const char* own;  // the tool's default
    std::vector<std::string> sets;
  } cases[] = {
      {"a provider's model is set again by name",
       "vellor-u1-g3-k102/gpt-5-mini",
       "o3",
       {"SetTool codex vellor-u1-g3-k102/gpt-5-mini"}},
      {"nothing: the tool's own default", "", "", {"SetTool codex default"}},
      {"a model of its own is set again by name, in one step",
       "gpt-5",
       "o3",
       {"SetTool codex gpt-5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    magpie->removeTool("codex");
    magpie->addTool({"codex", "Codex", "gpt", c.before, c.own, std::string(kG3) + "/gpt-5"});
    ok("prefer", "codex");
    EXPECT_EQ(receipts()["codex"].before, c.before);
    magpie->forgetCalls();
    ok("unprefer", "codex");
    EXPECT_EQ(magpie->callsTo("SetTool"), c.sets);
    EXPECT_EQ(magpie->modelOf("codex"), c.before);
  }
}

TEST_F(ToolFixture, AModelOfItsOwnThatMagpieWillNotSetComesBackThroughTheDefault) {
  struct Case {
    const char* name;
    const char* own;  // the tool's default
    std::vector<std::string> sets;
  } cases[] = {
      {"the default is that model", "gpt-5", {"SetTool codex gpt-5", "SetTool codex default"}},
      {"the default is another one: the name on top",
       "o3",
       {"SetTool codex gpt-5", "SetTool codex default", "SetTool codex gpt-5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    magpie->removeTool("codex");
    magpie->addTool({"codex", "Codex", "gpt", "gpt-5", c.own, std::string(kG3) + "/gpt-5"});
    ok("prefer", "codex");
    magpie->forgetCalls();
    magpie->failOn("SetTool codex gpt-5", err("not a model Magpie serves"));
    ok("unprefer", "codex");
    EXPECT_EQ(magpie->callsTo("SetTool"), c.sets);
    EXPECT_EQ(magpie->modelOf("codex"), "gpt-5");
    EXPECT_FALSE(hasReceipts());
  }
  // A provider's model that cannot be set: the tool leaves the chain for its default,
  // and the receipt stays to say what it was.
  const std::string mini = std::string(kG3) + "/gpt-5-mini";
  magpie->setModel("codex", mini);
  ok("prefer", "codex");
  magpie->failOn("SetTool codex " + mini, err("gone"));
  EXPECT_EQ(message(tool("unprefer", "codex")), "没能把工具设回原来的模型（" + mini + "）：gone");
  EXPECT_EQ(magpie->modelOf("codex"), "o3");
  EXPECT_TRUE(receipts().contains("codex"));
}

TEST_F(ToolFixture, AToolThatCannotBeSetBackKeepsItsReceipt) {
  ok("prefer", "codex");
  magpie->failOn("SetTool codex gpt-5", err("codex is busy"));
  magpie->failOn("SetTool codex default", err("codex is busy"));
  auto v = tool("unprefer", "codex");
  EXPECT_EQ(message(v), "没能把工具设回原来的模型（gpt-5）：codex is busy");
  EXPECT_TRUE(receipts().contains("codex"));
  EXPECT_TRUE(magpie->chainOf("vellor-gpt-first"));
  EXPECT_EQ(magpie->modelOf("codex"), kCodexChain);
  ok("restore", "codex");
  EXPECT_EQ(magpie->modelOf("codex"), "gpt-5");
  EXPECT_FALSE(hasReceipts());

  // The tool's own default named in the message when nothing came before.
  magpie->setModel("codex", "");
  ok("prefer", "codex");
  magpie->failOn("SetTool codex default", err("no"));
  EXPECT_EQ(message(tool("restore", "codex")), "没能把工具设回原来的模型（工具自己的默认）：no");
}

TEST_F(ToolFixture, RestoreWithoutAReceiptIsMagpiesRestore) {
  magpie->setModel("codex", std::string(kG3) + "/gpt-5");
  ok("restore", "codex");
  EXPECT_EQ(changes(), std::vector<std::string>{"Restore codex"});
  EXPECT_EQ(magpie->modelOf("codex"), "gpt-5");
  EXPECT_FALSE(hasReceipts());

  magpie->failOn("Restore", err("没能还原：busy"));
  auto v = tool("restore", "codex");
  EXPECT_EQ(message(v), "没能还原：busy");
  EXPECT_EQ(v["data"]["done"], false);

  ok("restart", "claude-desktop");
  EXPECT_EQ(magpie->callsTo("RestartApp"), std::vector<std::string>{"RestartApp claude-desktop"});
}

TEST_F(ToolFixture, RefusedRequestsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(ScriptedEngine&)> setup;
    std::string body;
    const char* code;
    const char* message;
  } cases[] = {
      {"an unknown action",
       {},
       R"({"action":"nope","id":"codex"})",
       "invalid_request",
       "不支持的工具操作"},
      {"no action", {}, R"({"id":"codex"})", "invalid_request", "不支持的工具操作"},
      {"an empty id", {}, R"({"action":"restore","id":""})", "invalid_request", "不支持的工具操作"},
      {"an id no tool has",
       {},
       R"({"action":"prefer","id":"../../.ssh"})",
       "invalid_request",
       "这个工具没有订阅优先"},
      {"the site's model for an id no tool has",
       {},
       R"({"action":"use","id":"../../.ssh"})",
       "tool_missing",
       "Magpie 没有在这台电脑上找到这个工具"},
      {"an unknown member",
       {},
       R"({"action":"prefer","id":"codex","x":1})",
       "invalid_request",
       "请求参数格式错误或过大"},
      {"a tool without a subscription to put first",
       {},
       R"({"action":"prefer","id":"opencode"})",
       "invalid_request",
       "这个工具没有订阅优先"},
      {"Magpie too old for chains",
       [](ScriptedEngine& m) { m.setOutdated(engine::Outdated("0.1.1200", "0.1.1246")); },
       R"({"action":"prefer","id":"codex"})", "magpie_outdated",
       "Magpie 0.1.1200 太旧，要 0.1.1246 或更新的版本；升级 Magpie 后才能用订阅优先"},
      {"Magpie's version unknown",
       [](ScriptedEngine& m) { m.setOutdated(engine::Outdated("", "0.1.1246")); },
       R"({"action":"prefer","id":"codex"})", "magpie_outdated",
       "Magpie （读不到版本） 太旧，要 0.1.1246 或更新的版本；升级 Magpie 后才能用订阅优先"},
      {"the tool is not on this computer", [](ScriptedEngine& m) { m.removeTool("codex"); },
       R"({"action":"prefer","id":"codex"})", "tool_missing",
       "Magpie 没有在这台电脑上找到这个工具"},
      {"the same for the site's model", [](ScriptedEngine& m) { m.removeTool("claude"); },
       R"({"action":"use","id":"claude"})", "tool_missing", "Magpie 没有在这台电脑上找到这个工具"},
      {"no ChatGPT subscription",
       [](ScriptedEngine& m) {
         auto c = ToolFixture::catalog();
         c.subscriptions.erase("codex");
         m.setCatalog(c);
       },
       R"({"action":"prefer","id":"codex"})", "no_subscription",
       "Magpie 没有读到这台电脑上的ChatGPT订阅"},
      {"an empty Claude subscription",
       [](ScriptedEngine& m) {
         auto c = ToolFixture::catalog();
         c.subscriptions["claude"].clear();
         m.setCatalog(c);
       },
       R"({"action":"prefer","id":"claude"})", "no_subscription",
       "Magpie 没有读到这台电脑上的Claude订阅"},
      {"no group shares a model with the subscription",
       [](ScriptedEngine& m) {
         auto c = ToolFixture::catalog();
         c.subscriptions["codex"] = {"codex/gpt-5-codex"};
         m.setCatalog(c);
       },
       R"({"action":"prefer","id":"codex"})", "no_pairing",
       "还没有同厂商的Velloran专线导入 Magpie，或它和订阅没有同一个模型；先把 openai-pro "
       "这类专线导入 Magpie"},
      {"no anthropic group in Magpie",
       [](ScriptedEngine& m) {
         auto c = ToolFixture::catalog();
         std::erase_if(c.models, [](const std::string& id) { return id.starts_with(kG1); });
         m.setCatalog(c);
       },
       R"({"action":"prefer","id":"claude"})", "no_pairing",
       "还没有同厂商的Velloran专线导入 Magpie，或它和订阅没有同一个模型；先把 claude-max / "
       "claude-pro 这类专线导入 Magpie"},
      {"no site model for the tool's family", [](ScriptedEngine& m) { m.setOffer("codex", ""); },
       R"({"action":"use","id":"codex"})", "no_pairing",
       "还没有 OpenAI 的专线导入 Magpie，不能换成Velloran"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    magpie = std::make_shared<ScriptedEngine>();
    magpie->setCatalog(catalog());
    magpie->addTool({"claude", "Claude Code", "claude", "claude/claude-opus-4-1", "",
                     std::string(kG1) + "/claude-sonnet-4-5"});
    magpie->addTool({"codex", "Codex", "gpt", "gpt-5", "gpt-5", std::string(kG3) + "/gpt-5"});
    if (c.setup) c.setup(*magpie);
    ASSERT_FALSE(service->Close());
    startService();
    auto v = answer("POST", "/local/tool", c.body);
    EXPECT_EQ(code(v), c.code) << v.dump();
    EXPECT_EQ(message(v), c.message);
    EXPECT_TRUE(changes().empty()) << core::join(changes(), ", ");
    EXPECT_FALSE(hasReceipts());
  }
}

TEST_F(ToolFixture, AFamilyWithoutItsOwnWordSaysAnyGroup) {
  magpie->addTool({"opencode", "OpenCode", "", "", "", ""});
  EXPECT_EQ(message(tool("use", "opencode")), "还没有可用的专线导入 Magpie，不能换成Velloran");
}

TEST_F(ToolFixture, ADamagedReceiptFileIsNeverReplaced) {
  tmp.write(kPreferFile, "{\"codex\":{\"user_id\":");
  for (const char* action : {"prefer", "unprefer", "use", "restore"}) {
    SCOPED_TRACE(action);
    auto v = tool(action, "codex");
    EXPECT_EQ(code(v), "journal_unavailable") << v.dump();
    EXPECT_EQ(tmp.read(kPreferFile), "{\"codex\":{\"user_id\":");
  }
  EXPECT_TRUE(changes().empty()) << core::join(changes(), ", ");
  // The snapshot still draws, with rows worked out as if there were no receipts.
  EXPECT_EQ(preferRow("codex")["on"], false);
}

TEST_F(ToolFixture, UsingTheSiteRemembersTheFirstModelToo) {
  ok("use", "claude");
  PreferReceipt r = receipts()["claude"];
  EXPECT_EQ(r.mode, PreferMode::use);
  EXPECT_EQ(r.model, std::string(kG1) + "/claude-sonnet-4-5");
  EXPECT_EQ(r.before, "claude/claude-opus-4-1");
  EXPECT_TRUE(r.chain.empty());
  EXPECT_EQ(magpie->modelOf("claude"), std::string(kG1) + "/claude-sonnet-4-5");
  ok("restore", "claude");
  EXPECT_EQ(magpie->modelOf("claude"), "claude/claude-opus-4-1");
  EXPECT_FALSE(hasReceipts());

  // From subscription first: the first model stays, the chain goes after the switch.
  ok("prefer", "claude");
  magpie->forgetCalls();
  ok("use", "claude");
  r = receipts()["claude"];
  EXPECT_EQ(r.mode, PreferMode::use);
  EXPECT_EQ(r.before, "claude/claude-opus-4-1");
  EXPECT_EQ(changes(),
            (std::vector<std::string>{"SetTool claude " + std::string(kG1) + "/claude-sonnet-4-5",
                                      "RemoveChain vellor-claude-first"}));

  // Back to subscription first, then the switch to the site fails: the chain's receipt
  // comes back and the chain stays.
  ok("prefer", "claude");
  EXPECT_EQ(receipts()["claude"].before, "claude/claude-opus-4-1");
  magpie->failOn("SetTool claude vellor-u1-g1-k101/claude-sonnet-4-5", err("busy"));
  auto v = tool("use", "claude");
  EXPECT_EQ(message(v), "busy");
  r = receipts()["claude"];
  EXPECT_EQ(r.mode, PreferMode::chain);
  EXPECT_EQ(r.chain, "vellor-claude-first");
  EXPECT_EQ(magpie->modelOf("claude"), kClaudeChain);
  EXPECT_TRUE(magpie->chainOf("vellor-claude-first"));

  // Failing from nothing: no receipt is left.
  ok("unprefer", "claude");
  magpie->failOn("SetTool claude vellor-u1-g1-k101/claude-sonnet-4-5", err("busy"));
  EXPECT_EQ(message(tool("use", "claude")), "busy");
  EXPECT_FALSE(hasReceipts());
}

TEST_F(ToolFixture, TheSnapshotShowsWhatEachToolWouldUse) {
  // Off: the pairing each would get. Claude Code on its Opus subscription pairs Opus.
  json::Value claude = preferRow("claude");
  EXPECT_EQ(claude["on"], false) << claude.dump();
  EXPECT_EQ(claude["group_id"], 1);
  EXPECT_EQ(claude["group_name"], "Claude 官方直连");
  EXPECT_EQ(claude["model"], "claude-opus-4-1");
  EXPECT_EQ(preferRow("codex")["model"], "gpt-5");

  // On, and on with the chain deleted in Magpie.
  ok("prefer", "claude");
  EXPECT_EQ(preferRow("claude")["on"], true);
  magpie->dropChain("vellor-claude-first");
  claude = preferRow("claude");
  EXPECT_EQ(claude["on"], true);
  EXPECT_EQ(claude["missing"], true);
  // Restoring then takes the tool back and leaves nothing.
  ok("restore", "claude");
  EXPECT_FALSE(hasReceipts());
  EXPECT_EQ(magpie->modelOf("claude"), "claude/claude-opus-4-1");

  // No rows while Magpie is too old, none for a tool without a subscription.
  auto c = catalog();
  c.subscriptions.erase("codex");
  magpie->setCatalog(c);
  EXPECT_TRUE(preferRow("codex").is_null());
  EXPECT_FALSE(preferRow("claude").is_null());
  magpie->setOutdated(engine::Outdated("0.1.1", "0.1.1246"));
  EXPECT_FALSE(snapshot().contains("prefer"));
}

TEST_F(ToolFixture, AnImportMarksPreferredToolsAndMovesTheirChains) {
  ok("prefer", "claude");
  ASSERT_EQ(receipts()["claude"].group_id, 1);
  // Magpie wires the tools on import: Claude Code stays on its chain.
  engine::ToolResult kept;
  kept.id = "claude";
  kept.name = "Claude Code";
  kept.status = "added";
  kept.model = kClaudeChain;
  engine::ToolResult other;
  other.id = "codex";
  other.name = "Codex";
  other.status = "configured";
  other.model = std::string(kG3) + "/gpt-5";
  magpie->setApplyRows({kept, other});

  auto v = answer("POST", "/local/connect", R"({"group_id":1,"connect_all":true})");
  ASSERT_FALSE(v.contains("error")) << v.dump();
  const std::string provider = v["data"]["provider_id"].get<std::string>();
  ASSERT_NE(provider, kG1) << "a key of this computer, not the website's";
  const auto& rows = v["data"]["results"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["status"], "already");
  EXPECT_EQ(rows[0]["detail"], "订阅优先 · Velloran");
  EXPECT_EQ(rows[1]["status"], "configured");

  // The chain's second member follows the group's new provider; the receipt too.
  const std::vector<std::string> members = {"claude/claude-opus-4-1",
                                            provider + "/claude-opus-4-1"};
  EXPECT_EQ(magpie->chainOf("vellor-claude-first")->members, members);
  EXPECT_EQ(receipts()["claude"].members, members);

  // Another import of the same provider saves nothing again.
  magpie->forgetCalls();
  v = answer("POST", "/local/connect", R"({"group_id":1})");
  ASSERT_FALSE(v.contains("error")) << v.dump();
  EXPECT_TRUE(magpie->callsTo("SaveChain").empty());
  // An import of another group leaves the chain alone.
  v = answer("POST", "/local/connect", R"({"group_id":2})");
  ASSERT_FALSE(v.contains("error")) << v.dump();
  EXPECT_TRUE(magpie->callsTo("SaveChain").empty());

  // A chain that cannot be saved keeps the old members in both places.
  auto keys = client->Keys(Context()).value();
  int64_t made = 0;
  for (const auto& k : keys) {
    if (k.name == keyName(KeyUse::tools, service->device(), 1)) made = k.id;
  }
  ASSERT_GT(made, 0);
  ASSERT_EQ(
      site.Control("POST", core::format("/__control/keys/%d", made), R"({"delete":true})").status,
      200);
  magpie->failOn("SaveChain", err("group set failed"));
  v = answer("POST", "/local/connect", R"({"group_id":1,"recreate":true})");
  ASSERT_FALSE(v.contains("error")) << v.dump();
  EXPECT_EQ(magpie->chainOf("vellor-claude-first")->members, members);
  EXPECT_EQ(receipts()["claude"].members, members);
}

TEST_F(ToolFixture, ConcurrencyTheToolsWaitForTheGroupsTheSiteIsStillReading) {
  // Magpie answers at once, the site's group list comes late: the rows wait for it.
  int64_t slow = site.AddFault({.route = "/api/v1/groups/available",
                                .kind = standins::site::FaultKind::delay,
                                .delay_ms = 400});
  json::Value row = preferRow("codex");
  EXPECT_EQ(row["group_name"], "GPT 官方") << row.dump();
  site.RemoveFault(slow);

  // The group list fails: the rows come from the groups seen last, and are asked for
  // again next time rather than kept.
  site.AddFault({.route = "/api/v1/groups/available", .status = 502, .count = 1});
  auto failed = answer("GET", "/local/state?rescan=1");
  EXPECT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_EQ(failed["data"]["prefer"][0]["group_name"], "Claude 官方直连") << failed.dump();
  magpie->forgetCalls();
  auto again = answer("GET", "/local/state");
  EXPECT_FALSE(again.contains("error")) << again.dump();
  EXPECT_FALSE(magpie->callsTo("Tools").empty()) << "rows made without the groups are not kept";

  // Signed out while this computer's side is being read: the snapshot still ends.
  magpie->before("Tools", [this] { static_cast<void>(client->Logout(Context())); });
  auto [ctx, cancel] = withTimeout(Context(), std::chrono::seconds(60));
  auto out = service->Snapshot(ctx);
  cancel();
  ASSERT_TRUE(out.has_value()) << out.error().message();
}

TEST(ToolWithoutChains, AnEngineThatCannotDoItSaysSo) {
  vel::testing::TempDir dir;
  auto service = Service::New(testing::offlineOptions(dir.path())).value();
  struct Case {
    ToolAction action;
    const char* message;
  } cases[] = {
      {ToolAction::prefer, "当前环境不能设置订阅优先"},
      {ToolAction::unprefer, "当前环境不能设置订阅优先"},
      {ToolAction::use, "当前环境不能改工具的模型"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto out = service->Tool(Context(), ToolRequest{c.action, "codex"});
    auto* f = out.error.as<Fault>();
    ASSERT_NE(f, nullptr) << out.error.message();
    EXPECT_EQ(f->code(), FaultCode::unavailable);
    EXPECT_EQ(f->message(), c.message);
  }
  EXPECT_FALSE(service->Close());
}

}  // namespace
}  // namespace vel::app
