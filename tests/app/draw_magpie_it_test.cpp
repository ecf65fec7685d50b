// Magpie Image against the stand-in site and the stand-in Magpie, whose settings.json
// and shared instructions are the user's own: drawing changes them, the test picture
// comes from the gateway as a real PNG, and undo gives them back byte for byte, with
// whatever the user changed by hand in between kept.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/draw.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "magpie/app.h"
#include "magpie/draw.h"
#include "magpie_bridge.h"
#include "testsupport/net.h"
#include "testsupport/temp_dir.h"

namespace vel::app {
namespace {

// The user's settings, laid out by hand, and their shared instructions.
std::string userSettings(int port) {
  // The user's file has an object kept on one line and its own key order, so a rewrite that
  // reformatted it would fail the byte comparisons below even if the values were equal.
  return core::format(
      "{\n  \"port\": %d,\n  \"updates\": { \"channel\": \"beta\" },\n  \"theme\": \"dark\"\n}\n",
      port);
}
const char kInstructions[] = "# 我的规则\n用中文回答。\n";

struct MagpieImageFixture : testing::MagpieBridgeTest {
  int port = vel::testing::unusedLoopbackPort();

  // The files are written and the instructions set before the base SetUp runs, so what it brings
  // up finds a home already in use. A failed ASSERT here returns before that call, and gtest then
  // skips the test body.
  void SetUp() override {
    home.write(".config/magpie/settings.json", userSettings(port));
    home.write(".codex/config.toml", "model = \"gpt-5\"\n");
    home.write(".claude/settings.json", "{}\n");
    std::string mine = home.write("mine.md", kInstructions);
    ASSERT_NE(magpie({"library", "instructions", "set", mine}).find("replaced"), std::string::npos);
    // One reader exists before any draw, so the tests can tell readers that drawing added from the
    // one that undo has to leave.
    ASSERT_NE(magpie({"library", "instructions", "agents", "opencode"}).find("→"),
              std::string::npos);
    MagpieBridgeTest::SetUp();
  }

  magpie::LibraryView library() { return magpie::parseLibrary(magpie({"library"})); }
  std::string instructions() { return magpie({"library", "instructions"}); }
  std::string settings() const { return home.read(".config/magpie/settings.json"); }

  // Connect and undo share one endpoint and differ in the action word. The action goes into the
  // JSON unescaped, so pass plain words without quotes or backslashes.
  json::Value draw(const std::string& action, int group) {
    return answer("POST", "/local/draw",
                  core::format("{\"action\":\"%s\",\"group_id\":%d}", action, group));
  }
  // Keyed by id, so the order of the result rows does not matter; if an id came twice, the later
  // status would win.
  std::map<std::string, std::string> statuses(const json::Value& drawn) {
    std::map<std::string, std::string> out;
    for (const auto& r : drawn["data"]["results"]) {
      out[r["id"].get<std::string>()] = r["status"].get<std::string>();
    }
    return out;
  }
};

TEST_F(MagpieImageFixture, DrawTestPictureAndUndoGiveTheUsersFilesBack) {
  auto drawn = draw("connect", 3);
  ASSERT_FALSE(drawn.contains("error")) << drawn.dump();
  // The model reference is taken from the reply and then expected in settings.json, the snapshot
  // and the test picture, so all of them must agree on one value.
  const std::string ref = drawn["data"]["model"].get<std::string>();
  EXPECT_EQ(drawn["data"]["stage"], "complete");
  EXPECT_EQ(statuses(drawn),
            (std::map<std::string, std::string>{
                {"claude", "configured"}, {"codex", "configured"}, {"magpie-note", "noted"}}));

  // Magpie draws with the group's image model; the coding tools have the image tool and
  // read the note; the old bytes are kept beside the files.
  EXPECT_EQ(settings(), core::format("{\n  \"port\": %d,\n  \"updates\": { \"channel\": \"beta\" "
                                     "},\n  \"theme\": \"dark\",\n  \"imageGen\": \"%s\"\n}\n",
                                     port, ref));
  // The backup holds the bytes from before imageGen was added, not the new contents.
  EXPECT_EQ(home.read(".config/magpie/settings.json.vellor-backup"), userSettings(port));
  magpie::LibraryView lib = library();
  EXPECT_EQ(lib.tools, (std::vector<std::string>{"claude", "codex"}));
  // The user's own reader stays first and the two tools are appended after it.
  EXPECT_EQ(lib.readers, (std::vector<std::string>{"opencode", "claude", "codex"}));
  const std::string text = instructions();
  // kInstructions already ends in a newline, so the extra one leaves a single blank line between
  // the user's text and the note.
  EXPECT_TRUE(text.starts_with(std::string(kInstructions) + "\n" + std::string(magpie::kNoteBegin)))
      << text;
  EXPECT_NE(text.find("「GPT 官方」的 gpt-image-1"), std::string::npos) << text;

  // The snapshot knows who draws, and the picture comes from the gateway.
  auto snap = json::parse(serve("/local/state").body).value()["data"];
  EXPECT_EQ(snap["magpie_image"]["model"], ref);
  EXPECT_EQ(snap["magpie_image"]["group_id"], 3);
  EXPECT_EQ(snap["magpie_image"]["tools"].size(), 3u);
  for (const auto& g : snap["groups"]) {
    // The false default makes a missing flag fail the check just as a false one does.
    if (g["id"] == 3) {
      EXPECT_EQ(g.value("imported", false), true) << "drawing imported the group";
    }
  }
  auto sketch = answer("POST", "/local/sketch", "{}");
  ASSERT_FALSE(sketch.contains("error")) << sketch.dump();
  EXPECT_EQ(sketch["data"]["model"], ref);
  const std::string image = sketch["data"]["image"].get<std::string>();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(image.starts_with(prefix)) << image.substr(0, 40);
  // The prefix must be cut off first, because its colon, semicolon and comma are not base64
  // characters.
  auto png = core::base64Decode(image.substr(prefix.size()));
  ASSERT_TRUE(png);
  // These are the eight bytes of the PNG signature, so the content is checked and not just the
  // media type in the prefix.
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));

