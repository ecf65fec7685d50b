// The coding tools: choosing models, reading Magpie's list, and wiring the tools of
// a temporary home through the stand-in, whose `<tool> <model>` writes each tool's
// own settings file.

#include "magpie/harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.h"
#include "core/text.h"
#include "magpie/app.h"
#include "magpie/messages.h"
#include "magpie/support.h"

namespace vel::magpie {
namespace {

using Models = std::vector<std::string>;

// Kind of model outranks list order, and each row isolates one step of that ranking. With
// "p/claude-haiku-4" listed before "p/claude-3-7", the claude family yields the second, because
// haiku comes last among the claude names. The result is the listed string itself, so
// "p/Claude-Sonnet-4" comes back with its capitals although the comparison ignores case.
TEST(MagpieHarness, PickTable) {
  // The order matters: haiku stands before sonnet, so a pick that took the first claude name would
  // fail the first row. The rows refer to these entries by index, so a change here changes what
  // they expect.
  const Models three = {"vellor-u1-g2-k3/claude-haiku-4", "vellor-u1-g2-k3/claude-sonnet-4",
                        "vellor-u1-g2-k3/gpt-5-codex"};
  struct Case {
    const char* name;
    Models models;
    // An empty family and an unmatched one differ. Without a family, pick falls back to the first
    // model that is not a media model, so "p/deepseek-v3" is taken; with "mistral" there is no
    // fallback and the result is empty.
    std::string family;
    std::string want;
  } cases[] = {
      {"claude takes sonnet over an earlier haiku", three, "claude", three[1]},
      {"gpt takes the codex model", three, "gpt", three[2]},
      {"no family: the claude ranking first", three, "", three[1]},
      {"opus when there is no sonnet",
       {"p/claude-haiku-4", "p/claude-opus-4"},
       "claude",
       "p/claude-opus-4"},
      {"claude without small words over haiku",
       {"p/claude-haiku-4", "p/claude-3-7"},
       "claude",
       "p/claude-3-7"},
      {"only haiku is still claude", {"p/claude-haiku-4"}, "claude", "p/claude-haiku-4"},
      {"gpt without mini", {"p/gpt-5-mini", "p/gpt-5"}, "gpt", "p/gpt-5"},
      {"codex before o", {"p/o3", "p/codex-mini"}, "gpt", "p/codex-mini"},
      {"o models last", {"p/o3"}, "gpt", "p/o3"},
      {"gemini pro", {"p/gemini-2.5-flash", "p/gemini-2.5-pro"}, "gemini", "p/gemini-2.5-pro"},
      {"grok code", {"p/grok-4", "p/grok-code-fast"}, "grok", "p/grok-code-fast"},
      {"names compare lower-cased", {"p/Claude-Sonnet-4"}, "claude", "p/Claude-Sonnet-4"},
      {"the provider part does not count", {"claude-relay/gpt-5"}, "claude", ""},
      {"unknown family", three, "mistral", ""},
      {"no family falls back to the first model", {"p/deepseek-v3"}, "", "p/deepseek-v3"},
      {"media models are never picked",
       {"p/gpt-image-1", "p/imagen-3", "p/grok-imagine", "p/veo-video", "p/dall-e-3", "p/kimi-k2"},
       "",
       "p/kimi-k2"},
      {"image models only, with a family", {"p/gpt-image-1"}, "gpt", ""},
      {"image models only, without", {"p/gpt-image-1"}, "", ""},
      {"nothing served", {}, "claude", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick(c.models, c.family), c.want);
  }
}

// A tool's current model carries over when the new list has the same group and model name under
// the namespace, even if the key part differs. For "vellor-u1-g2-k3/claude-sonnet-4[1m]" and a
// list holding "vellor-u1-g2-k9/claude-sonnet-4", the result is the k9 name with "[1m]" put back,
// although the list itself has no marker. An exact match wins over a move to another key, even
// when the other key is listed first.
TEST(MagpieHarness, KeptTable) {
  // The closing dash is part of the rule: "vellor-u1" alone would also be a prefix of
  // "vellor-u12-g2-k3/m", which belongs to another user and must give an empty result.
  const std::string ns = "vellor-u1-";
  struct Case {
    const char* name;
    Models models;
    std::string current;
    std::string want;
  } cases[] = {
      {"a replaced key moves to the new key and keeps the marker",
       {"vellor-u1-g2-k9/claude-haiku-4", "vellor-u1-g2-k9/claude-sonnet-4"},
       "vellor-u1-g2-k3/claude-sonnet-4[1m]",
       "vellor-u1-g2-k9/claude-sonnet-4[1m]"},
      {"a model still served stays, marker and all",
       {"vellor-u1-g2-k9/claude-sonnet-4", "vellor-u1-g2-k3/claude-sonnet-4"},
       "vellor-u1-g2-k3/claude-sonnet-4[1m]",
       "vellor-u1-g2-k3/claude-sonnet-4[1m]"},
      {"another group with a longer number is not the same group",
       {"vellor-u1-g20-k5/claude-sonnet-4"},
       "vellor-u1-g2-k3/claude-sonnet-4",
       ""},
      {"another model of the same group is not kept",
       {"vellor-u1-g2-k9/claude-opus-4"},
       "vellor-u1-g2-k3/claude-sonnet-4",
       ""},
      {"outside the namespace", {"claude/claude-sonnet-4"}, "claude/claude-sonnet-4", ""},
      {"another user's model", {"vellor-u12-g2-k3/m"}, "vellor-u12-g2-k3/m", ""},
      {"no model", {"vellor-u1-g2-k3/m"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kept(c.models, c.current, ns), c.want);
  }
}

// Columns are split at a tab or at two or more spaces, because tool names contain single spaces;
// that is why the Crush line gives no entry. The value ends at the first " · ", so "grok-4 · xai ·
// fast" becomes "grok-4". Tools reported as not detected or without a config are left out, as is
// the blank line.
TEST(MagpieHarness, ListedToolsTable) {
  auto listed = listedTools(
      "  Claude Code     magpie/vellor-u1-g2-k3/claude-sonnet-4[1m] · gateway  \n"
      "Claude Desktop  magpie gateway\n"
      "Codex           —\n"
      "OpenCode        not detected\n"
      "Kimi Code       (config not found)\n"
      "Crush one-space-apart\n"
      "Droid\t\tgpt-5 · own\n"
      "\n"
      "Grok Build      grok-4 · xai · fast\n");
  // The dash for Codex is kept as a value, since it still tells that the tool was detected.
  // Turning it into "no model" happens later, as the codex row of the Tools test shows.
  EXPECT_EQ(listed, (std::map<std::string, std::string>{
                        {"Claude Code", "magpie/vellor-u1-g2-k3/claude-sonnet-4[1m]"},
                        {"Claude Desktop", "magpie gateway"},
                        {"Codex", "—"},
                        {"Droid", "gpt-5"},
                        {"Grok Build", "grok-4"},
                    }));
}

TEST(MagpieHarness, TableNamesAndCommands) {
  // The service and Magpie's commands know a tool by its ID; the user runs its command.
  const Harness* qoder = harnessOf("qoder");
  // The checks after this one read through the pointer, so a null must end the test here.
  ASSERT_NE(qoder, nullptr);
  EXPECT_EQ(qoder->command, "qodercli");
  EXPECT_EQ(harnessOf("Qoder"), nullptr);
  // Claude Desktop has an entry with an empty command, so an empty command does not mean an
  // unknown tool; a null pointer does.
  EXPECT_EQ(harnessOf(kClaudeDesktop)->command, "");
  EXPECT_EQ(harnessOf("qwen")->draws, Draws::no);
  EXPECT_EQ(harnessOf("kimi")->draws, Draws::yes);
}

// ---- against the stand-in --------------------------------------------------------

class MagpieWiring : public test::EngineTest {
 protected:
  // Models are passed as bare names. The id becomes the part before the slash in the results, so
  // "vellor-u7-g3-k9" with "gpt-5-codex" appears as "vellor-u7-g3-k9/gpt-5-codex".
  engine::Provider provider(const std::string& id, Models models) {
    engine::Provider p = test::sampleProvider();
    p.id = id;
    p.models = std::move(models);
    return p;
  }

  // Two rows with the same id would collapse into one here, and looking up an absent id creates a
  // default row. Tests therefore check the number of rows as well as their contents.
  std::map<std::string, engine::ToolResult> byId(const std::vector<engine::ToolResult>& rows) {
    std::map<std::string, engine::ToolResult> out;
    for (const auto& r : rows) out[r.id] = r;
    return out;
  }

  std::string claudeModel() {
    json::Value v = test::readJSON(home_.file(".claude/settings.json"));
    return v.is_object() && v.contains("model") ? v["model"].get<std::string>() : "";
  }
};

TEST_F(MagpieWiring, WiringAfterAnImportWritesEachToolsOwnSettings) {
  install(".claude");
  install(".codex");
  install(".config/opencode");
  install(".gemini");
  // The user's other settings stay, and so does the file's mode.
  std::string settings = home_.write(".claude/settings.json", "{\"theme\": \"dark\"}\n");
  ::chmod(settings.c_str(), 0640);
  home_.write(".codex/config.toml", "# mine\n[profiles.work]\nmodel = \"o3\"\n");

  auto app = isolated(test::standin());
  auto p = provider("vellor-u7-g3-k9", {"claude-haiku-4", "claude-sonnet-4", "gpt-5-codex"});
  auto [applied, e] = app->Apply(Context(), p, true);
  ASSERT_FALSE(e) << e.message();
  auto rows = byId(applied.results);
  // Counted on the list itself, not on the map, so a duplicated row cannot hide.
  ASSERT_EQ(applied.results.size(), 4u);
  EXPECT_EQ(applied.results[0].id, "claude");  // the table's order
  EXPECT_EQ(rows["claude"].status, "configured");
  // Rows name the model without the "magpie/" prefix that the settings files carry, as the file
  // checks below show.
  EXPECT_EQ(rows["claude"].model, "vellor-u7-g3-k9/claude-sonnet-4");
  EXPECT_EQ(rows["claude"].command, "claude");
  EXPECT_EQ(rows["codex"].status, "configured");
  EXPECT_EQ(rows["codex"].model, "vellor-u7-g3-k9/gpt-5-codex");
  // OpenCode is not tied to a family, so the claude ranking decides and it gets sonnet although a
  // gpt model is served too.
  EXPECT_EQ(rows["opencode"].model, "vellor-u7-g3-k9/claude-sonnet-4");
  // Gemini is tied to its own family and the provider serves no such model, so it is skipped
  // instead of being given another family's model.
  EXPECT_EQ(rows["gemini"].status, "skipped");
  EXPECT_EQ(rows["gemini"].detail, "还没有 Gemini 的专线，没换");

  // The files the tools read.
  json::Value claude = test::readJSON(settings);
  EXPECT_EQ(claude,
            (json::Value{{"theme", "dark"}, {"model", "magpie/vellor-u7-g3-k9/claude-sonnet-4"}}));
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The new key has to stand above the [profiles.work] header: in TOML a key after a table header
  // belongs to that table. The profile's own model must stay "o3".
  EXPECT_EQ(home_.read(".codex/config.toml"),
            "model = \"magpie/vellor-u7-g3-k9/gpt-5-codex\"\n# mine\n[profiles.work]\nmodel = "
            "\"o3\"\n");
  EXPECT_EQ(test::readJSON(home_.file(".config/opencode/opencode.json"))["model"],
            "magpie/vellor-u7-g3-k9/claude-sonnet-4");

  // Wired again: nothing to switch.
  auto before = runsOf("claude").size() + runsOf("codex").size() + runsOf("opencode").size();
  auto [again, e2] = app->Apply(Context(), p, true);
  ASSERT_FALSE(e2) << e2.message();
  rows = byId(again.results);
  EXPECT_EQ(rows["claude"].status, "already");
  EXPECT_EQ(rows["codex"].status, "already");
  EXPECT_EQ(rows["opencode"].status, "already");
  // The status alone could say "already" after a needless switch; an unchanged count of runs shows
  // that no tool command was issued again.
  EXPECT_EQ(runsOf("claude").size() + runsOf("codex").size() + runsOf("opencode").size(), before);
}

TEST_F(MagpieWiring, AReplacedKeyMovesTheToolAndKeepsTheMarker) {
  install(".claude");
  auto app = isolated(test::standin());
  // With false, Apply imports the provider without switching tools, so the marked model below
  // comes from SetTool alone.
  auto [first, e1] = app->Apply(Context(), provider("vellor-u1-g2-k3", {"claude-sonnet-4"}), false);
  ASSERT_FALSE(e1) << e1.message();
  ASSERT_FALSE(app->SetTool(Context(), "claude", "vellor-u1-g2-k3/claude-sonnet-4[1m]"));
  // The stand-in replaces a provider of the same name, as a renewed key does.
  auto [applied, e] = app->Apply(
      Context(), provider("vellor-u1-g2-k9", {"claude-haiku-4", "claude-sonnet-4"}), true);
  ASSERT_FALSE(e) << e.message();
  auto rows = byId(applied.results);
  EXPECT_EQ(rows["claude"].status, "configured");
  // The carried-over model takes precedence over a fresh pick: a pick from this list would give
  // sonnet without "[1m]".
  EXPECT_EQ(rows["claude"].model, "vellor-u1-g2-k9/claude-sonnet-4[1m]");
  EXPECT_EQ(claudeModel(), "magpie/vellor-u1-g2-k9/claude-sonnet-4[1m]");
}

TEST_F(MagpieWiring, RowsForToolsThatAreNotSwitched) {
  struct Case {
    const char* name;
    Models models;
    std::string claudeSettings;  // ~/.claude/settings.json before
    struct Row {
      std::string status, detail;
      // Empty when the row needs no explanation, as for a tool that was configured.
      std::optional<engine::RowReason> reason;
    };
    std::map<std::string, Row> want;  // by id
  } cases[] = {
      {"only image models",
       {"gpt-image-1"},
       "",
       {{"claude", {"skipped", "还没有 Claude 的专线，没换", engine::RowReason::no_line}},
        {"opencode", {"failed", msg::kNothingSuits, engine::RowReason::nothing_suits}}}},
      {"a tool on a subscription model keeps it",
       {"claude-sonnet-4"},
       R"({"model": "magpie/claude/claude-opus-4"})",
       {{"claude", {"added", msg::kAddedToMenu, engine::RowReason::added_to_menu}},
        {"opencode", {"configured", "", {}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The home is shared by the cases, so this file is rewritten each time, with an empty object
    // when the case has no settings of its own.
    home_.write(".claude/settings.json", c.claudeSettings.empty() ? "{}" : c.claudeSettings);
    install(".config/opencode");
    // A fresh recorder keeps the runs of an earlier case out of the check at the end of the loop.
    runner_ = std::make_shared<test::RecordingRunner>();
    auto app = isolated(test::standin(),
                        {{"VELLOR_STANDIN_MAGPIE_SUBSCRIPTIONS", "claude=claude-opus-4"}});
    auto [applied, e] = app->Apply(Context(), provider("vellor-u1-g5-k1", c.models), true);
    ASSERT_FALSE(e) << e.message();
    auto rows = byId(applied.results);
    // The loop below looks only at the wanted ids, so an unexpected extra row has to be caught by
    // the count.
    ASSERT_EQ(rows.size(), c.want.size());
    for (const auto& [id, want] : c.want) {
      SCOPED_TRACE(id);
      EXPECT_EQ(rows[id].status, want.status);
      EXPECT_EQ(rows[id].detail, want.detail);
      EXPECT_EQ(rows[id].reason, want.reason);
    }
    // It holds for both cases by different routes: with image models there is nothing to switch
    // to, and with a subscription model the current choice lies outside the service's namespace
    // and is kept.
    EXPECT_TRUE(runsOf("claude").empty()) << "the subscription user's Claude Code is left alone";
    app->Close();
  }
}

TEST_F(MagpieWiring, WiringProblemsBecomeRowsAndTheImportStays) {
  install(".claude");
  struct Case {
    const char* name;
    Knobs knobs;
    Models models;
    // The id "magpie-agents" marks a problem with the tool list as a whole; a failed switch is
    // reported under the tool's own id.
    std::string id, status, detail;
    std::optional<engine::RowReason> reason;  // none: Magpie's own words
  } cases[] = {
      {"ls fails",
       {{"VELLOR_STANDIN_MAGPIE_FAIL", "ls"}},
       {"claude-sonnet-4"},
       "magpie-agents",
       "failed",
       "读不到 Magpie 检测到的工具：Magpie ls 失败：simulated failure of ls",
       engine::RowReason::tools_unreadable},
      {"the switch fails",
       {{"VELLOR_STANDIN_MAGPIE_FAIL", "claude"},
        {"VELLOR_STANDIN_MAGPIE_FAIL_MESSAGE", "settings.json is locked"}},
       {"claude-sonnet-4"},
       "claude",
       "failed",
       "settings.json is locked",
       {}},
      {"no tool detected",
       {{"VELLOR_STANDIN_MAGPIE_AGENTS", ""}},
       {"claude-sonnet-4"},
       "magpie-agents",
       "manual",
       msg::kNoToolDetected,
       engine::RowReason::no_tool_detected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = isolated(test::standin(), c.knobs);
    auto [applied, e] = app->Apply(Context(), provider("vellor-u1-g5-k1", c.models), true);
    EXPECT_FALSE(e) << e.message();
    // A wiring problem is reported only through the row: Apply returns no error and the models
    // count as ready, because the import had already succeeded.
    EXPECT_TRUE(applied.models_ready);
    ASSERT_EQ(applied.results.size(), 1u);
    EXPECT_EQ(applied.results[0].id, c.id);
    EXPECT_EQ(applied.results[0].status, c.status);
    EXPECT_EQ(applied.results[0].detail, c.detail);
    EXPECT_EQ(applied.results[0].reason, c.reason);
    app->Close();
  }
}

TEST_F(MagpieWiring, ToolsShowsEachDetectedToolAsTheServiceSeesIt) {
  install(".claude");
  install(".codex");
  install(".gemini");
  install(".qwen");
  // Without the "magpie/" prefix this is Gemini's own model: the status is "none", but the name is
  // still shown.
  home_.write(".gemini/settings.json", R"({"model": "gemini-2.5-pro"})");
  // This goes through Magpie but lies outside "vellor-u7-", so the status is "other" and the row
  // shows the name without "magpie/".
  home_.write(".qwen/settings.json", R"({"model": "magpie/claude/claude-opus-4"})");
  auto app =
      isolated(test::standin(), {{"VELLOR_STANDIN_MAGPIE_SUBSCRIPTIONS", "claude=claude-opus-4"}});

  // Before Magpie runs: the rows show, the offers are missing.
  auto [cold, e0] = app->Tools(Context(), "vellor-u7-");
  ASSERT_FALSE(e0) << e0.message();
  ASSERT_EQ(cold.size(), 4u);
  EXPECT_EQ(cold[0].offer, "");

  auto [applied, e1] =
      app->Apply(Context(), provider("vellor-u7-g3-k9", {"claude-sonnet-4", "gpt-5-codex"}), false);
  ASSERT_FALSE(e1) << e1.message();
  ASSERT_FALSE(app->SetTool(Context(), "claude", "vellor-u7-g3-k9/claude-sonnet-4"));
  auto [tools, e] = app->Tools(Context(), "vellor-u7-");
  ASSERT_FALSE(e) << e.message();
  auto rows = byId(tools);
  struct Want {
    // The offer is the model the tool would be given from those served, whatever it uses now.
    // Gemini has a family with no served model and gets none, while Qwen has no family and is
    // offered sonnet.
    std::string id, status, model, offer, family;
  } want[] = {
      {"claude", "configured", "vellor-u7-g3-k9/claude-sonnet-4", "vellor-u7-g3-k9/claude-sonnet-4",
       "claude"},
      {"codex", "none", "", "vellor-u7-g3-k9/gpt-5-codex", "gpt"},  // "—" is no model
      {"gemini", "none", "gemini-2.5-pro", "", "gemini"},           // its own model
      {"qwen", "other", "claude/claude-opus-4", "vellor-u7-g3-k9/claude-sonnet-4", ""},
  };
  ASSERT_EQ(rows.size(), std::size(want));
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    EXPECT_EQ(rows[w.id].status, w.status);
    EXPECT_EQ(rows[w.id].model, w.model);
    EXPECT_EQ(rows[w.id].offer, w.offer);
    EXPECT_EQ(rows[w.id].family, w.family);
    EXPECT_EQ(rows[w.id].app, "");  // no desktop apps on this system
  }
  // Another user's namespace sees the same model as someone else's.
  auto [other, e2] = app->Tools(Context(), "vellor-u8-");
  ASSERT_FALSE(e2);
  // Nothing was changed in between: "configured" depends on the namespace the caller passes, not
  // on the tool's settings alone.
  EXPECT_EQ(byId(other)["claude"].status, "other");
}

TEST_F(MagpieWiring, ToolsAndRestoreErrors) {
  auto missing = isolated(home_.file("no-magpie"));
  EXPECT_TRUE(missing->Tools(Context(), "vellor-u1-").error.is(errNotInstalled()));
  EXPECT_TRUE(missing->Restore(Context(), "codex").is(errNotInstalled()));
  // Magpie is absent here too, yet the answer concerns the tool, so the id is checked before the
  // program is looked for.
  EXPECT_EQ(missing->Restore(Context(), "vim").message(), msg::kUnknownTool);

  install(".codex");
  auto failing = isolated(test::standin(), {{"VELLOR_STANDIN_MAGPIE_FAIL", "ls"}});
  EXPECT_EQ(failing->Tools(Context(), "vellor-u1-").error.message(),
            "Magpie ls 失败：simulated failure of ls");
  auto refusing = isolated(test::standin(), {{"VELLOR_STANDIN_MAGPIE_FAIL", "codex"}});
  // Restore puts its own words before Magpie's message, whereas the Tools error above names the
  // failed command.
  EXPECT_EQ(refusing->Restore(Context(), "codex").message(),
            "没能还原：simulated failure of codex");
}

TEST_F(MagpieWiring, RestoreGivesTheToolItsOwnDefault) {
  install(".qoder");
  home_.write(".qoder/settings.json", R"({"model": "magpie/vellor-u1-g2-k3/m", "keep": 1})");
  auto app = isolated(test::standin());
  ASSERT_FALSE(app->Restore(Context(), "qoder"));
  // By its ID, not by the command the user types.
  ASSERT_EQ(runsOf("qoder").size(), 1u);
  EXPECT_EQ(runsOf("qoder")[0].cmd.args, (std::vector<std::string>{"qoder", "default"}));
  // Restoring removes the model key instead of writing another value, and the user's "keep"
  // survives.
  EXPECT_EQ(test::readJSON(home_.file(".qoder/settings.json")), (json::Value{{"keep", 1}}));
}

}  // namespace
}  // namespace vel::magpie
