// Drawing through Magpie Image on the service's side, over the stand-in site and a
// scripted engine: the image models of a group and the one picked, the receipt kept
// across draws and given back when a draw fails, undo, the refusals, the snapshot's
// view and the test picture.

#include "app/draw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "core/crypto.h"
#include "core/text.h"
#include "drawing_engine.h"
#include "site_bridge.h"
#include "standins/site/state.h"

namespace vel::app {
namespace {

using Strings = std::vector<std::string>;

// ---- the value functions ----

platform::PlazaModel plazaModel(std::string name, std::string mode,
                                std::vector<platform::PlazaTier> tiers = {}, double each = 0) {
  // The helper fills only what the callers under test look at: the name and, when a mode is given,
  // a price. Everything else in the model keeps its default.
  platform::PlazaModel m;
  m.name = std::move(name);
  // An empty mode leaves pricing unset altogether, which is a different case from a price without
  // a per-picture amount. The entry for gpt-image-1 in the next test is built this way, so only
  // its name can qualify it.
  if (!mode.empty()) {
    platform::PlazaPrice p;
    p.billing_mode = std::move(mode);
    // Zero means no per-picture price. plazaModel("gpt-5", "token") thus has pricing but no
    // per_request_price, the case in which picturePrice has nothing to answer.
    if (each > 0) p.per_request_price = each;
    p.intervals = std::move(tiers);
    m.pricing = p;
  }
  return m;
}

// A tier with a label and a price for one picture; nothing else of the tier is set.
platform::PlazaTier callTier(std::string label, double price) {
  platform::PlazaTier t;
  t.tier_label = std::move(label);
  t.per_request_price = price;
  return t;
}

// Each listed name covers one route. flux-pro qualifies by its "image" billing alone, gpt-image-1
// by name although its plaza entry has no price, and dall-e-3 by name without being in the plaza.
// The second gpt-image-1 must not appear twice, and the result keeps the order of the listed
// models.
TEST(DrawValues, ImageModelsOfAGroup) {
  catalog::PriceFacts facts;
  platform::PlazaGroup g;
  g.id = 3;
  g.rate_multiplier = 1;
  g.models = {plazaModel("flux-pro", "image", {}, 0.05), plazaModel("gpt-5", "token"),
              plazaModel("gpt-image-1", ""), plazaModel("grok-imagine-video", "video")};
  facts.plaza[3] = g;
  std::vector<platform::Model> listed = {{"gpt-5", ""},
                                         {"flux-pro", ""},
                                         {"gpt-image-1", ""},
                                         {"Grok-Imagine-Image-Quality", ""},
                                         {"grok-imagine-video", ""},
                                         {"dall-e-3", ""},
                                         {"gpt-image-1", ""}};
  // Billed per image, or named like an image model; the retired one and videos left out.
  EXPECT_EQ(imageModels(facts, 3, listed), (Strings{"flux-pro", "gpt-image-1", "dall-e-3"}));
  // Another group's plaza says nothing about this one: by name alone.
  EXPECT_EQ(imageModels(facts, 4, listed), (Strings{"gpt-image-1", "dall-e-3"}));
  // The same retired name in lower case gives the same answer as the mixed-case one above, so its
  // spelling does not let it back in.
  EXPECT_TRUE(imageModels(facts, 3, {{"grok-imagine-image-quality", ""}}).empty());
}

// The choice has three steps, tried in turn: the model drawn with before if the group still has
// it, then the order of preference, then the group's first model.
TEST(DrawValues, DefaultImageTable) {
  platform::Group grok, openai;
  grok.platform = "grok";
  openai.platform = "openai";
  struct Case {
    const char* name;
    // A reference, so both groups are declared ahead of the table and outlive it.
    const platform::Group& group;
    Strings images;
    std::string previous;
    std::string want;
  } cases[] = {
      {"grok's own first on a grok group",
       grok,
       {"gpt-image-1", "grok-imagine-image"},
       "",
       "grok-imagine-image"},
      {"the list's order elsewhere",
       openai,
       {"grok-imagine-image", "gpt-image-1"},
       "",
       "gpt-image-1"},
      {"the newest GPT image first",
       openai,
       {"gpt-image-1", "gpt-image-2", "gpt-image-1.5"},
       "",
       "gpt-image-2"},
      {"the one drawn with last",
       openai,
       {"gpt-image-1", "gpt-image-2"},
       "gpt-image-1",
       "gpt-image-1"},
      {"a last one the group no longer has", openai, {"gpt-image-2"}, "gpt-image-1", "gpt-image-2"},
      {"none in the list: the group's first", openai, {"flux-pro", "sdxl"}, "", "flux-pro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the second row the group lists grok-imagine-image first and gpt-image-1 still wins, so
    // the group's own order counts only when none of its models is on the preference list.
    EXPECT_EQ(defaultImage(c.group, c.images, c.previous), c.want);
  }
}

TEST(DrawValues, NoteLines) {
  // The whole note is compared, not fragments, so a change of wording in drawNote has to be made
  // here as well. Only the line between head and tail depends on the last argument.
  const std::string head =
      "## 生图\n- 用户要画图或改图时，调用 MCP 服务 magpie-image 的 generate_image，图存进项目的 "
      "generated-images/。它现在用Velloran专线「GPT 官方」的 gpt-image-1；generate_image "
      "没有选模型的参数，换模型请用户在Velloran里换。\n";
  const std::string tail = "\n- 一次只用一个生图工具，不要两个都画。";
  // True means that Codex can reach gpt-image-2 by itself, and the note sends it to its own tool
  // for that model. False makes the note forbid that tool.
  EXPECT_EQ(drawNote("GPT 官方", "gpt-image-1", true),
            head + "- 用户点名要 gpt-image-2 时，在 Codex 里改用 Codex 自带的生图工具。" + tail);
  EXPECT_EQ(
      drawNote("GPT 官方", "gpt-image-1", false),
      head + "- 不要用 Codex 自带的生图工具：这台电脑没有接入 gpt-image-2 专线，它会失败。" + tail);
}

// The candidates are the tiers at 0.167 and 0.011 and the flat price of 0.042. The lowest is
// 0.011, the multiplier of 1 leaves it alone, and a top_up of 2 halves it to 0.0055.
TEST(DrawValues, PictureThePriceOfTheCheapestTier) {
  catalog::PriceFacts facts;
  facts.top_up = 2;
  platform::PlazaGroup g;
  g.id = 3;
  g.rate_multiplier = 1;
  g.models = {
      plazaModel("gpt-image-1", "image", {callTier("high", 0.167), callTier("low", 0.011)}, 0.042),
      plazaModel("gpt-5", "token")};
  facts.plaza[3] = g;
  auto price = picturePrice(facts, 3, "gpt-image-1");
  ASSERT_TRUE(price);
  EXPECT_DOUBLE_EQ(*price, 0.011 / 2);
  EXPECT_FALSE(picturePrice(facts, 3, "GPT-Image-1")) << "the name as the plaza has it";
  // Group 4 has no plaza entry, so there is no price to borrow from group 3.
  EXPECT_FALSE(picturePrice(facts, 4, "gpt-image-1"));
  EXPECT_FALSE(picturePrice(facts, 3, "gpt-5")) << "no per-picture price";
  // The price is divided by top_up, so zero must give no price and not an infinite one.
  facts.top_up = 0;
  EXPECT_FALSE(picturePrice(facts, 3, "gpt-image-1"));
}

// ---- the service ----

// Groups beside the shipped ones: one that may draw but speaks only Anthropic's
// protocol, one whose only image model is retired, one with the newest GPT image.
const char kExtraGroups[] = R"([
  {"id": 20, "name": "Claude 画图", "platform": "anthropic", "rate_multiplier": 1,
   "allow_image_generation": true,
   "models": [{"name": "claude-sonnet-4-5", "pricing": {"billing_mode": "token", "input_price": 3e-06, "output_price": 1.5e-05}},
              {"name": "gpt-image-1", "pricing": {"billing_mode": "image", "per_request_price": 0.04}}]},
  {"id": 21, "name": "Grok 高清", "platform": "grok", "rate_multiplier": 1,
   "allow_image_generation": true,
   "models": [{"name": "grok-imagine-image-quality", "pricing": {"billing_mode": "image", "per_request_price": 0.05}}]},
  {"id": 22, "name": "GPT 新图", "platform": "openai", "rate_multiplier": 1,
   "allow_image_generation": true,
   "models": [{"name": "gpt-5", "pricing": {"billing_mode": "token", "input_price": 1.25e-06, "output_price": 1e-05}},
              {"name": "gpt-image-2", "pricing": {"billing_mode": "image", "per_request_price": 0.06}},
              {"name": "gpt-image-1", "pricing": {"billing_mode": "image", "per_request_price": 0.04}}]}
])";

engine::ToolResult row(std::string id, std::string status, std::string app = "") {
  engine::ToolResult r;
  // The parameter is moved from here, so the name on the next line has to be copied from r.id and
  // not from id.
  r.id = std::move(id);
  r.name = r.id;
  r.status = std::move(status);
  r.app = std::move(app);
  return r;
}

struct DrawFixture : testing::SiteBridgeTest {
  // The service and the test hold the same engine, so a failure or state set by a test is what the
  // next request meets.
  std::shared_ptr<testing::DrawingEngine> engine = std::make_shared<testing::DrawingEngine>();
  // What Magpie Image has before the program touches it: its own model, the tool off, no agents
  // and opencode as a reader. A successful undo has to lead back to this model.
  const engine::Drawing mine{"mine/flux", false, {}, {"opencode"}, true};

