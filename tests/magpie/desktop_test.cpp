// Claude Desktop's profiles set up and undone through the stand-in Magpie, whose
// `claude-desktop provider magpie` writes a gateway profile into the temporary home's
// configuration library; and the desktop apps of macOS and Windows, whose programs
// (pgrep, osascript, open, plutil, powershell) the recording runner plays.

#include "magpie/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "magpie/messages.h"
#include "magpie/support.h"

namespace vel::magpie {
namespace {

using namespace std::chrono_literals;
using test::RecordingRunner;

constexpr char kKey[] = VEL_MAGPIE_DESKTOP_KEY;

// ---- pure helpers -----------------------------------------------------------------

TEST(MagpieDesktop, RowsTable) {
  const std::string p = "vellor-u1-g2-k3";
  // Each entry gives the model's listed name, its provider, a label, a family and a size. Three of
  // the seven are expected in no row: `gpt-5`, the subscription's model under `claude`, and the
  // one under `vellor-u12-g1-k1`, whose provider name begins with the same `vellor-u1` text as the
  // wanted ones.
  std::vector<GatewayModel> models = {
      {p + "/claude-sonnet-4", p, "claude-sonnet-4 · velloran · Claude", "sonnet", 1000000},
      {p + "/claude-opus-4", p, "claude-opus-4 · Velloran · Claude", "opus", 200000},
      {"vellor-u1-g5-k1/claude-haiku-4", "vellor-u1-g5-k1", "claude-haiku-4 · Relay", "haiku", 0},
      {p + "/gpt-5", p, "gpt-5", "", 400000},
      {"claude/claude-sonnet-4", "claude", "claude-sonnet-4 · subscription", "sonnet", 1000000},
      {"vellor-u12-g1-k1/claude-sonnet-4", "vellor-u12-g1-k1", "x", "", 0},
      {p + "/claude-sonnet-4[1m]", p, "", "sonnet", 1000000},
  };
  struct Case {
    const char* name;
    std::string selected;
    // The chosen model trades places with the first row; the rows between are not shifted. In the
    // second case `claude-sonnet-4` matches both the first row and the `[1m]` row at the end. The
    // later one wins and swaps with the first, giving `[1m]`, opus, haiku, plain sonnet. Moving it
    // to the front instead would have put plain sonnet second.
    std::vector<std::string> order;  // the rows' names
  } cases[] = {
      {"the chosen model first, the rest in the gateway's order but the swapped one",
       "claude-opus-4",
       {p + "/claude-opus-4", p + "/claude-sonnet-4", "vellor-u1-g5-k1/claude-haiku-4",
        p + "/claude-sonnet-4[1m]"}},
      {"the last listing of the chosen model counts",
       "claude-sonnet-4",
       {p + "/claude-sonnet-4[1m]", p + "/claude-opus-4", "vellor-u1-g5-k1/claude-haiku-4",
        p + "/claude-sonnet-4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = desktopRows(models, p, c.selected);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::string> names;
    for (const auto& r : *rows) names.push_back(r.name);
    EXPECT_EQ(names, c.order);
  }
  auto rows = desktopRows(models, p, "claude-opus-4").value();
  std::map<std::string, DesktopModelRow> by;
  // Indexed by name so the checks below don't depend on the row order, which the table above has
  // already settled.
  for (const auto& r : rows) by[r.name] = r;
  // Claude Desktop shows English channel names.
  EXPECT_EQ(by[p + "/claude-opus-4"].label, "claude-opus-4 · velloran · Claude");
  // The haiku row belongs to another provider and its label lacks the channel name, so the channel
  // and the provider's ID are appended to tell it apart.
  EXPECT_EQ(by["vellor-u1-g5-k1/claude-haiku-4"].label,
            "claude-haiku-4 · Relay · velloran · vellor-u1-g5-k1");
  // With an empty label the model's full name stands in, followed by the same channel and provider
  // suffix.
  EXPECT_EQ(by[p + "/claude-sonnet-4[1m]"].label, p + "/claude-sonnet-4[1m] · velloran · " + p);
  EXPECT_TRUE(by[p + "/claude-sonnet-4"].supports1m);
  // Both sonnet entries have a size of 1000000, so the size alone does not decide the flag: a name
  // that already ends in `[1m]` must not be offered the variant again. Opus, at 200000, lacks it
  // because of its size.
  EXPECT_FALSE(by[p + "/claude-sonnet-4[1m]"].supports1m) << "already the 1M variant";
  EXPECT_FALSE(by[p + "/claude-opus-4"].supports1m);
  EXPECT_EQ(by[p + "/claude-opus-4"].family, "opus");

  // A gateway that names Claude Desktop's models with dots.
  std::vector<GatewayModel> dotted = {{"magpie." + p + ".claude-opus-4", p, "o", "", 0}};
  // Here the provider's ID sits between a `magpie.` prefix and the model name, with dots instead
  // of a slash, and the family is empty. The row must still be recognised as this provider's
  // `claude-opus-4`.
  EXPECT_TRUE(desktopRows(dotted, p, "claude-opus-4"));
  // Another group's model is not the provider's.
  EXPECT_EQ(desktopRows(models, p, "claude-haiku-4").error().message(),
            msg::kDesktopModelNotListed);
}

// Paths taken from the environment count only when absolute. A relative HOME on macOS yields no
// folder at all, a relative LOCALAPPDATA falls back to `AppData/Local` under USERPROFILE, and a
// relative XDG_CONFIG_HOME falls back to `.config` under HOME.
TEST(MagpieDesktop, LibrariesTable) {
  testing::TempDir local;
  // The empty files exist to create their folders. The packages are made in the opposite order to
  // the one expected, so the result must be sorted with the plain folder first, and the Codex
  // package is there to be passed over.
  local.write("Packages/Claude_pzs8sxrjxfjjc/x", "");
  local.write("Packages/AnthropicPBC.Claude_1/x", "");
  local.write("Packages/OpenAI.Codex_2/x", "");
  const std::string lib = "Claude-3p/configLibrary";
  struct Case {
    const char* name;
    Os goos;
    std::vector<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"macOS", Os::darwin, {"HOME=/Users/me"}, {"/Users/me/Library/Application Support/" + lib}},
      {"macOS without a home", Os::darwin, {"HOME=relative"}, {}},
      {"Windows, with its Store packages",
       Os::windows,
       {"LOCALAPPDATA=" + local.path()},
       {local.path() + "/" + lib,
        local.path() + "/Packages/AnthropicPBC.Claude_1/LocalCache/Local/" + lib,
        local.path() + "/Packages/Claude_pzs8sxrjxfjjc/LocalCache/Local/" + lib}},
      {"Windows without LOCALAPPDATA",
       Os::windows,
       {"LOCALAPPDATA=AppData", "USERPROFILE=/home/u"},
       {"/home/u/AppData/Local/" + lib}},
      {"Linux", Os::linux_, {"HOME=/home/u", "XDG_CONFIG_HOME=/cfg"}, {"/cfg/" + lib}},
      {"Linux, relative XDG",
       Os::linux_,
       {"HOME=/home/u", "XDG_CONFIG_HOME=cfg"},
       {"/home/u/.config/" + lib}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claudeLibraries(c.goos, c.env), c.want);
  }
}

TEST(MagpieDesktop, BundleIdentifierAndScripts) {
  // White space between the key and its string, and around the value itself, is dropped. A padded
  // identifier would not match the application's.
  EXPECT_EQ(bundleIDInPlist("<dict>\n\t<key>CFBundleIdentifier</key>\n\t<string> com.anthropic."
                            "claudefordesktop </string>\n</dict>"),
            "com.anthropic.claudefordesktop");
  // An empty value does not end the search: the next occurrence of the key is tried and gives
  // `b.c`.
  EXPECT_EQ(bundleIDInPlist("<key>CFBundleIdentifier</key><string></string>"
                            "<key>CFBundleIdentifier</key> <string>b.c</string>"),
            "b.c");
  // A string without its closing tag gives nothing rather than the partial `a.b`.
  EXPECT_EQ(bundleIDInPlist("<key>CFBundleIdentifier</key><string>a.b"), "");
  // The explicit length keeps the text from ending at the embedded NUL: 8 characters of
  // `bplist00`, 2 control bytes, 18 of the key and the literal's own terminator make 29. The
  // literal is split after `\x01` because the C and F that follow are hex digits and would be read
  // as part of the escape.
  EXPECT_EQ(bundleIDInPlist(std::string("bplist00\0\x01"
                                        "CFBundleIdentifier",
                                        29)),
            "");

  const DesktopApp* claude = desktopOf("claude-desktop");
  ASSERT_NE(claude, nullptr);
  std::string state =
      desktopScript(*claude, DesktopAction::state, "C:\\Users\\O'Neil\\AppData\\Local");
  // The packages are looked up by these exact names, and the script reports its finding as a
  // printed word such as `running`, which is what the Windows test below feeds back as
  // PowerShell's answer.
  EXPECT_NE(state.find("@('Claude', 'AnthropicPBC.Claude')"), std::string::npos) << state;
  // A quote in the path cannot end the string it stands in.
  EXPECT_NE(state.find("'C:\\Users\\O''Neil\\AppData\\Local\\AnthropicClaude\\claude.exe'"),
            std::string::npos)
      << state;
  EXPECT_NE(state.find("'running'"), std::string::npos);
  std::string restart = desktopScript(*desktopOf("codex"), DesktopAction::restart, "");
  EXPECT_NE(restart.find("@('OpenAI.Codex')"), std::string::npos);
  // Exit code 2 is the script's way to say the app would not quit. The Windows test maps it to its
  // own message, apart from other failures, so the two sides must agree on the number.
  EXPECT_NE(restart.find("exit 2"), std::string::npos);
  // The ID names the desktop app, not the command line tool: `claude` alone finds nothing, and
  // RestartApp on it answers that there is no such desktop app.
  EXPECT_EQ(desktopOf("claude"), nullptr);
}

// ---- setting up Claude Desktop through the stand-in ------------------------------

class ClaudeDesktopSetup : public test::EngineTest {
 protected:
  // Every test starts from a Claude Desktop that already has a profile of the user's applied, so
  // undoing can be checked against something real. RefusalsChangeNoProfile calls this again
  // between its cases to write both files afresh.
  void SetUp() override {
    home_.write(lib("_meta.json"), R"({"appliedId": "mine"})");
    home_.write(lib("mine.json"), R"({"inferenceProvider": "firstParty"})");
    provider_ = test::sampleProvider();
    provider_.name = "velloran · Claude";
    // `gpt-5` is imported along with the two Claude models but must never reach the profile, which
    // is why the tests expect two rows from three models.
    provider_.models = {"claude-sonnet-4", "claude-opus-4", "gpt-5"};
  }

  // Gives an App whose Magpie already knows the sample provider, since SetTool depends on the
  // gateway listing its models. The check is an EXPECT because gtest's ASSERT macros return
  // without a value and cannot be used in a function that returns one.
  std::unique_ptr<App> started(const Knobs& knobs = {}) {
    auto app = isolated(test::standin(), knobs);
    auto [applied, e] = app->Apply(Context(), provider_, false);
    EXPECT_FALSE(e) << e.message();
    return app;
  }

  static std::string lib(const std::string& name) {
    return ".config/Claude-3p/configLibrary/" + name;
  }
  json::Value file(const std::string& name) { return test::readJSON(home_.file(lib(name))); }
  json::Value models() { return file("magpie.json")["inferenceModels"]; }
  json::Value receipt() {
    return test::readJSON(home_.file(".config/magpie/" + std::string(kDesktopReceipt)));
  }
  bool wired() {
    // Reads Magpie's own state file and not this program's receipt, so it shows what Magpie was
    // really told. Anything but a literal `true` there counts as not wired.
    return test::readJSON(home_.file(".config/magpie/state.json"))["desktop"]["wired"] == true;
  }
  std::string model(const std::string& name) { return provider_.id + "/" + name; }
  // Counts how often Magpie was asked to go back to its default. The final state alone could not
  // tell an undo that skipped this command from one that ran it twice.
  size_t unwirings() {
    size_t n = 0;
    for (const auto& line : commandLines()) n += line == "claude-desktop default";
    return n;
  }
  // Wires Claude Desktop as the user would have in Magpie, before this program.
  void wiredByTheUser(App& app) {
    auto [out, e] =
        AppInternals::output(app, test::standin(), {"claude-desktop", "provider", "magpie"});
    ASSERT_FALSE(e) << out;
  }
  // Library files as JSON, backups left out.
  std::map<std::string, json::Value> library() {
    // Snapshots are compared before a setup and after its undo. A profile that was added and not
    // removed shows up as an extra name, and leaving out the backups keeps the comparison
    // independent of whether the undo clears them away.
    std::map<std::string, json::Value> out;
    for (const auto& e : std::filesystem::directory_iterator(home_.file(lib("")))) {
      std::string name = e.path().filename().string();
      if (core::endsWith(name, kDesktopBackup)) continue;
      out[name] = test::readJSON(e.path().string());
    }
    return out;
  }

  engine::Provider provider_;
};

TEST_F(ClaudeDesktopSetup, ConfiguringTwiceThenUndoingPutsEverythingBack) {
  auto app = started();
  // Taken after the import but before the setup: the import itself is not undone by Restore, so
  // the snapshot must already include whatever it did.
  auto original = library();

  // The `[1m]` mark is accepted in the request but dropped from what is stored. Both the first row
  // and the receipt's model below carry the plain name.
  ASSERT_FALSE(app->SetTool(Context(), "claude-desktop", model("claude-opus-4[1m]")));
  EXPECT_TRUE(wired());
  json::Value opus = models();
  ASSERT_TRUE(opus.is_array()) << file("magpie.json").dump();
  ASSERT_EQ(opus.size(), 2u);
  // Comparing the whole object also proves that opus has no `supports1m` member. The sonnet row
  // checked next does have it.
  EXPECT_EQ(opus[0], (json::Value{{"name", model("claude-opus-4")},
                                  {"labelOverride", "claude-opus-4 · velloran · Claude"},
                                  {"anthropicFamilyTier", "opus"}}));
  EXPECT_EQ(opus[1]["supports1m"], true);
  EXPECT_EQ(file("magpie.json")["inferenceGatewayApiKey"], kKey) << "Magpie's other keys stay";
  // Written whole, top-level keys in order, private.
  std::string text = home_.read(lib("magpie.json"));
  // Parsed JSON would hide the order, so the positions are compared in the raw text.
  EXPECT_LT(text.find("\"inferenceGatewayApiKey\""), text.find("\"inferenceModels\""));
  EXPECT_LT(text.find("\"inferenceModels\""), text.find("\"inferenceProvider\""));
  json::Value kept = receipt();
  EXPECT_EQ(kept["model"], model("claude-opus-4"));
  EXPECT_EQ(kept["wiring_saved"], true);
  EXPECT_EQ(kept["was_wired"], false);
  ASSERT_EQ(kept["profiles"].size(), 1u);
  EXPECT_EQ(kept["profiles"][0]["path"], home_.file(lib("magpie.json")));
  // The receipt keeps the list as it was written. Comparing it with the file later is how a list
  // the user has changed since is told from one that may be taken back.
  EXPECT_EQ(kept["profiles"][0]["wrote"], opus);
  // The backup holds the profile as Magpie wrote it, with Magpie's own list.
  json::Value magpies = test::readJSON(home_.file(lib("magpie.json") + kDesktopBackup));
  // `before` must be the list Magpie wrote when it was wired, not the user's earlier state,
  // because the list is put back separately from the wiring.
  EXPECT_EQ(kept["profiles"][0]["before"], magpies["inferenceModels"]);
  struct stat st {};
  ASSERT_EQ(::stat(home_.file(lib("magpie.json") + kDesktopBackup).c_str(), &st), 0);
  // The mask drops the file type bits. The backup holds the gateway key as well, so nobody but its
  // owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AppInternals::claudeDesktopModel(*app), model("claude-opus-4"));

  // The [1m] mark gives the same rows; another model only reorders them.
  ASSERT_FALSE(app->SetTool(Context(), "claude-desktop", model("claude-opus-4")));
  EXPECT_EQ(models(), opus);
  ASSERT_FALSE(app->SetTool(Context(), "claude-desktop", model("claude-sonnet-4")));
  EXPECT_EQ(models()[0]["name"], model("claude-sonnet-4"));
  // A repeated setup must not record its own earlier list as `before`. If it did, undoing would
  // put back the rows of the first setup instead of Magpie's.
  EXPECT_EQ(receipt()["profiles"][0]["before"], magpies["inferenceModels"]);

  // The tool row shows it.
  auto [tools, e] = app->Tools(Context(), "vellor-u7-");
  ASSERT_FALSE(e) << e.message();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].id, "claude-desktop");
  EXPECT_EQ(tools[0].model, model("claude-sonnet-4"));
  EXPECT_EQ(tools[0].status, "configured");