  auto undone = draw("undo", 3);
  ASSERT_FALSE(undone.contains("error")) << undone.dump();
  EXPECT_EQ(settings(), userSettings(port));
  EXPECT_EQ(instructions(), kInstructions);
  lib = library();
  EXPECT_FALSE(lib.tool);
  EXPECT_EQ(lib.readers, std::vector<std::string>{"opencode"});
  // The receipt goes with the undo, and the snapshot then names no model.
  EXPECT_FALSE(std::filesystem::exists(tmp.file(kDrawFile)));
  EXPECT_FALSE(
      json::parse(serve("/local/state").body).value()["data"]["magpie_image"].contains("model"));
}

TEST_F(MagpieImageFixture, WhatTheUserChangedInBetweenStays) {
  ASSERT_FALSE(draw("connect", 3).contains("error"));
  // By hand: another theme in settings.json, a rule above the note.
  std::string edited = settings();
  // The 6 counts the quotes around dark. If the text were absent, find would give npos and replace
  // would throw, so a changed layout cannot pass unnoticed.
  edited.replace(edited.find("\"dark\""), 6, "\"light\"");
  home.write(".config/magpie/settings.json", edited);
  std::string text = instructions();
  // The rule goes above the whole current text, note included, so undo meets instructions that no
  // longer match what drawing wrote and has to take out just the note.
  std::string mine = home.write("edited.md", "先想清楚再动手。\n" + text);
  magpie({"library", "instructions", "set", mine});

  ASSERT_FALSE(draw("undo", 3).contains("error"));
  // The expected file is the original with the same hand edit: the theme stays light while the
  // imageGen line is gone.
  std::string want = userSettings(port);
  want.replace(want.find("\"dark\""), 6, "\"light\"");
  EXPECT_EQ(settings(), want);
  EXPECT_EQ(instructions(), std::string("先想清楚再动手。\n") + kInstructions);
  EXPECT_FALSE(library().tool);
}

TEST_F(MagpieImageFixture, AToolThatRefusesTheImageToolDoesNotKeepItFromTheOthers) {
  // The knob is set before restart(), the same order as in the failure cases further down.
  knobs["VELLOR_STANDIN_MAGPIE_REFUSE_AGENTS"] = "codex";
  restart();
  auto drawn = draw("connect", 3);
  ASSERT_FALSE(drawn.contains("error")) << drawn.dump();
  // One refusal turns the stage from complete to partial, while the reply as a whole is still not
  // an error.
  EXPECT_EQ(drawn["data"]["stage"], "partial");
  EXPECT_EQ(statuses(drawn)["claude"], "configured");
  EXPECT_EQ(statuses(drawn)["codex"], "failed");
  for (const auto& r : drawn["data"]["results"]) {
    if (r["id"] == "codex") {
      EXPECT_EQ(r["detail"], "codex cannot use MCP servers");
    }
  }
  EXPECT_EQ(library().tools, std::vector<std::string>{"claude"});
  // Kept for the page: only the rows that reached a tool.
  auto snap = json::parse(serve("/local/state").body).value()["data"];
  // A full draw keeps three rows; here the failed codex row is left out, which makes two.
  EXPECT_EQ(snap["magpie_image"]["tools"].size(), 2u) << snap["magpie_image"].dump();

  // Undo must also work from a partial draw, where one tool never got the image tool.
  ASSERT_FALSE(draw("undo", 3).contains("error"));
  EXPECT_FALSE(library().tool);
  EXPECT_EQ(settings(), userSettings(port));
}

TEST_F(MagpieImageFixture, TestPictureFailuresAreSaid) {
  // This one draw serves both failure cases and the final success, so it has to outlast the
  // restarts in between.
  ASSERT_FALSE(draw("connect", 6).contains("error"));
  const std::string svg = home.write("picture.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  struct Case {
    const char* name;
    std::map<std::string, std::string> knobs;
    std::string message;
    std::string code;
    std::string detail;  // Magpie's own reason, for the page to quote
  } cases[] = {
      {"the gateway refuses",
       {{"VELLOR_STANDIN_MAGPIE_FAIL", "images"}},
       "没有画出来：simulated failure of images",
       "sketch_failed",
       "simulated failure of images"},
      {"an answer that only claims to be a PNG",
       {{"VELLOR_STANDIN_MAGPIE_IMAGE_FILE", svg}},
       "Magpie 交回来的不是图片",
       "sketch_no_picture",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning the whole map drops the previous case's knob, so the failures cannot mix.
    knobs = c.knobs;
    restart();
    auto failed = answer("POST", "/local/sketch", "{}");
    EXPECT_EQ(failed["error"]["code"], c.code) << failed.dump();
    EXPECT_EQ(failed["error"]["message"], c.message);
    // An absent detail reads as empty, which is what the second case expects.
    EXPECT_EQ(failed["error"].value("detail", ""), c.detail);
  }
  // With the knobs gone the same draw works again, without a new connect: a failed picture does
  // not undo it.
  knobs.clear();
  restart();
  auto ok = answer("POST", "/local/sketch", "{}");
  EXPECT_FALSE(ok.contains("error")) << ok.dump();
  EXPECT_TRUE(ok["data"]["model"].get<std::string>().ends_with("/grok-imagine-image"));
}

}  // namespace
}  // namespace vel::app
