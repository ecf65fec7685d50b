// The program killed in the middle of a draw, or of its undo: `velloran --serve` over
// the stand-in site and the stand-in Magpie, with one Magpie command held at its start
// (VELLOR_STANDIN_MAGPIE_HOLD) while the program is killed; the held command is then
// killed too (the program died between two commands) or let go (it died while the
// command ran). Whatever the moment, Magpie's settings.json and the shared
// instructions are as before or as after, never in between; a receipt on disk is
// readable and remembers the state before; and an undo after the restart gives the
// user's files back byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "app/draw.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "magpie/draw.h"
#include "magpie/settings_edit.h"
#include "serve_run.h"
#include "standins/site/server.h"
#include "testsupport/temp_dir.h"

namespace vel::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::readFile;
using testing::Serve;
using testing::waitFor;

const char kInstructions[] = "# 我的规则\n用中文回答。\n";

struct DrawKill : testing::KillTest {
  std::string settingsBefore;  // the user's settings.json

  std::string settingsPath() const { return engineHome() + "/.config/magpie/settings.json"; }
  std::string settings() const { return readFile(settingsPath()); }
  bool hasReceipt() const { return fs::exists(data + "/" + kDrawFile); }

  std::vector<std::string> magpieEnv() const {
    const std::string home = engineHome();
    return {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
            "CODEX_HOME=" + home + "/.codex", "CLAUDE_CONFIG_DIR=" + home + "/.claude",
            "PATH=/usr/bin:/bin"};
  }
  std::string magpie(std::vector<std::string> args) const {
    core::Command cmd;
    cmd.program = vel::testing::builtProgram("velloran-standin-magpie");
    cmd.args = std::move(args);
    cmd.env = magpieEnv();
    return core::systemProcessRunner().run(Context(), cmd).value.output;
  }
  std::string instructions() const { return magpie({"library", "instructions"}); }
  magpie::LibraryView library() const { return magpie::parseLibrary(magpie({"library"})); }

  std::optional<json::Value> draw(Serve& serve, const char* action) {
    return serve.post("/local/draw", core::format("{\"action\":\"%s\",\"group_id\":3}", action));
  }

  void killDuring(const char* action, const std::string& holding, bool release) {
    KillTest::killDuring([&](Serve& serve) { return draw(serve, action); }, holding, release);
  }

  void expectAsBefore() {
    EXPECT_EQ(settings(), settingsBefore);
    EXPECT_EQ(instructions(), kInstructions);
    magpie::LibraryView lib = library();
    EXPECT_FALSE(lib.tool);
    EXPECT_EQ(lib.readers, std::vector<std::string>{"opencode"});
  }
};

TEST_F(DrawKill, KilledAtAnyStepOfDrawOrUndoTheFilesAreBeforeOrAfter) {
  // The first run claims the data directory and picks Magpie's port; then the user's
  // own settings, instructions and coding tools.
  {
    auto serve = start();
    ASSERT_TRUE(serve->ready());
    auto imported = serve->post("/local/connect", R"({"group_id":3})");
    ASSERT_TRUE(imported && !imported->contains("error")) << (imported ? imported->dump() : "");
  }
  auto port = magpie::rawMember(settings(), "port");
  ASSERT_TRUE(port && *port) << settings();
  settingsBefore = "{\n    \"theme\": \"dark\",\n    \"port\": " + **port + "\n}\n";
  std::ofstream(settingsPath()) << settingsBefore;
  fs::create_directories(engineHome() + "/.codex");
  fs::create_directories(engineHome() + "/.claude");
  const std::string mine = tmp.write("mine.md", kInstructions);
  magpie({"library", "instructions", "set", mine});
  magpie({"library", "instructions", "agents", "opencode"});
  expectAsBefore();

  struct Case {
    const char* name;
    const char* action;
    const char* holding;
    bool release;
  } cases[] = {
      {"before the state before is read", "connect", "library", false},
      {"after the image model is set, before the tools are listed", "connect", "ls", false},
      {"before the image tool is added", "connect", "library mcp", false},
      {"while the image tool is added", "connect", "library mcp", true},
      {"while the note is written", "connect", "library instructions set", true},
      {"before the readers are set", "connect", "library instructions agents", false},
      {"after the image model is put back", "undo", "library instructions", false},
      {"while the note is taken out", "undo", "library instructions set", true},
      {"before the image tool is removed", "undo", "library mcp rm", false},
      {"while the image tool is removed", "undo", "library mcp rm", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool undoing = std::string(c.action) == "undo";
    std::string receiptBefore;
    if (undoing) {
      auto serve = start();
      auto on = draw(*serve, "connect");
      ASSERT_TRUE(on && !on->contains("error")) << (on ? on->dump() : "");
      receiptBefore = readFile(data + "/" + kDrawFile);
    }

    killDuring(c.action, c.holding, c.release);

    // Each file whole: as the step found it or as it leaves it.
    if (hasReceipt()) {
      DrawReceipt r;
      auto v = json::parse(readFile(data + "/" + kDrawFile));
      ASSERT_TRUE(v && !json::decode(*v, r)) << readFile(data + "/" + kDrawFile);
      EXPECT_EQ(r.before.model, "") << "the state before the first draw";
      EXPECT_FALSE(r.before.tool);
      if (undoing) {
        EXPECT_EQ(readFile(data + "/" + kDrawFile), receiptBefore) << "the receipt goes last";
      }
      const std::string drawn = magpie::setKey(settingsBefore, "imageGen", r.model).value();
      EXPECT_TRUE(settings() == settingsBefore || settings() == drawn) << settings();
      const std::string text = instructions();
      EXPECT_TRUE(text == kInstructions || (text.starts_with(std::string(kInstructions) + "\n" +
                                                             std::string(magpie::kNoteBegin)) &&
                                            text.ends_with(std::string(magpie::kNoteEnd) + "\n")))
          << text;
    } else {
      EXPECT_FALSE(undoing) << "the receipt went before Magpie Image was back";
      expectAsBefore();
    }

    // Started again, undo gives back exactly what was there before.
    auto serve = start();
    auto undone = draw(*serve, "undo");
    ASSERT_TRUE(undone);
    if (undone->contains("error")) {
      EXPECT_EQ((*undone)["error"]["code"], "not_drawing") << undone->dump();
      EXPECT_FALSE(hasReceipt());
    }
    expectAsBefore();
    EXPECT_FALSE(hasReceipt());
  }
}

}  // namespace
}  // namespace vel::app