  ASSERT_FALSE(app->Restore(Context(), "claude-desktop"));
  EXPECT_EQ(library(), original);
  EXPECT_FALSE(wired());
  // `was_wired` was false, so undoing also asks Magpie to unwire, exactly once. That is what takes
  // `magpie.json` away again and lets the library match the snapshot.
  EXPECT_EQ(unwirings(), 1u);
  // The receipt is emptied rather than deleted. With no profiles and `wiring_saved` false, the
  // second Restore below finds no work and does not call Magpie again.
  EXPECT_EQ(
      receipt(),
      (json::Value{
          {"model", ""}, {"profiles", nullptr}, {"was_wired", false}, {"wiring_saved", false}}));
  EXPECT_EQ(AppInternals::claudeDesktopModel(*app), "");
  // Undoing again has nothing left to do.
  ASSERT_FALSE(app->Restore(Context(), "claude-desktop"));
  EXPECT_EQ(unwirings(), 1u);
}

TEST_F(ClaudeDesktopSetup, AClaudeDesktopWiredBeforeStaysWired) {
  auto app = started();
  wiredByTheUser(*app);
  ASSERT_FALSE(app->SetTool(Context(), "claude-desktop", model("claude-opus-4")));
  // Recorded at the first setup. It decides the end of this test: the undo puts the list back but
  // leaves the wiring, since the user had it before.
  EXPECT_EQ(receipt()["was_wired"], true);

  // The user reorders the list between two setups: that order is what undo restores.
  json::Value mine = json::Value::array({json::Value{{"name", model("claude-sonnet-4")}}});
  json::Value edited = file("magpie.json");
  edited["inferenceModels"] = mine;
  // The file's list now differs from the one in the receipt, so the next setup must take it for
  // the user's and keep it as the new `before`. This is the opposite of the previous test, where
  // an untouched list left `before` as it was.
  home_.write(lib("magpie.json"), edited.dump(2));
  ASSERT_FALSE(app->SetTool(Context(), "claude-desktop", model("claude-sonnet-4")));
  // Proves that the setup really replaced the user's list; without this the check after Restore
  // could pass with nothing having happened.
  EXPECT_NE(models(), mine);

  ASSERT_FALSE(app->Restore(Context(), "claude-desktop"));
  EXPECT_EQ(models(), mine);
  EXPECT_TRUE(wired());
  EXPECT_EQ(file("_meta.json")["appliedId"], "magpie");
  EXPECT_EQ(unwirings(), 0u);
  EXPECT_EQ(receipt()["profiles"], nullptr);
}

TEST_F(ClaudeDesktopSetup, UndoLeavesAUserEditedProfileAndMagpiesWiringAlone) {
  auto app = started();
  ASSERT_FALSE(app->SetTool(Context(), "claude-desktop", model("claude-opus-4")));
  json::Value edited = file("magpie.json");
  edited["inferenceModels"] = json::Value::array({json::Value{{"name", "my-own"}}});
  // Kept as raw bytes so that even a rewrite with the same content but another layout fails the
  // comparison after Restore.
  std::string bytes = edited.dump(4);
  home_.write(lib("magpie.json"), bytes);

  EXPECT_EQ(AppInternals::claudeDesktopModel(*app), "") << "no longer what was set up";
  ASSERT_FALSE(app->Restore(Context(), "claude-desktop"));
  EXPECT_EQ(home_.read(lib("magpie.json")), bytes);
  // `was_wired` was false here, so an unedited profile would have been unwired. The edit shows
  // that the user relies on this profile now, and unwiring would take it away from them.
  EXPECT_TRUE(wired());
  EXPECT_EQ(unwirings(), 0u);
  // The receipt gives up its claim although nothing was put back, so a later Restore will not act
  // on the user's profile either.
  EXPECT_EQ(receipt()["profiles"], nullptr);
  EXPECT_EQ(receipt()["wiring_saved"], false);
}

TEST_F(ClaudeDesktopSetup, UndoWhenMagpieTookItsProfileAwayStillUnwires) {
  auto app = started();
  ASSERT_FALSE(app->SetTool(Context(), "claude-desktop", model("claude-opus-4")));
  // A missing profile has no list to put back and must not be mistaken for one the user edited.
  // Magpie still has to be told to unwire, which makes `mine` the applied profile again.
  ASSERT_EQ(::unlink(home_.file(lib("magpie.json")).c_str()), 0);
  ASSERT_FALSE(app->Restore(Context(), "claude-desktop"));
  EXPECT_EQ(unwirings(), 1u);
  EXPECT_FALSE(wired());
  EXPECT_EQ(file("_meta.json")["appliedId"], "mine");
}

TEST_F(ClaudeDesktopSetup, RefusalsChangeNoProfile) {
  struct Case {
    const char* name;
    std::string model;
    std::function<void()> prepare;  // after the import
    bool fakeWiring;                // Magpie's wiring succeeds without doing anything
    std::string error;
  } cases[] = {
      {"a subscription model", "claude/claude-opus-4", [] {}, false, msg::kDesktopNotSiteModel},
      {"not a Claude model", model("gpt-5"), [] {}, false, msg::kDesktopNotServed},
      {"not served", model("claude-haiku-9"), [] {}, false, msg::kDesktopNotServed},
      {"the applied profile is not a gateway profile", model("claude-opus-4"), [] {}, true,
       msg::kDesktopNotGateway},
      {"no applied profile", model("claude-opus-4"),
       [this] { ::unlink(home_.file(lib("_meta.json")).c_str()); }, true, msg::kDesktopNoProfile},
      {"an applied ID with a path", model("claude-opus-4"),
       [this] { home_.write(lib("_meta.json"), R"({"appliedId": "../mine"})"); }, true,
       msg::kDesktopBadApplied},
      {"a profile that is not JSON", model("claude-opus-4"),
       [this] { home_.write(lib("mine.json"), "{\"inferenceProvider\": \"gateway\","); }, true,
       "Claude Desktop 配置不是有效 JSON，未覆盖：mine.json"},
      {"a profile named twice in one member", model("claude-opus-4"),
       [this] {
         // Many JSON parsers accept a repeated member and keep one value, so writing the file
         // again would silently lose the other. Such a file is refused like a broken one.
         home_.write(
             lib("mine.json"),
             R"({"inferenceProvider": "gateway", "inferenceModels": [], "inferenceModels": 1})");
       },
       true, "Claude Desktop 配置不是有效 JSON，未覆盖：mine.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so the files an earlier case removed or broke are written again,
    // and a new runner drops the answer installed by the case before.
    SetUp();
    runner_ = std::make_shared<RecordingRunner>();
    if (c.fakeWiring) {
      runner_->answer = [](const core::Command& cmd) -> std::optional<Outcome<core::RunOutput>> {
        if (core::join(cmd.args, " ") == "claude-desktop provider magpie") {
          return test::ranWith("Claude Desktop now uses the magpie gateway\n");
        }
        return std::nullopt;
      };
    }
    auto app = started();
    c.prepare();
    // Read after `prepare`, since some cases change this very file; the comparison is with the
    // state just before SetTool.
    std::string mine = home_.read(lib("mine.json"));
    EXPECT_EQ(app->SetTool(Context(), "claude-desktop", c.model).message(), c.error);
    EXPECT_EQ(home_.read(lib("mine.json")), mine);
    EXPECT_EQ(home_.read(lib("mine.json") + kDesktopBackup), "");
    // Depending on how far the setup got, there may be no receipt at all or one without profiles.
    // Either way there must be nothing for a later undo to act on.
    EXPECT_TRUE(receipt().is_null() || receipt()["profiles"].is_null()) << receipt().dump();
    app->Close();
  }
}

TEST_F(ClaudeDesktopSetup, AnUnreadableReceiptIsNeverOverwritten) {
  auto app = started();
  // Cut off in the middle of a list. The receipt is the record of what to put back, so replacing
  // it would lose the way to undo an earlier setup.
  home_.write(".config/magpie/" + std::string(kDesktopReceipt), "[1, 2");
  EXPECT_EQ(app->SetTool(Context(), "claude-desktop", model("claude-opus-4")).message(),
            msg::kDesktopReceiptUnreadable);
  EXPECT_EQ(app->Restore(Context(), "claude-desktop").message(), msg::kDesktopReceiptUnreadable);
  EXPECT_EQ(home_.read(".config/magpie/" + std::string(kDesktopReceipt)), "[1, 2");
  EXPECT_FALSE(wired()) << "Magpie is not asked before the receipt reads";
}

TEST_F(ClaudeDesktopSetup, MagpiesFailuresNeverShowItsKey) {
  auto app = started(
      {{"VELLOR_STANDIN_MAGPIE_FAIL", "claude-desktop"},
       {"VELLOR_STANDIN_MAGPIE_FAIL_MESSAGE", std::string("gateway key ") + kKey + " refused"}});
  EXPECT_EQ(app->SetTool(Context(), "claude-desktop", model("claude-opus-4")).message(),
            "接入 Claude Desktop 失败：gateway key •••• refused");
}

TEST_F(ClaudeDesktopSetup, AProfilesModeIsKept) {
  auto app = started();
  // Wiring first makes `magpie.json` exist, so its mode can be changed before the setup rewrites
  // it. A new file's default mode would prove nothing.
  wiredByTheUser(*app);
  ::chmod(home_.file(lib("magpie.json")).c_str(), 0644);
  ASSERT_FALSE(app->SetTool(Context(), "claude-desktop", model("claude-opus-4")));
  struct stat st {};
  ASSERT_EQ(::stat(home_.file(lib("magpie.json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// ---- desktop apps ----------------------------------------------------------------

class DesktopApps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two kinds of Info.plist: Claude's is XML and can be searched as text, while ChatGPT's begins
    // like a binary one and has to go through plutil. The length of 10 keeps the NUL inside the
    // second.
    apps_.write("Claude.app/Contents/Info.plist",
                "<plist><dict><key>CFBundleIdentifier</key>\n<string>com.anthropic."
                "claudefordesktop</string></dict></plist>");
    apps_.write("ChatGPT.app/Contents/Info.plist", std::string("bplist00\0\x05", 10));
    // Detached starts are recorded and not carried out; the bundle here has no program in it to
    // run.
    runner_->fake_detach = true;
    runner_->answer = [this](const core::Command& cmd) -> std::optional<Outcome<core::RunOutput>> {
      std::string name = core::baseName(cmd.program);
      // `running_` counts down with each answer: at 2, pgrep finds the app twice and then no more.
      // The test for a positive value comes first so the count stops at zero. The lambda reads the
      // members at each call, so a test may change them after its App is built.
      if (name == "pgrep") return test::ranWith("", running_ > 0 && running_-- ? 0 : 1);
      if (name == "plutil") return test::ranWith("com.openai.codex\n");
      if (name == "osascript") return test::ranWith("", quits_ ? 0 : 1);
      if (name == "pkill" || name == "open") return test::ranWith("");
      if (name == "powershell") return powershell_;
      return test::ranWith("unexpected", 127);
    };
  }

  // An App on `goos`, the user's own or an isolated run's.
  std::unique_ptr<App> app(Os goos, bool isolated, bool withApps = true) {
    Options options;
    options.binary = test::standin();
    if (withApps) options.applications = apps_.path();
    if (isolated) options.environment = test::isolatedEnvironment(home_.path());
    Hooks hooks;
    hooks.goos = goos;
    hooks.runner = runner_;
    // Short enough that the case where the app never quits ends quickly, yet long enough for the
    // repeated pgrep calls in the other cases.
    hooks.quit_wait = 400ms;
    hooks.environ = [this] {
      auto env = test::plainEnvironment();
      env.push_back("HOME=" + home_.path());
      env.push_back("LOCALAPPDATA=C:\\Users\\me\\AppData\\Local");
      return env;
    };
    // The App takes the runner that `runner_` holds now. Tests that swap the runner must do so
    // before calling this, or the calls land in the old one.
    return std::make_unique<App>(std::move(options), std::move(hooks));
  }

  std::vector<std::string> programs() {
    std::vector<std::string> out;
    for (const auto& c : runner_->calls()) {
      // A call without arguments keeps the space after its program name, which is why the restart
      // table expects `detach Claude ` with one at the end.
      out.push_back(c.kind + " " + core::baseName(c.cmd.program) + " " +
                    core::join(c.cmd.args, " "));
    }
    return out;
  }

  testing::TempDir home_;
  testing::TempDir apps_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  int running_ = 0;  // how many more times pgrep finds the app
  bool quits_ = true;
  Outcome<core::RunOutput> powershell_ = test::ranWith("running\r\n");
};

TEST_F(DesktopApps, LinuxHasNone) {
  auto onLinux = app(Os::linux_, false);
  EXPECT_EQ(AppInternals::desktopState(*onLinux, Context(), "claude-desktop"), "");
  EXPECT_EQ(onLinux->RestartApp(Context(), "claude-desktop").message(), msg::kNoDesktopHere);
  // An unknown ID has its own message even on Linux, so the ID is checked before the platform.
  EXPECT_EQ(onLinux->RestartApp(Context(), "claude").message(), msg::kNoDesktopApp);
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(DesktopApps, MacStateByBundleIdentifier) {
  auto mac = app(Os::darwin, false);
  EXPECT_EQ(AppInternals::desktopState(*mac, Context(), "claude-desktop"), "installed");
  running_ = 1;
  EXPECT_EQ(AppInternals::desktopState(*mac, Context(), "claude-desktop"), "running");
  // ChatGPT.app's binary Info.plist is read by plutil.
  EXPECT_EQ(AppInternals::desktopState(*mac, Context(), "codex"), "installed");
  auto calls = programs();
  std::string plist = apps_.file("ChatGPT.app/Contents/Info.plist");
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "run plutil -extract CFBundleIdentifier raw -o - " + plist),
            calls.end());
  // The pattern is the path of the bundle's program folder, so another copy of the app elsewhere
  // or a process with a similar name is not counted as this one.
  EXPECT_EQ(calls.back(), "run pgrep -f " + apps_.file("ChatGPT.app") + "/Contents/MacOS/");

  // An isolated run without its own applications folder looks at no real app.
  runner_ = std::make_shared<RecordingRunner>();
  // Isolated and with no applications folder given, so an empty answer without a single call is
  // the proof that the machine's own folders were not searched.
  EXPECT_EQ(AppInternals::desktopState(*app(Os::darwin, true, false), Context(), "claude-desktop"),
            "");
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(DesktopApps, MacRestartTable) {
  const std::string claude = apps_.file("Claude.app");
  const std::string inside = claude + "/Contents/MacOS/";
  const std::string quit =
      "run osascript -e tell application id \"com.anthropic.claudefordesktop\" to quit";
  struct Case {
    const char* name;
    bool isolated;
    int running;  // pgrep answers found this many times
    bool quits;
    std::string error;
    // Traced for `running` at 2: the first pgrep finds the app, the quit request is sent, the
    // second still finds it, the third does not, and the app is opened. When osascript fails, or
    // the run is isolated, pkill takes the place of the polite request. The last case leaves this
    // empty because its number of pgrep calls depends on timing.
    std::vector<std::string> calls;
  } cases[] = {
      {"not running: opened",
       false,
       0,
       true,
       "",
       {"run pgrep -f " + inside, "run open -a " + claude}},
      {"asked to quit, then opened",
       false,
       2,
       true,
       "",
       {"run pgrep -f " + inside, quit, "run pgrep -f " + inside, "run pgrep -f " + inside,
        "run open -a " + claude}},
      {"does not answer the request: terminated",
       false,
       1,
       false,
       "",
       {"run pgrep -f " + inside, quit, "run pkill -TERM -f " + inside, "run pgrep -f " + inside,
        "run open -a " + claude}},
      {"isolated: terminated and started directly",
       true,
       1,
       true,
       "",
       {"run pgrep -f " + inside, "run pkill -TERM -f " + inside, "run pgrep -f " + inside,
        "detach Claude "}},
      {"never quits: not started twice", false, 1000, true, msg::kDesktopAppStays, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<RecordingRunner>();
    // The order matters: SetUp installs the answers on whatever `runner_` points to, so the new
    // runner has to be in place first.
    SetUp();
    running_ = c.running;
    quits_ = c.quits;
    auto mac = app(Os::darwin, c.isolated);
    EXPECT_EQ(mac->RestartApp(Context(), "claude-desktop").message(), c.error);
    auto calls = programs();
    if (c.error.empty()) {
      EXPECT_EQ(calls, c.calls);
    } else {
      for (const auto& call : calls) {
        // An app that is still running must not be started a second time, by either of the two
        // ways of starting it.
        EXPECT_FALSE(core::startsWith(call, "run open") || core::startsWith(call, "detach"))
            << call;
      }
    }
  }
  runner_ = std::make_shared<RecordingRunner>();
  SetUp();
  auto detached = app(Os::darwin, true);
  running_ = 0;
  ASSERT_FALSE(detached->RestartApp(Context(), "claude-desktop"));
  ASSERT_EQ(runner_->calls().back().kind, "detach");
  // Checked on the call itself because `programs` keeps just the base name. An isolated run starts
  // the program inside the bundle directly instead of using `open`.
  EXPECT_EQ(runner_->calls().back().cmd.program, inside + "Claude");

  std::filesystem::remove_all(claude);
  EXPECT_EQ(app(Os::darwin, false)->RestartApp(Context(), "claude-desktop").message(),
            msg::kDesktopAppMissing);
}

TEST_F(DesktopApps, WindowsThroughPowerShell) {
  auto windows = app(Os::windows, false);
  EXPECT_EQ(AppInternals::desktopState(*windows, Context(), "claude-desktop"), "running");
  EXPECT_EQ(AppInternals::desktopState(*windows, Context(), "claude-desktop"), "running");
  // The second question is answered from the first reading. Starting PowerShell is slow, which the
  // limit of 40 seconds checked below also allows for.
  ASSERT_EQ(runner_->callsOf("powershell").size(), 1u) << "read once, then reused for a while";
  auto ps = runner_->callsOf("powershell")[0].cmd;
  ASSERT_EQ(ps.args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(ps.args.begin(), ps.args.begin() + 3),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  EXPECT_NE(ps.args[3].find("C:\\Users\\me\\AppData\\Local\\AnthropicClaude\\claude.exe"),
            std::string::npos);
  EXPECT_EQ(ps.limit, 40s);

  struct Case {
    const char* name;
    Outcome<core::RunOutput> answer;
    std::string error;
  } cases[] = {
      {"restarted", test::ranWith(""), ""},
      {"would not quit", test::ranWith("", 2), msg::kDesktopAppStays},
      {"failed", test::ranWith("  Access is denied.\r\n", 1), "没能重启：Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake reads this member at each call, so one App can be given all three results: 0
    // succeeds, 2 means the app stayed open, and 1 shows PowerShell's own output with the
    // surrounding white space trimmed.
    powershell_ = c.answer;
    EXPECT_EQ(windows->RestartApp(Context(), "claude-desktop").message(), c.error);
  }
  // A restart forgets what was read before it.
  powershell_ = test::ranWith("installed\r\n");
  EXPECT_EQ(AppInternals::desktopState(*windows, Context(), "claude-desktop"), "installed");

  runner_ = std::make_shared<RecordingRunner>();
  auto isolated = app(Os::windows, true);
  EXPECT_EQ(AppInternals::desktopState(*isolated, Context(), "codex"), "");
  // On macOS an isolated run can still restart an app in the folder it was given. On Windows it is
  // refused outright, and the empty call list shows that PowerShell was not even started.
  EXPECT_EQ(isolated->RestartApp(Context(), "codex").message(), msg::kIsolatedRestart);
  EXPECT_TRUE(runner_->calls().empty());
}

}  // namespace
}  // namespace vel::magpie
