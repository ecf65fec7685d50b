// Magpie Image: what `library` prints, the note block in the shared instructions, and
// drawing and undoing through the stand-in Magpie, whose settings.json and library
// are the user's own files: what they hold afterwards is what the tests look at.

#include "magpie/draw.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/text.h"
#include "magpie/app.h"
#include "magpie/messages.h"
#include "magpie/settings_edit.h"
#include "magpie/support.h"

namespace vel::magpie {
namespace {

using Agents = std::vector<std::string>;

TEST(MagpieDraw, LibraryTable) {
  struct Case {
    const char* name;
    std::string output;
    // The fields are whether the image tool is registered, who has it, and who reads the shared
    // instructions. The first is separate from the second because a tool given to `no agent` still
    // exists: true with an empty list. Indentation, by spaces or a tab, makes a line a member of
    // the header above it, and empty names between commas are dropped.
    LibraryView want;
  } cases[] = {
      {"as Magpie prints it",
       "MCP servers\n  magpie-image  /opt/magpie mcp image  → claude, codex\n"
       "Instructions\n  shared instructions  2 lines  → codex\n",
       {true, {"claude", "codex"}, {"codex"}}},
      {"nobody has them",
       "MCP servers\n  magpie-image  /opt/magpie mcp image  → no agent\n"
       "Instructions\n  shared instructions  0 lines  → no agent\n",
       {true, {}, {}}},
      {"no image tool; another server whose name only begins the same",
       "MCP servers\n  magpie-image-old  x  → claude\n  files  y  → codex\n"
       "Instructions\n\tshared instructions  9 lines  →  opencode ,, gemini \n",
       {false, {}, {"opencode", "gemini"}}},
      {"members only count under their own header",
       "Instructions\n  magpie-image  3 lines  → claude\nMCP servers\n  (none)\n",
       {false, {}, {"claude"}}},
      {"a header that names the tool is no member",
       "MCP servers\nmagpie-image  → claude\nInstructions\nshared  1 lines  → codex\n",
       {}},
      {"only the first readers line counts",
       "Instructions\n  shared instructions  1 lines  → kimi\n  more  2 lines  → grok\n",
       {false, {}, {"kimi"}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryView got = parseLibrary(c.output);
    EXPECT_EQ(got.tool, c.want.tool);
    EXPECT_EQ(got.tools, c.want.tools);
    EXPECT_EQ(got.readers, c.want.readers);
  }
}

TEST(MagpieDraw, NoteBlockTable) {
  const std::string b = std::string(kNoteBegin) + "\n";
  const std::string e = std::string(kNoteEnd) + "\n";
  // The form every new note takes: its text trimmed, on lines between the two markers. A new block
  // goes to the end of the text even when the one it replaces stood in the middle, so `Outro` ends
  // up before it.
  const std::string block = b + "draw with x\n" + e;
  struct Case {
    const char* name;
    std::string text;
    std::string note;
    std::string want;
  } cases[] = {
      {"into nothing", "", "draw with x", block},
      {"after the user's text, a blank line between", "Be brief.\n", "  draw with x\n\n",
       "Be brief.\n\n" + block},
      {"an earlier block is replaced; the text around it stays apart",
       "Intro\n\n" + b + "old\n" + e + "\n\nOutro\n", "draw with x", "Intro\n\nOutro\n\n" + block},
      {"an empty note takes the block out and joins the parts",
       "Intro\n" + b + "old\n" + e + "Outro", "", "Intro\n\nOutro\n"},
      {"the block alone leaves nothing", b + "old\n" + e, "", ""},
      {"two blocks both go", "A\n" + b + "1\n" + e + "B\n" + b + "2\n" + e, "", "A\n\nB\n"},
      {"a begin line without an end is the user's text", "A\n" + b + "half", "",
       "A\n" + b + "half\n"},
      {"no block: only the line feeds at the ends change", "\n\nA\n\n\n", "", "A\n"},
      {"an end line without a begin is the user's text", "A\n" + e + "B\n", "", "A\n" + e + "B\n"},
      {"a lone begin before a block: only the block goes",
       "A\n" + b + "mine\n" + b + "old\n" + e + "B\n", "", "A\n" + b + "mine\n\nB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An end marker pairs with the nearest begin before it. In the last case that removes `old`
    // and keeps `mine`; pairing with the first begin would delete the user's words. A marker
    // without a partner is ordinary text.
    EXPECT_EQ(withNote(c.text, c.note), c.want);
  }

  // A begin line the user left without its end: the next draws keep everything they
  // wrote after it, however often the note is written again.
  const std::string mine = "Keep\n" + b + "my own words\nmore of mine\n";
  // After the first call the text holds two begin markers and one end. The second call has to pair
  // that end with its own begin, or the user's words between the two would vanish on every redraw.
  std::string once = withNote(mine, "draw with x");
  std::string twice = withNote(once, "draw with x");
  EXPECT_EQ(twice, once);
  EXPECT_NE(twice.find("more of mine"), std::string::npos) << twice;
  // Taking the note out must give the same text as if none had ever been added, apart from the
  // tidying of line feeds that `withNote` does anyway.
  EXPECT_EQ(withNote(twice, ""), withNote(mine, ""));
}

TEST(MagpieDraw, TheUsersTextComesBackExactlyUnlessChangedSince) {
  const std::string mine = "\nNo trailing line feed";  // what withNote alone would not keep
  const std::string drawn = withNote(mine, "note");
  // Removing the block alone would give `No trailing line feed` with a line feed at its end and
  // none at its start. The original bytes can come only from the backup, and are used because the
  // text has not changed otherwise.
  EXPECT_EQ(withoutNote(drawn, mine, true), mine);
  // Edited since: the edit stays, the block goes.
  const std::string edited = "Edited\n\n" + drawn.substr(drawn.find(kNoteBegin));
  // The user's part no longer matches the backup, so returning the backup would throw away the
  // edit. The block is cut out of the current text instead.
  EXPECT_EQ(withoutNote(edited, mine, true), "Edited\n");
  // A backup that holds a note of ours is not what the user had.
  EXPECT_EQ(withoutNote(drawn, drawn, true), "No trailing line feed\n");
  // Without a backup there is nothing exact to return, so the tidied text is the best result.
  EXPECT_EQ(withoutNote(drawn, "", false), "No trailing line feed\n");
}

// The user's own settings.json, laid out by hand, and instructions of their own.
const char kSettings[] = "{\n  \"port\": 4591,\n    \"theme\":   \"dark\"\n}\n";
const char kInstructions[] = "# House rules\nAnswer in English.\n";
// A provider ID, a slash and a model name. NothingChangesWhenTheImageModelCannotBeSet shows that a
// name without a provider, or a provider with capitals, is refused.
const char kModel[] = "vellor-u1-g3-k5/gpt-image-1";

class MagpieDrawing : public test::EngineTest {
 protected:
  void SetUp() override {
    home_.write(".config/magpie/settings.json", kSettings);
    // These folders are what makes a tool count as installed: removing `.claude` and `.codex`
    // later leaves no drawing tool. Qwen Code stays present throughout to show that it gets
    // neither a row nor the image tool.
    install(".claude");
    install(".codex");
    install(".qwen");  // Qwen Code cannot draw
  }
  std::unique_ptr<App> app(const Knobs& knobs = {}) { return isolated(test::standin(), knobs); }
  std::string settings() const { return home_.read(".config/magpie/settings.json"); }
  std::string magpie(App& a, std::vector<std::string> args) {
    return AppInternals::output(a, test::standin(), std::move(args)).value;
  }
  void setInstructions(App& a, const std::string& text, const std::string& readers) {
    std::string file = tmp_.write("mine.md", text);
    ASSERT_NE(magpie(a, {"library", "instructions", "set", file}).find("replaced"),
              std::string::npos);
    ASSERT_NE(magpie(a, {"library", "instructions", "agents", readers}).find("→"),
              std::string::npos);
  }
  LibraryView library(App& a) { return parseLibrary(magpie(a, {"library"})); }
  // Keyed by ID because the tests care about what each row says and not where it stands. Two rows
  // with the same ID would collapse into one, which the size check in the first test would notice.
  std::map<std::string, engine::ToolResult> rowsOf(const engine::Drawn& d) {
    std::map<std::string, engine::ToolResult> rows;
    for (const auto& r : d.results) rows[r.id] = r;
    return rows;
  }
};

TEST_F(MagpieDrawing, DrawThenUndoGivesTheUsersFilesBackByteForByte) {
  auto a = app();
  setInstructions(*a, kInstructions, "opencode");

  // The result carries two things: the rows to show, and in `drawing` the state found before
  // anything changed. The caller has to keep the latter, because Undraw needs it to know what to
  // put back.
  auto drawn = a->Draw(Context(), kModel, "## 生图\n- use magpie-image");
  ASSERT_FALSE(drawn.error) << drawn.error.message();
  // Before: nothing drawn, no tool, the user's reader.
  EXPECT_EQ(drawn.value.drawing.model, "");
  EXPECT_FALSE(drawn.value.drawing.tool);
  // The user's own reader, recorded so that the undo can return to exactly this list after Claude
  // Code and Codex have been added to it.
  EXPECT_EQ(drawn.value.drawing.readers, Agents{"opencode"});
  EXPECT_TRUE(drawn.value.drawing.advised);
  auto rows = rowsOf(drawn.value);
  ASSERT_EQ(rows.size(), 3u) << "Claude Code, Codex and the note; Qwen Code cannot draw";
  EXPECT_EQ(rows["claude"].status, "configured");
  EXPECT_EQ(rows["claude"].model, kModel);
  EXPECT_EQ(rows["codex"].status, "configured");
  EXPECT_EQ(rows["magpie-note"].status, "noted");
  EXPECT_EQ(rows["magpie-note"].detail, "");

  // After: the model on its own line, the old bytes backed up with the file's mode.
  EXPECT_EQ(settings(), "{\n  \"port\": 4591,\n    \"theme\":   \"dark\",\n    \"imageGen\": \"" +
                            std::string(kModel) + "\"\n}\n");
  // Taken before the edit, so it is identical to the user's file. The edit itself adds one line
  // and a comma and leaves the odd spacing of the other lines alone.
  EXPECT_EQ(home_.read(".config/magpie/settings.json.vellor-backup"), kSettings);
  EXPECT_EQ(home_.read(".config/magpie/shared-instructions.vellor-backup.md"), kInstructions);
  LibraryView lib = library(*a);
  EXPECT_TRUE(lib.tool);
  EXPECT_EQ(lib.tools, (Agents{"claude", "codex"}));
  // The new readers are appended to the user's one. Setting the list without `opencode` would have
  // cut that tool off from the user's own instructions.
  EXPECT_EQ(lib.readers, (Agents{"opencode", "claude", "codex"}));
  std::string text = magpie(*a, {"library", "instructions"});
  EXPECT_EQ(text, std::string(kInstructions) + "\n" + std::string(kNoteBegin) +
                      "\n## 生图\n- use magpie-image\n" + std::string(kNoteEnd) + "\n");
  // Unlike the `drawing` returned by Draw, this reads the present state, so it already shows the
  // new model.
  auto now = a->Drawing(Context());
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->model, kModel);
  EXPECT_EQ(a->ImageModel(Context()), kModel);
  // No scratch file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("vellor-instructions-"))
        << entry.path();
  }

  // The model passed is the one that was drawn with, which lets the undo tell its own setting from
  // a later choice of the user's. The instructions come back exactly, marker block and separating
  // blank line included.
  ASSERT_FALSE(a->Undraw(Context(), kModel, drawn.value.drawing));
  EXPECT_EQ(settings(), kSettings);
  EXPECT_EQ(magpie(*a, {"library", "instructions"}), kInstructions);
  lib = library(*a);
  EXPECT_FALSE(lib.tool);
  EXPECT_EQ(lib.readers, Agents{"opencode"});
  EXPECT_EQ(a->ImageModel(Context()), "");
}

TEST_F(MagpieDrawing, AToolThatRefusesTheImageToolFailsAloneWithMagpiesLine) {
  auto a = app({{"VELLOR_STANDIN_MAGPIE_REFUSE_AGENTS", "codex"}});
  auto drawn = a->Draw(Context(), kModel, "note");
  ASSERT_FALSE(drawn.error) << drawn.error.message();
  auto rows = rowsOf(drawn.value);
  EXPECT_EQ(rows["claude"].status, "configured");
  EXPECT_EQ(rows["codex"].status, "failed");
  EXPECT_EQ(rows["codex"].detail, "codex cannot use MCP servers");
  EXPECT_EQ(rows["magpie-note"].status, "noted");
  EXPECT_EQ(rows["magpie-note"].detail, "") << "Codex never got the tool, so it is not a reader";
  LibraryView lib = library(*a);
  EXPECT_EQ(lib.tools, Agents{"claude"});
  // The whole list first, then each tool on its own.
  std::vector<std::string> adds;
  // One refusing tool makes Magpie reject the whole list, so the joint attempt fails for both.
  // Claude Code is then added alone, and Codex is tried by setting the list to `claude,codex`.
  // That list has to repeat `claude`, since it replaces the previous one.
  for (const auto& line : commandLines()) {
    if (line.starts_with("library mcp")) adds.push_back(line);
  }
  // Must be fatal: the lines below index into the list.
  ASSERT_EQ(adds.size(), 3u) << core::join(adds, "\n");
  EXPECT_TRUE(adds[0].ends_with("agents=claude,codex")) << adds[0];
  EXPECT_TRUE(adds[1].ends_with("agents=claude")) << adds[1];
  EXPECT_EQ(adds[2], "library mcp agents magpie-image claude,codex");
}

TEST_F(MagpieDrawing, ToolsThatCannotReadTheNoteAreNamedInTheNoteRow) {
  // The tools get the image tool and the note is written, but making them readers fails. Drawing
  // still works, so the note row stays `noted` and tells the user how to ask for an image;
  // `unread` carries the same tools as IDs.
  auto a = app({{"VELLOR_STANDIN_MAGPIE_FAIL", "library instructions agents"}});
  auto drawn = a->Draw(Context(), kModel, "note");
  ASSERT_FALSE(drawn.error) << drawn.error.message();
  auto rows = rowsOf(drawn.value);
  EXPECT_EQ(rows["claude"].status, "configured");
  EXPECT_EQ(rows["magpie-note"].status, "noted");
  EXPECT_EQ(rows["magpie-note"].detail,
            "Claude Code、Codex 读不到给 AI 的生图说明，在它里面要说“用 magpie-image 画”");
  EXPECT_EQ(rows["magpie-note"].unread, (Agents{"claude", "codex"}));
  EXPECT_TRUE(library(*a).readers.empty());
}

TEST_F(MagpieDrawing, ToolsTheUserGaveItKeepItAndGetItBack) {
  auto a = app();
  install(".config/opencode");
  // The user's own registration under the same name. Draw must add tools to it without replacing
  // it, and the record has to say that it was there, or the undo would delete it.
  ASSERT_NE(magpie(*a, {"library", "mcp", "add", "magpie-image", "/bin/true", "agents=opencode"})
                .find("Added"),
            std::string::npos);
  auto drawn = a->Draw(Context(), kModel, "");
  ASSERT_FALSE(drawn.error) << drawn.error.message();
  EXPECT_TRUE(drawn.value.drawing.tool);
  EXPECT_EQ(drawn.value.drawing.tools, Agents{"opencode"});
  auto rows = rowsOf(drawn.value);
  EXPECT_EQ(rows["opencode"].status, "already");
  EXPECT_EQ(rows["claude"].status, "configured");
  EXPECT_FALSE(rows.contains("magpie-note")) << "no note asked for";
  EXPECT_EQ(library(*a).tools, (Agents{"opencode", "claude", "codex"}));

  // A second draw with everybody already on it runs no change of the tool.
  auto before = runner_->calls().size();
  auto second = a->Draw(Context(), "vellor-u1-g6-k8/grok-imagine-image", "");
  ASSERT_FALSE(second.error);
  // The second record names the first draw's model as the previous one, so undoing with it would
  // return there and not to the user's state.
  EXPECT_EQ(second.value.drawing.model, kModel);
  for (size_t i = before; i < runner_->calls().size(); ++i) {
    EXPECT_FALSE(core::join(runner_->calls()[i].cmd.args, " ").starts_with("library mcp"));
  }

  // Combines the model in force now with the record of the first draw, and so goes back past both
  // draws at once: no image model, and the tool with `opencode` alone.
  ASSERT_FALSE(a->Undraw(Context(), "vellor-u1-g6-k8/grok-imagine-image", drawn.value.drawing));
  LibraryView lib = library(*a);
  EXPECT_TRUE(lib.tool) << "the user's own tool stays";
  EXPECT_EQ(lib.tools, Agents{"opencode"});
  EXPECT_EQ(settings(), kSettings);
}

TEST_F(MagpieDrawing, UndoLeavesAModelTheUserChoseSinceAndStillTakesTheRestOut) {
  auto a = app();
  setInstructions(*a, kInstructions, "none");
  auto drawn = a->Draw(Context(), kModel, "note");
  ASSERT_FALSE(drawn.error);
  const std::string mine = "{\"port\": 4591, \"imageGen\": \"mine/flux\"}";
  home_.write(".config/magpie/settings.json", mine);
  // `mine/flux` is not the model passed here, so the settings stay as the user wrote them. The
  // instructions, readers and tool are undone independently of that and still go back.
  ASSERT_FALSE(a->Undraw(Context(), kModel, drawn.value.drawing));
  EXPECT_EQ(settings(), mine);
  EXPECT_EQ(magpie(*a, {"library", "instructions"}), kInstructions);
  LibraryView lib = library(*a);
  EXPECT_FALSE(lib.tool);
  EXPECT_TRUE(lib.readers.empty());
}

TEST_F(MagpieDrawing, NothingChangesWhenTheImageModelCannotBeSet) {
  struct Case {
    const char* name;
    std::string model;
    std::string settings;
    Knobs knobs;
    std::string error;
  } cases[] = {
      {"a model of the wrong form", "gpt-image-1", kSettings, {}, msg::kBadImageModel},
      {"a provider id with capitals", "Vellor/gpt-image-1", kSettings, {}, msg::kBadImageModel},
      {"settings with a trailing comma", kModel, "{\"port\": 4591,}", {}, msg::kSettingsJSON},
      {"settings that are a list", kModel, "[]", {}, msg::kSettingsJSON},
      {"a Magpie too old for the image tool",
       kModel,
       kSettings,
       {{"VELLOR_STANDIN_MAGPIE_VERSION", "0.1.1183"}},
       "Magpie 0.1.1183 太旧，要 0.1.1184 或更新的版本"},
      {"the library unreadable",
       kModel,
       kSettings,
       {{"VELLOR_STANDIN_MAGPIE_FAIL", "library"}},
       "读不到 Magpie 的工具库：simulated failure of library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.write(".config/magpie/settings.json", c.settings);
    // The cases share a home. A backup left by an earlier case would make the check for its
    // absence fail for the wrong reason.
    std::filesystem::remove(home_.file(".config/magpie/settings.json.vellor-backup"));
    auto a = app(c.knobs);
    auto drawn = a->Draw(Context(), c.model, "note");
    ASSERT_TRUE(drawn.error);
    EXPECT_EQ(drawn.error.message(), c.error);
    // A refusal before any change reports no rows at all, unlike a single tool's failure, which
    // gives a row of its own and no overall error.
    EXPECT_TRUE(drawn.value.results.empty());
    EXPECT_EQ(settings(), c.settings);
    EXPECT_FALSE(std::filesystem::exists(home_.file(".config/magpie/settings.json.vellor-backup")));
    // Asks through a new App without the knobs, because in the last case the `library` command of
    // the App under test is the one that fails.
    EXPECT_FALSE(library(*app()).tool);
  }
  auto old = app({{"VELLOR_STANDIN_MAGPIE_VERSION", "0.1.1183"}});
  Error e = old->DrawReady(Context());
  // The error carries its type and both versions as data, so a caller can react to an outdated
  // Magpie without parsing the message.
  auto* outdated = e.as<engine::Outdated>();
  ASSERT_TRUE(outdated) << e.message();
  EXPECT_EQ(outdated->have, "0.1.1183");
  EXPECT_EQ(outdated->need, kDrawSince);
  EXPECT_FALSE(app()->DrawReady(Context()));
}

// What is read goes back with the note changed: instructions longer than what is kept
// of a command's output are never written back without their middle.
TEST_F(MagpieDrawing, InstructionsTooLongToReadWholeAreLeftAlone) {
  runner_->answer = [](const core::Command& cmd) -> std::optional<Outcome<core::RunOutput>> {
    // Matches the bare read and nothing longer, so `library instructions set` is still handled as
    // usual and would appear in the recorded calls.
    if (cmd.args != std::vector<std::string>{"library", "instructions"}) return std::nullopt;
    auto cut = test::ranWith("# The start of my rules\n# ...and their end\n");
    // One omitted byte is enough. The visible text looks complete, so this count is the sole sign
    // that something is missing from the middle.
    cut.value.omitted = 1;
    return cut;
  };
  auto a = app();
  auto drawn = a->Draw(Context(), kModel, "note");
  // The failure stays within the note's row: the model is set and Draw as a whole succeeds.
  ASSERT_FALSE(drawn.error) << drawn.error.message();
  auto note = rowsOf(drawn.value)["magpie-note"];
  EXPECT_EQ(note.status, "failed");
  EXPECT_EQ(note.detail, core::format(msg::kInstructionsUnreadable, msg::kInstructionsTooLong));
  for (const auto& call : runner_->calls()) {
    EXPECT_FALSE(call.cmd.args.size() >= 3 && call.cmd.args[1] == "instructions" &&
                 call.cmd.args[2] == "set")
        << "the instructions were written back";
  }
}

TEST_F(MagpieDrawing, WithoutADrawingToolTheRowSaysWhatToDo) {
  // The gateway's image model and the tools are separate matters: with no tool able to draw, the
  // model is still set, while the image tool is not registered, as nobody could use it. One row
  // marked `manual` tells the user what to do.
  std::filesystem::remove_all(home_.file(".claude"));
  std::filesystem::remove_all(home_.file(".codex"));
  auto a = app();
  auto drawn = a->Draw(Context(), kModel, "");
  ASSERT_FALSE(drawn.error);
  ASSERT_EQ(drawn.value.results.size(), 1u);
  EXPECT_EQ(drawn.value.results[0].id, "magpie-agents");
  EXPECT_EQ(drawn.value.results[0].status, "manual");
  EXPECT_EQ(drawn.value.results[0].detail, msg::kNoDrawingTool);
  EXPECT_EQ(drawn.value.results[0].reason, engine::RowReason::no_drawing_tool);
  EXPECT_EQ(a->ImageModel(Context()), kModel) << "the gateway draws all the same";
  EXPECT_FALSE(library(*a).tool);
}

TEST_F(MagpieDrawing, UndoFailuresSayWhatWasNotPutBack) {
  struct Case {
    const char* name;
    std::string failing;
    std::string error;
  } cases[] = {
      {"the tool", "library mcp rm",
       "没能从编程工具里拿掉 Magpie Image：simulated failure of library mcp rm"},
      {"the note", "library instructions set",
       "没能写进 Magpie 的共享说明：simulated failure of library instructions set"},
      {"the readers", "library instructions agents",
       "没能把读共享说明的编程工具还原：simulated failure of library instructions agents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = app();
    auto drawn = a->Draw(Context(), kModel, "note");
    ASSERT_FALSE(drawn.error);
    // A second App on the same home, with the fault switched on for one step of the undo. The
    // drawing was done by the healthy one, so the record to undo is complete.
    auto failing = app({{"VELLOR_STANDIN_MAGPIE_FAIL", c.failing}});
    EXPECT_EQ(failing->Undraw(Context(), kModel, drawn.value.drawing).message(), c.error);
    // Tried again without the fault, it finishes.
    ASSERT_FALSE(a->Undraw(Context(), kModel, drawn.value.drawing));
    // The failed attempt may have undone some steps already. The same record must still work for
    // the retry, which means steps already done are not treated as errors.
    EXPECT_EQ(settings(), kSettings);
    EXPECT_FALSE(library(*a).tool);
  }
}

}  // namespace
}  // namespace vel::magpie
