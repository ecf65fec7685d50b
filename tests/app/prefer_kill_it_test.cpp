// The program killed in the middle of subscription first, or of its undo: `velloran
// --serve` over the stand-in site and the stand-in Magpie, with one Magpie command held
// at its start (VELLOR_STANDIN_MAGPIE_HOLD) while the program is killed. The held
// command is then killed too (the program died between two commands) or let go (it
// died while a command ran). Whatever the moment, the user's files (the tool's own
// settings file, prefer.json) are as before or as after, never in between, and an
// undo after the restart gives back exactly what was there before.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/prefer.h"
#include "core/json.h"
#include "core/text.h"
#include "serve_run.h"
#include "standins/site/server.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace vel::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::gone;
using testing::readFile;
using testing::Serve;
using testing::waitFor;

const char kCodexConfig[] = "model = \"gpt-5\"\napproval = \"never\"\n";
const char kCodexOnChain[] = "model = \"magpie/group/vellor-gpt-first\"\napproval = \"never\"\n";

struct KillFixture : testing::KillTest {
  const std::vector<std::string> subscriptions = {
      "VELLOR_STANDIN_MAGPIE_SUBSCRIPTIONS=codex=gpt-5,gpt-5-mini"};

  std::string codex() const { return readFile(engineHome() + "/.codex/config.toml"); }
  std::string receipts() const { return readFile(data + "/" + kPreferFile); }
  bool hasReceipts() const { return fs::exists(data + "/" + kPreferFile); }

  std::unique_ptr<Serve> start(const std::string& holding = "") {
    return KillTest::start(holding, subscriptions);
  }

  void killDuring(const std::string& action, const std::string& holding, bool release) {
    auto post = [&](Serve& serve) {
      return serve.post("/local/tool", "{\"action\":\"" + action + "\",\"id\":\"codex\"}");
    };
    KillTest::killDuring(post, holding, release, std::chrono::seconds(30), subscriptions);
  }
};

TEST_F(KillFixture, KilledAtAnyStepOfPreferOrUndoTheFilesAreBeforeOrAfter) {
  // The first run claims the data directory, imports the OpenAI group and finds Codex
  // with the user's own settings file.
  {
    auto serve = start();
    ASSERT_TRUE(serve->ready());
    auto imported = serve->post("/local/connect", R"({"group_id":3})");
    ASSERT_TRUE(imported && !imported->contains("error")) << (imported ? imported->dump() : "");
    fs::create_directories(engineHome() + "/.codex");
    std::ofstream(engineHome() + "/.codex/config.toml") << kCodexConfig;
    ASSERT_EQ(codex(), kCodexConfig);
  }

  struct Case {
    const char* name;
    const char* action;  // the change that is killed
    const char* holding;
    bool release;
  } cases[] = {
      {"before the chain is read", "prefer", "group", false},
      {"between adding the chain and naming it", "prefer", "group set", false},
      {"before the tool is pointed at the chain", "prefer", "codex", false},
      {"while the tool is being pointed at the chain", "prefer", "codex", true},
      {"before the tool is set back", "unprefer", "codex", false},
      {"while the tool is being set back", "unprefer", "codex", true},
      {"before the chain is removed", "unprefer", "group rm", false},
      {"while the chain is being removed", "unprefer", "group rm", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool undoing = std::string(c.action) == "unprefer";
    if (undoing) {
      auto serve = start();
      auto on = serve->post("/local/tool", R"({"action":"prefer","id":"codex"})");
      ASSERT_TRUE(on && !on->contains("error")) << (on ? on->dump() : "");
      ASSERT_EQ(codex(), kCodexOnChain);
    }
    const std::string receiptsBefore = receipts();

    killDuring(c.action, c.holding, c.release);

    // Each file is whole: as the change found it, or as the change leaves it.
    const std::string file = codex();
    EXPECT_TRUE(file == kCodexConfig || file == kCodexOnChain) << file;
    if (hasReceipts()) {
      PreferRecords r;
      auto v = json::parse(receipts());
      ASSERT_TRUE(v && !json::decode(*v, r)) << receipts();
      ASSERT_TRUE(r.contains("codex"));
      EXPECT_EQ(r["codex"].before, "gpt-5");
      if (undoing) {
        EXPECT_EQ(receipts(), receiptsBefore) << "the receipt goes last";
      }
    } else {
      EXPECT_TRUE(!undoing || file == kCodexConfig) << "no receipt, but the tool is still changed";
      EXPECT_EQ(file, kCodexConfig) << "the tool was changed before its receipt was written";
    }

    // Started again, an undo gives back exactly what was there before.
    auto serve = start();
    auto undone = serve->post("/local/tool", R"({"action":"restore","id":"codex"})");
    ASSERT_TRUE(undone && !undone->contains("error")) << (undone ? undone->dump() : "");
    EXPECT_EQ(codex(), kCodexConfig);
    EXPECT_FALSE(hasReceipts());
  }
}

}  // namespace
}  // namespace vel::app
