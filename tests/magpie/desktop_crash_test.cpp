// Claude Desktop's setup and undo stopped dead at every write: a child process runs
// the operation against the stand-in Magpie and is killed (SIGKILL) just before its
// k-th write of a profile, a backup or the receipt. After each kill the library must
// hold whole files, each profile's list one the user, Magpie or this program put
// there, and a following undo (or the same operation run again, then an undo) must
// bring back exactly the library from before the first setup.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "magpie/desktop.h"
#include "magpie/support.h"

namespace vel::magpie {
namespace {

using Library = std::map<std::string, json::Value>;
using Op = std::function<Error(App&)>;

class ClaudeDesktopKills : public test::EngineTest {
 protected:
  void SetUp() override {
    home_.write(lib("_meta.json"), R"({"appliedId": "mine"})");
    home_.write(lib("mine.json"), R"({"inferenceProvider": "firstParty", "theme": 1})");
    provider_ = test::sampleProvider();
    provider_.name = "velloran · Claude";
    provider_.models = {"claude-sonnet-4", "claude-opus-4"};
    app_ = isolated(test::standin());
    auto [applied, e] = app_->Apply(Context(), provider_, false);
    ASSERT_FALSE(e) << e.message();
    original_ = library();
  }

  static std::string lib(const std::string& name) {
    return ".config/Claude-3p/configLibrary/" + name;
  }
  std::string model(const std::string& name) { return provider_.id + "/" + name; }

  // Every file of the library but the backups, parsed; a file that does not parse
  // (a torn write) shows as the text "torn".
  Library library() {
    Library out;
    for (const auto& e : std::filesystem::directory_iterator(home_.file(lib("")))) {
      std::string name = e.path().filename().string();
      if (core::endsWith(name, kDesktopBackup)) continue;
      json::Value v = test::readJSON(e.path().string());
      out[name] = v.is_null() ? json::Value("torn") : v;
    }
    out["(wired)"] =
        test::readJSON(home_.file(".config/magpie/state.json"))["desktop"]["wired"] == true;
    return out;
  }

  json::Value profileModels() {
    json::Value p = test::readJSON(home_.file(lib("magpie.json")));
    return p.is_object() && p.contains("inferenceModels") ? p["inferenceModels"] : json::Value();
  }

  // Runs `op` in a child process killed before its k-th write. False when the child
  // was killed, true when the operation ended before a k-th write.
  bool runKilledAt(int k, const Op& op) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int writes = 0;
      Hooks hooks;
      hooks.environ = test::plainEnvironment;
      hooks.before_write = [&](const std::string&) {
        if (++writes == k) ::raise(SIGKILL);
      };
      Options options;
      options.binary = test::standin();
      options.environment = test::isolatedEnvironment(home_.path());
      App child(std::move(options), std::move(hooks));
      Error e = op(child);
      // No destructors: the parent's gateway child must not be stopped from here.
      ::_exit(e ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
      return false;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the operation failed";
    return true;
  }

  void undo() {
    Error e = app_->Restore(Context(), "claude-desktop");
    ASSERT_FALSE(e) << e.message();
  }

  engine::Provider provider_;
  std::unique_ptr<App> app_;
  Library original_;
};

TEST_F(ClaudeDesktopKills, EveryWriteOfSetupAndUndo) {
  const Op opus = [this](App& a) {
    return a.SetTool(Context(), "claude-desktop", model("claude-opus-4"));
  };
  const Op sonnet = [this](App& a) {
    return a.SetTool(Context(), "claude-desktop", model("claude-sonnet-4"));
  };
  const Op restore = [](App& a) { return a.Restore(Context(), "claude-desktop"); };
  struct Scenario {
    const char* name;
    std::vector<Op> setup;  // run whole first, by the parent
    Op op;                  // killed at each write
    bool undoes;            // run again whole, it leaves the library as it was at first
  } scenarios[] = {
      {"first setup", {}, opus, false},
      {"a second setup with another model", {opus}, sonnet, false},
      {"undo", {opus}, restore, true},
      {"undo after two setups", {opus, sonnet}, restore, true},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // The lists each step may leave: Magpie's own, then each setup's.
    std::vector<json::Value> lists = {json::Value()};
    auto prepare = [&] {
      for (const auto& step : s.setup) {
        ASSERT_FALSE(step(*app_));
        lists.push_back(profileModels());
        // Magpie's own list, which the setup replaced.
        json::Value r =
            test::readJSON(home_.file(".config/magpie/" + std::string(kDesktopReceipt)));
        for (const auto& p : r["profiles"]) lists.push_back(p.value("before", json::Value()));
      }
    };
    prepare();
    ASSERT_FALSE(s.op(*app_));
    lists.push_back(profileModels());
    Library after = library();
    json::Value backup = test::readJSON(home_.file(lib("magpie.json") + kDesktopBackup));
    if (backup.is_object()) lists.push_back(backup["inferenceModels"]);
    undo();
    ASSERT_EQ(library(), original_);

    bool finished = false;
    for (int k = 1; !finished && k < 20; ++k) {
      SCOPED_TRACE(core::format("killed before write %d", k));
      for (bool runAgain : {false, true}) {
        SCOPED_TRACE(runAgain ? "then run again" : "then undone");
        prepare();
        finished = runKilledAt(k, s.op);
        // Whole files, and lists somebody meant.
        Library now = library();
        for (const auto& [name, value] : now) EXPECT_NE(value, "torn") << name;
        for (const auto& e : std::filesystem::directory_iterator(home_.file(lib("")))) {
          EXPECT_FALSE(core::startsWith(e.path().filename().string(), ".velloran-config-"));
        }
        EXPECT_NE(std::find(lists.begin(), lists.end(), profileModels()), lists.end())
            << profileModels().dump();
        if (runAgain) {
          ASSERT_FALSE(s.op(*app_));
          if (s.undoes) {
            EXPECT_EQ(library(), original_);
          } else {
            EXPECT_EQ(library(), after);
          }
        }
        undo();
        EXPECT_EQ(library(), original_);
        if (::testing::Test::HasFailure()) return;
      }
    }
    EXPECT_TRUE(finished) << "the operation never ended";
  }
}

}  // namespace
}  // namespace vel::magpie