  std::string scenario() const override {
    auto v = json::parse(standins::site::defaultScenario()).value();
    json::Value extra = json::parse(kExtraGroups).value();
    // Appended to the shipped groups, so ids such as 1, 3 and 6 stay usable beside 20, 21 and 22.
    for (auto& g : extra) v["groups"].push_back(g);
    return v.dump();
  }
  void configure(Options& o) override { o.engine = engine; }
  void SetUp() override {
    // The base goes first, since the client used on the next line belongs to it.
    testing::SiteBridgeTest::SetUp();
    ASSERT_TRUE(client->Login(Context(), "demo@velloran.test", "velloran-demo", false));
    engine->setDrawing(mine);
    // One configured, one failed and one noted row: together they make a draw "partial", and only
    // two of the three are kept in the receipt.
    engine->setDrawRows({row("claude", "configured", "running"), row("codex", "failed"),
                         row("magpie-note", "noted")});
  }

  json::Value answer(const std::string& target, const std::string& body) {
    auto v = json::parse(call("POST", target, body).body);
    EXPECT_TRUE(v);
    // A body that is not JSON is recorded as a failure and becomes a null value, so the test goes
    // on without reading an empty result.
    return v ? *v : json::Value();
  }
  json::Value draw(int group, const std::string& extra = "") {
    // The extra text goes in just before the closing brace, so it must bring its own comma, as in
    // ,"model":"gpt-image-1".
    return answer("/local/draw",
                  core::format("{\"action\":\"connect\",\"group_id\":%d%s}", group, extra));
  }
  json::Value undo(int group) {
    return answer("/local/draw", core::format("{\"action\":\"undo\",\"group_id\":%d}", group));
  }
  json::Value magpieImage() {
    auto v = json::parse(serve("/local/state").body).value();
    // Null comes back when the snapshot has no magpie_image member.
    return v["data"].value("magpie_image", json::Value());
  }
  bool hasReceipt() const { return std::filesystem::exists(tmp.file(kDrawFile)); }
  DrawReceipt receipt() const {
    DrawReceipt r;
    auto v = json::parse(tmp.read(kDrawFile));
    // decode answers with an error, so a true value means it failed. ADD_FAILURE is used because
    // the fatal assertions of GoogleTest work only in functions that return void. The caller then
    // gets an empty receipt.
    if (!v || json::decode(*v, r)) ADD_FAILURE() << "magpie-image.json unreadable";
    return r;
  }
};

// Draws with group 3, then group 6, then undoes. The state saved before the first draw must
// survive the second, or undo would lead back to group 3's model and not to the user's own.
TEST_F(DrawFixture, TheFirstBeforeStaysAcrossGroupsAndUndoGoesBackThere) {
  auto first = draw(3);
  ASSERT_FALSE(first.contains("error")) << first.dump();
  const auto& d = first["data"];
  const std::string ref3 = d["model"].get<std::string>();
  // The reference names user 1 and group 3 and ends with the model. The number after k is left
  // open, so only the two ends are compared.
  EXPECT_TRUE(ref3.starts_with("vellor-u1-g3-k") && ref3.ends_with("/gpt-image-1")) << ref3;
  EXPECT_EQ(d["models"], json::parse(R"(["gpt-image-1"])").value());
  EXPECT_EQ(d["stage"], "partial") << "Codex failed";
  EXPECT_EQ(d["key_created"], true);
  EXPECT_EQ(d["imported"], true);
  // The caller sees all the rows, the failed one too, while the receipt below keeps two.
  EXPECT_EQ(d["results"].size(), 3u);
  // The group went in as the coding tools' import does, without wiring them.
  EXPECT_EQ(engine->callsTo("Apply").size(), 1u);
  EXPECT_FALSE(engine->callsTo("Apply")[0].ends_with(" all"));

  DrawReceipt r = receipt();
  EXPECT_EQ(r.user_id, 1);
  EXPECT_EQ(r.group_id, 3);
  // The receipt stores the full reference. Comparing it with the engine's current model is how a
  // later request can tell whether the drawing is still this program's.
  EXPECT_EQ(r.model, ref3);
  EXPECT_EQ(r.before.model, "mine/flux");
  EXPECT_EQ(r.before.readers, Strings{"opencode"});
  ASSERT_EQ(r.tools.size(), 2u) << "only rows that reached a tool";
  EXPECT_EQ(r.tools[0].id, "claude");
  EXPECT_EQ(r.tools[0].app, "") << "whether its app runs is not worth keeping";
  EXPECT_EQ(r.tools[1].id, "magpie-note");

  auto mi = magpieImage();
  EXPECT_EQ(mi["model"], ref3);
  EXPECT_EQ(mi["group_id"], 3);
  EXPECT_DOUBLE_EQ(mi["price"].get<double>(), 0.011) << "the cheapest of its tiers";
  // The order of preference that defaultImage follows, handed out with the snapshot. It is the
  // same list whatever the group has, so it also names models group 3 lacks.
  EXPECT_EQ(
      mi["first"],
      json::parse(R"(["gpt-image-2","gpt-image-1.5","gpt-image-1","grok-imagine-image"])").value());
  EXPECT_EQ(mi["tools"].size(), 2u);
  // The member is there only while the engine reports a version that is too old.
  EXPECT_FALSE(mi.contains("outdated"));

  // Another group: the receipt still goes back to the state before the first one.
  auto second = draw(6);
  ASSERT_FALSE(second.contains("error")) << second.dump();
  const std::string ref6 = second["data"]["model"].get<std::string>();
  EXPECT_TRUE(ref6.ends_with("/grok-imagine-image")) << ref6;
  // When the second draw starts, the engine's model equals the one in the receipt, so the saved
  // state is carried over. Had it been read afresh, it would be the group 3 reference.
  EXPECT_EQ(receipt().before.model, "mine/flux");
  // The price follows the group now drawing, from 0.011 to 0.03.
  EXPECT_DOUBLE_EQ(magpieImage()["price"].get<double>(), 0.03);

  // Undo for a group that does not draw changes nothing.
  const std::string kept = tmp.read(kDrawFile);
  auto wrong = undo(3);
  EXPECT_EQ(wrong["error"]["code"], "not_drawing") << wrong.dump();
  EXPECT_EQ(wrong["error"]["message"], "Magpie Image 现在不是用Velloran的这个分组生图");
  EXPECT_EQ(tmp.read(kDrawFile), kept);
  // The refusal comes before the engine is asked to change anything, and the receipt compared
  // above is untouched byte for byte.
  EXPECT_TRUE(engine->callsTo("Undraw").empty());

  auto undone = undo(6);
  ASSERT_FALSE(undone.contains("error")) << undone.dump();
  EXPECT_EQ(undone["data"]["stage"], "undone");
  // Undraw is given both the model this program set and the state to return to. The scripted
  // engine needs the first to keep a model chosen since.
  EXPECT_EQ(engine->callsTo("Undraw"), Strings{"Undraw " + ref6 + " back to mine/flux"});
  EXPECT_EQ(engine->drawing().model, "mine/flux");
  // The receipt goes once the undo has succeeded, which is why the second undo at the end finds
  // nothing to take back.
  EXPECT_FALSE(hasReceipt());
  auto after = magpieImage();
  EXPECT_EQ(after["model"], "mine/flux");
  EXPECT_FALSE(after.contains("group_id")) << "a model this program did not set has no group";
  EXPECT_EQ(undo(6)["error"]["code"], "not_drawing");
}

TEST_F(DrawFixture, AModelChangedElsewhereBecomesWhatUndoGoesBackTo) {
  // Group 22 would pick gpt-image-2 by preference, so asking for gpt-image-1 makes the remembered
  // choice visible in the second draw.
  ASSERT_FALSE(draw(22, R"(,"model":"gpt-image-1")").contains("error"));
  // Stands for a change made in Magpie itself: the engine's model no longer matches the receipt.
  engine->setDrawing({"mine/sdxl", true, {"claude"}, {}, true});
  // No model asked for: the one this group drew with last, not its best.
  auto again = draw(22);
  ASSERT_FALSE(again.contains("error")) << again.dump();
  EXPECT_TRUE(again["data"]["model"].get<std::string>().ends_with("/gpt-image-1"));
  EXPECT_EQ(again["data"]["models"], json::parse(R"(["gpt-image-2","gpt-image-1"])").value());
  // Because of that mismatch the saved state is replaced by the one just found. Keeping mine/flux
  // would make undo throw away the user's newer choice.
  EXPECT_EQ(receipt().before.model, "mine/sdxl");
  EXPECT_EQ(receipt().before.tools, Strings{"claude"});
}

TEST_F(DrawFixture, AFailedDrawLeavesTheReceiptAsItWas) {
  // No receipt before: none after.
  engine->failOn("Draw", err("Magpie 说不行"));
  auto failed = draw(3);
  EXPECT_EQ(failed["error"]["code"], "operation_failed") << failed.dump();
  EXPECT_EQ(failed["error"]["message"], "Magpie 说不行");
  // An error can come with data. The stage tells how far the draw got, and here the import was
  // already done.
  EXPECT_EQ(failed["data"]["stage"], "drawing");
  EXPECT_EQ(failed["data"]["imported"], true) << "the import stays";
  EXPECT_FALSE(hasReceipt());

  // A receipt before: the same bytes after, whether Draw or the read before it fails.
  ASSERT_FALSE(draw(3).contains("error"));
  const std::string kept = tmp.read(kDrawFile);
  // The two failures hit different moments, the change itself and the reading of the state before
  // it. Neither may leave a receipt that speaks of group 6.
  for (const char* failing : {"Draw", "Drawing"}) {
    SCOPED_TRACE(failing);
    engine->failOn(failing, err("不行"));
    // A different group from the one in the receipt, so a new receipt left behind would show in
    // the comparison of bytes.
    EXPECT_TRUE(draw(6).contains("error"));
    EXPECT_EQ(tmp.read(kDrawFile), kept);
  }
  // An undo that fails keeps the receipt, to try again.
  engine->failOn("Undraw", err("还原不了"));
  EXPECT_EQ(undo(3)["error"]["message"], "还原不了");
  EXPECT_EQ(tmp.read(kDrawFile), kept);
  // The retry needs the receipt the failed undo left in place; only this one removes it.
  ASSERT_FALSE(undo(3).contains("error"));
  EXPECT_FALSE(hasReceipt());
}

// Both an image model and a text model are switched off, so the test can tell lifting one entry
// from dropping the whole choice.
TEST_F(DrawFixture, AnImageModelSwitchedOffIsSwitchedOnToDraw) {
  auto saved = answer("/local/models", R"({"group_id":3,"off":["gpt-image-1","gpt-5-mini"]})");
  ASSERT_FALSE(saved.contains("error")) << saved.dump();
  ASSERT_FALSE(draw(3).contains("error"));
  ModelChoice choice;
  auto v = json::parse(tmp.read(choiceName(1, 3))).value();
  // A false value means the choice was read without error.
  ASSERT_FALSE(json::decode(v, choice));
  EXPECT_EQ(choice.off, Strings{"gpt-5-mini"});
  auto catalog = engine->Catalog(Context()).value();
  auto has = [&](const std::string& name) {
    // Catalog names carry a provider in front, so only the end is compared. The slash keeps a
    // longer name that merely ends in the same letters from matching.
    return std::any_of(catalog.models.begin(), catalog.models.end(),
                       [&](const std::string& m) { return m.ends_with("/" + name); });
  };
  EXPECT_TRUE(has("gpt-image-1"));
  EXPECT_FALSE(has("gpt-5-mini")) << "the rest of the choice holds";
}

TEST_F(DrawFixture, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string body;
    // Null for rows that are refused by the request or the group alone, with an engine that is
    // ready.
    std::function<void(testing::DrawingEngine&)> setup;
    std::string code;
    std::string message;
  } cases[] = {
      {"a group that may not draw", R"({"action":"connect","group_id":1})", nullptr,
       "not_image_channel", "这个分组没有生图权限"},
      {"a protocol Magpie Image cannot draw with", R"({"action":"connect","group_id":20})", nullptr,
       "not_drawable", "Magpie Image 还不能用这个分组的协议生图"},
      {"only a retired image model", R"({"action":"connect","group_id":21})", nullptr,
       "no_image_model", "这个分组没有列出生图模型"},
      {"a model the group does not have", R"({"action":"connect","group_id":3,"model":"dall-e-3"})",
       nullptr, "unknown_image_model", "这个分组没有这个生图模型"},
      {"a group this account cannot use", R"({"action":"connect","group_id":999})", nullptr,
       "group_unavailable", "该分组不在当前账户可用列表中"},
      {"a negative group id", R"({"action":"connect","group_id":-3})", nullptr, "invalid_request",
       "分组或密钥编号无效"},
      {"an unknown action", R"({"action":"redraw","group_id":3})", nullptr, "invalid_request",
       "不支持的生图操作"},
      {"no action", R"({"group_id":3})", nullptr, "invalid_request", "不支持的生图操作"},
      {"an unknown member", R"({"action":"connect","group_id":3,"size":"1024"})", nullptr,
       "invalid_request", "请求参数格式错误或过大"},
      {"Magpie too old", R"({"action":"connect","group_id":3})",
       [](testing::DrawingEngine& e) {
         // The engine's DrawReady answers with this error, and the message shown to the user is
         // built from the two versions.
         e.setDrawOutdated(engine::Outdated("0.1.1100", "0.1.1184"));
       },
       "magpie_outdated",
       "Magpie 0.1.1100 太旧，要 0.1.1184 或更新的版本；点“一键升级 Magpie”换成最新版后再接入"},
      {"Magpie's version unreadable", R"({"action":"connect","group_id":3})",
       [](testing::DrawingEngine& e) { e.setDrawOutdated(engine::Outdated("", "0.1.1184")); },
       "magpie_outdated",
       "Magpie （读不到版本） 太旧，要 0.1.1184 或更新的版本；点“一键升级 "
       "Magpie”换成最新版后再接入"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one engine, so the version set by an earlier row has to be cleared, or each later
    // row would be refused for it.
    engine->setDrawOutdated(std::nullopt);
    if (c.setup) c.setup(*engine);
    // Forgetting earlier calls makes the check for Draw speak of this row alone.
    engine->forgetCalls();
    auto v = answer("/local/draw", c.body);
    EXPECT_EQ(v["error"]["code"], c.code) << v.dump();
    EXPECT_EQ(v["error"]["message"], c.message);
    EXPECT_FALSE(hasReceipt());
    EXPECT_TRUE(engine->callsTo("Draw").empty());
    EXPECT_EQ(engine->drawing().model, "mine/flux");
  }
  // Refused before any key was looked for: none was made for the groups that cannot draw.
  auto keys = json::parse(serve("/local/state").body).value()["data"]["keys"];
  // Key names end with their group's number. Only groups 1 and 20 are checked here.
  for (const auto& k : keys) {
    std::string name = k["name"].get<std::string>();
    EXPECT_FALSE(name.ends_with("-g1") || name.ends_with("-g20")) << name;
  }
}

// The note is written by Draw alone, so each change below is followed by another draw of group 3
// before lastNote is read.
TEST_F(DrawFixture, TheNoteSaysWhetherCodexCanDrawByItself) {
  const std::string codexDraws = "在 Codex 里改用 Codex 自带的生图工具";
  ASSERT_FALSE(draw(3).contains("error"));
  EXPECT_NE(engine->lastNote().find("不要用 Codex 自带的生图工具"), std::string::npos);
  EXPECT_NE(engine->lastNote().find("「GPT 官方」的 gpt-image-1"), std::string::npos)
      << engine->lastNote();
  // A group with gpt-image-2 in Magpie: Codex draws with it itself.
  ASSERT_FALSE(answer("/local/connect", R"({"group_id":22})").contains("error"));
  // Group 3 still draws with gpt-image-1. What changes the note is that another connected group
  // now offers gpt-image-2.
  ASSERT_FALSE(draw(3).contains("error"));
  EXPECT_NE(engine->lastNote().find(codexDraws), std::string::npos) << engine->lastNote();
  // Switched off in that group's choice, it no longer counts.
  ASSERT_FALSE(
      answer("/local/models", R"({"group_id":22,"off":["gpt-image-2"]})").contains("error"));
  ASSERT_FALSE(draw(3).contains("error"));
  EXPECT_EQ(engine->lastNote().find(codexDraws), std::string::npos) << engine->lastNote();
}

TEST_F(DrawFixture, TheSnapshotShowsWhatMagpieImageDrawsWith) {
  // Set by nobody here: the model without a group; too old: the versions.
  engine->setDrawOutdated(engine::Outdated("0.1.1100", "0.1.1184"));
  auto mi = magpieImage();
  EXPECT_EQ(mi["model"], "mine/flux");
  EXPECT_FALSE(mi.contains("group_id"));
  // Without a group there is nothing to look a price up in.
  EXPECT_FALSE(mi.contains("price"));
  EXPECT_EQ(mi["outdated"], json::parse(R"({"have":"0.1.1100","need":"0.1.1184"})").value());
  engine->setDrawOutdated(std::nullopt);

  // A receipt of this program whose model was changed elsewhere shows no group.
  ASSERT_FALSE(draw(3).contains("error"));
  // The receipt still names the group 3 reference, but the engine says mine/sdxl, and the engine's
  // word decides.
  engine->setDrawing({"mine/sdxl", true, {}, {}, true});
  EXPECT_FALSE(magpieImage().contains("group_id"));

  // A receipt nobody can read is never replaced, and shows no group.
  tmp.write(kDrawFile, "{\"user_id\":");
  auto v = draw(3);
  EXPECT_EQ(v["error"]["code"], "journal_unavailable") << v.dump();
  EXPECT_EQ(tmp.read(kDrawFile), "{\"user_id\":");
  EXPECT_EQ(undo(3)["error"]["code"], "journal_unavailable");
  // The snapshot still answers, with the model as the engine reports it.
  EXPECT_EQ(magpieImage()["model"], "mine/sdxl");
}

TEST_F(DrawFixture, TestPicture) {
  // The length is given because the literal contains zero bytes, at which the string would
  // otherwise end: 8 bytes of signature, 4 of length and 4 letters make 16.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  engine->setPicture(engine::Picture{"vellor-u1-g3-k1/gpt-image-1", "image/png", png});
  auto ok = answer("/local/sketch", "{}");
  ASSERT_FALSE(ok.contains("error")) << ok.dump();
  EXPECT_EQ(ok["data"]["model"], "vellor-u1-g3-k1/gpt-image-1");
  // The picture travels inside the JSON as a data URL made of its media type and the base64 of its
  // bytes.
  EXPECT_EQ(ok["data"]["image"], "data:image/png;base64," + core::base64Encode(png));
  EXPECT_EQ(engine->callsTo("Sketch"), Strings{std::string("Sketch ") + kSketchPrompt});
  // A picture may take minutes: its call has a deadline of its own, past the usual two.
  ASSERT_TRUE(engine->sketchLeft());
  // The engine noted how much time the call had left when it arrived. More than 240 seconds cannot
  // come from a two-minute deadline.
  EXPECT_GT(*engine->sketchLeft(), std::chrono::seconds(240));

  engine->setPicture(fail(err("没有画出来：no image model is set")));
  auto failed = answer("/local/sketch", "{}");
  EXPECT_EQ(failed["error"]["code"], "sketch_failed") << failed.dump();
  EXPECT_EQ(failed["error"]["message"], "没有画出来：no image model is set");
  EXPECT_FALSE(failed.contains("data"));

  // No body, an unknown member and a second object after the first: each is refused, so the
  // request has to be a single empty object.
  for (const char* body : {"", "{\"prompt\":\"x\"}", "{}{}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(answer("/local/sketch", body)["error"]["code"], "invalid_request");
  }
}

// A test picture takes long and is drawn outside the gate: the snapshot, which takes
// the gate, is not kept waiting by it.
TEST_F(DrawFixture, DrawConcurrencyASlowTestPictureKeepsNobodyWaiting) {
  engine->setPicture(engine::Picture{"p/m", "image/png", std::string("\x89PNG\r\n\x1a\n", 8)});
  // One promise tells the test that the picture has begun, the other lets it finish.
  std::promise<void> drawing, done;
  std::shared_future<void> release = done.get_future().share();
  std::atomic<bool> first{true};
  engine->before("Sketch", [&] {
    // Only the first call blocks. A second one would set the same promise again, which throws.
    if (!first.exchange(false)) return;
    drawing.set_value();
    // The scripted engine takes its own lock after this hook, so waiting here does not block the
    // snapshot's question for the image model.
    release.wait();
  });
  // The bridge's own request, away from the fixture's record of answers.
  auto request = [this](const std::string& method, const std::string& path, std::string body) {
    HttpRequest r;
    r.method = method;
    r.path = path;
    r.headers.add("Host", "127.0.0.1:1");
    r.headers.add("X-Vellor-Session", secret);
    r.body = std::move(body);
    return handler->serve(r);
  };
  // The thread uses locals by reference, so it has to be joined before the test returns.
  std::thread sketch([&] { EXPECT_EQ(request("POST", "/local/sketch", "{}").status, 200); });
  // Without this wait the snapshot could be answered before the picture had started, and the test
  // would prove nothing.
  drawing.get_future().wait();
  HttpResponse snap = request("GET", "/local/state", "");
  // Not a fatal assertion: returning here would skip the release and the join, and destroying a
  // thread that is still joinable ends the program.
  EXPECT_EQ(snap.status, 200) << snap.body;
  // Released only after the snapshot has answered. If the snapshot waited for the picture, the
  // test would hang at the request above.
  done.set_value();
  sketch.join();
}

// The base fixture as it is, with an engine that offers no Magpie Image.
struct NoDrawer : testing::SiteBridgeTest {};

TEST_F(NoDrawer, DrawingAndTheTestPictureAreUnavailable) {
  // Signed in first, so a missing login cannot be the reason for the refusals.
  ASSERT_TRUE(client->Login(Context(), "demo@velloran.test", "velloran-demo", false));
  auto d = json::parse(call("POST", "/local/draw", R"({"action":"connect","group_id":3})").body);
  EXPECT_EQ((*d)["error"]["code"], "unavailable");
  EXPECT_EQ((*d)["error"]["message"], "当前环境不能设置 Magpie Image");
  auto s = json::parse(call("POST", "/local/sketch", "{}").body);
  EXPECT_EQ((*s)["error"]["code"], "unavailable");
  EXPECT_EQ((*s)["error"]["message"], "当前环境不能用 Magpie Image 画图");
}

}  // namespace
}  // namespace vel::app
