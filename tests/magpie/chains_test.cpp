// The catalog and Magpie's routing groups (chains), and pointing a tool at a model:
// the gateway's list from a canned server, the group commands through the stand-in.

#include "magpie/chains.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "magpie/app.h"
#include "magpie/messages.h"
#include "magpie/support.h"
#include "testsupport/net.h"

namespace vel::magpie {
namespace {

using test::httpResponse;
using test::LoopbackServer;
using Members = std::vector<std::string>;

// Feeds parseChain canned listings and compares id, name and members. The last case shows what a
// member line needs: "1a/b" has no gap after its number, "1 top/level" is not indented and "3
// two/spaces" has two blanks after the number, so none of the three is taken.
TEST(MagpieChains, ParseTable) {
  struct Case {
    const char* name;
    std::string output;
    std::string chainName;
    Members members;
  } cases[] = {
      {"named, with the models label on the first member",
       "Claude 优先  group/vellor-claude-first\n  routing  order\n"
       "  models  1 claude/claude-sonnet-4\n          2 vellor-u1-g2-k3/claude-sonnet-4\n",
       "Claude 优先",
       {"claude/claude-sonnet-4", "vellor-u1-g2-k3/claude-sonnet-4"}},
      {"header with surrounding white space, tabs before members",
       "  订阅优先 · Velloran（Claude）  group/vellor-claude-first  \n\t1 a/b\n\t\t2 c/d extra\n",
       "订阅优先 · Velloran（Claude）",
       {"a/b", "c/d"}},
      {"unnamed", "group/vellor-claude-first\n  models  1 a/b\n", "", {"a/b"}},
      {"another group's header is no name",
       "x  group/vellor-claude-firstly\n  models  1 a/b\n",
       "",
       {"a/b"}},
      {"lines that are not members",
       "n  group/vellor-claude-first\n  routing  order\n  models 1a/b\n1 top/level\n  3  "
       "two/spaces\n",
       "n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is passed in and handed back even when no header matches. It has to match whole:
    // "group/vellor-claude-firstly" merely begins with it, so "x" is not taken as the name, while
    // the member lines below are still read. In "2 c/d extra" the text after the model is dropped.
    engine::Chain chain = parseChain(c.output, "vellor-claude-first");
    EXPECT_EQ(chain.id, "vellor-claude-first");
    EXPECT_EQ(chain.name, c.chainName);
    EXPECT_EQ(chain.members, c.members);
  }
}

class MagpieCatalog : public test::EngineTest {
 protected:
  // The app finds the gateway through this settings file, and the test servers get their port at
  // run time, so it must be written before Catalog is called.
  void writePort(int port) {
    home_.write(".config/magpie/settings.json", core::format("{\"port\":%d}", port));
  }
};

TEST_F(MagpieCatalog, ModelsAndSubscriptionsFromTheGatewaysList) {
  LoopbackServer gateway(httpResponse(200, R"({"data":[
      {"id":"claude/claude-sonnet-4","owned_by":"claude"},
      {"id":"codex/gpt-5-codex","owned_by":"codex"},
      {"id":"group/vellor-gpt-first","owned_by":"group"},
      {"id":"no-slash"},
      {"id":"claudex/claude-opus-4","owned_by":"claudex","max_input_tokens":200000},
      {"id":"vellor-u1-g2-k3/gpt-5","owned_by":"vellor-u1-g2-k3","extra":{"x":1}}]})"));
  writePort(gateway.port());
  struct Case {
    const char* name;
    // Maps a sign-in to the provider that plays it. Results stay keyed by the sign-in: with claude
    // → claudex, "claude" holds claudex/claude-opus-4, and codex, absent from the table, gets no
    // entry.
    std::map<std::string, std::string> stand_ins;
    std::map<std::string, Members> subscriptions;
  } cases[] = {
      {"the built-in sign-ins",
       {},
       {{"claude", {"claude/claude-sonnet-4"}}, {"codex", {"codex/gpt-5-codex"}}}},
      {"an isolated run's own table",
       {{"claude", "claudex"}},
       {{"claude", {"claudex/claude-opus-4"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.binary = test::standin();
    options.environment = test::isolatedEnvironment(home_.path());
    options.stand_ins = c.stand_ins;
    Hooks hooks;
    hooks.environ = test::plainEnvironment;
    App app(std::move(options), std::move(hooks));
    auto catalog = app.Catalog(Context());
    ASSERT_TRUE(catalog) << catalog.error().message();
    // The same for both cases, in the gateway's order: the table changes only how subscriptions
    // are grouped, so claude/claude-sonnet-4 stays a model even when claudex stands in for claude.
    EXPECT_EQ(catalog->models, (Members{"claude/claude-sonnet-4", "codex/gpt-5-codex",
                                        "claudex/claude-opus-4", "vellor-u1-g2-k3/gpt-5"}));
    EXPECT_EQ(catalog->subscriptions, c.subscriptions);
  }
}

// One id of the wrong kind fails the whole list, unlike an id without a slash, which is just
// skipped. The 503 case has a body that parses, so the status must be what decides there.
TEST_F(MagpieCatalog, FailuresOfTheList) {
  struct Case {
    const char* name;
    std::string response;  // empty: nothing listens
    std::string error;
  } cases[] = {
      {"not running", "", msg::kNotRunning},
      {"status", httpResponse(503, "{}"), "Magpie 网关返回 HTTP 503"},
      {"no data", httpResponse(200, R"({"object":"list"})"), msg::kModelListUnreadable},
      {"an id of the wrong kind", httpResponse(200, R"({"data":[{"id":7}]})"),
       msg::kModelListUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branch so that the server is still listening when Catalog runs further
    // down.
    std::unique_ptr<LoopbackServer> server;
    if (c.response.empty()) {
      // Settings still name a port here, so the failure comes from the connection and not from a
      // missing setting.
      writePort(vel::testing::unusedLoopbackPort());
    } else {
      server = std::make_unique<LoopbackServer>(c.response);
      writePort(server->port());
    }
    auto app = isolated(test::standin());
    auto catalog = app->Catalog(Context());
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().message(), c.error);
    EXPECT_TRUE(runner_->calls().empty()) << "the catalog never starts Magpie";
  }
}

class MagpieChainCommands : public test::EngineTest {
 protected:
  // Member order matters, because the chain is saved with routing=order: the claude sign-in comes
  // first, the imported provider second.
  engine::Chain sample() {
    return {"vellor-claude-first",
            "订阅优先 · Velloran（Claude）",
            {"claude/claude-sonnet-4", "vellor-u1-g2-k3/claude-sonnet-4"}};
  }
  // Keeps only the group commands, so whatever else Magpie is run for does not disturb the exact
  // lists and counts the tests compare.
  std::vector<std::string> groupCommands() {
    std::vector<std::string> out;
    for (const auto& line : commandLines()) {
      if (core::startsWith(line, "group")) out.push_back(line);
    }
    return out;
  }
};

TEST_F(MagpieChainCommands, SaveAddsOnceAndSetsEveryTime) {
  auto app = isolated(test::standin());
  engine::Chain chain = sample();
  // A chain that does not exist is a successful read with an empty optional; an error is kept for
  // a read that failed.
  auto missing = app->Chain(Context(), chain.id);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  ASSERT_FALSE(app->SaveChain(Context(), chain));
  const std::string models = "models=claude/claude-sonnet-4,vellor-u1-g2-k3/claude-sonnet-4";
  // The first read is the Chain call above, the second is SaveChain looking for the chain. Finding
  // none, it adds the group and then sets it; the add carries no name, so the set is what gives
  // the group its name.
  EXPECT_EQ(groupCommands(),
            (std::vector<std::string>{"group vellor-claude-first", "group vellor-claude-first",
                                      "group add vellor-claude-first " + models + " routing=order",
                                      "group set vellor-claude-first name=" + chain.name + " " +
                                          models + " routing=order"}));
  auto saved = app->Chain(Context(), chain.id);
  ASSERT_TRUE(saved && saved->has_value());
  EXPECT_EQ((*saved)->name, chain.name);
  EXPECT_EQ((*saved)->members, chain.members);

  // An existing chain is overwritten by one `group set`.
  chain.members[1] = "vellor-u1-g2-k9/claude-sonnet-4";
  // A fresh recorder drops the four commands so far, and the app is rebuilt to use it. The group
  // itself outlives the app, which is why the next save finds it.
  runner_ = std::make_shared<test::RecordingRunner>();
  app = isolated(test::standin());
  ASSERT_FALSE(app->SaveChain(Context(), chain));
  auto lines = groupCommands();
  // One read and one set: with the chain already there, no add is sent.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(core::startsWith(lines[1], "group set vellor-claude-first ")) << lines[1];
  EXPECT_EQ((*app->Chain(Context(), chain.id))->members, chain.members);

  // Removed, and removing what is gone is no failure.
  ASSERT_FALSE(app->RemoveChain(Context(), chain.id));
  ASSERT_FALSE(app->RemoveChain(Context(), chain.id));
  EXPECT_FALSE(app->Chain(Context(), chain.id)->has_value());
}

// Each case saves and then removes, with one step made to fail; an empty expected error means that
// call must succeed. The cases share one home, so order counts: "group add" needs the group to be
// absent, or SaveChain would go straight to the set.
TEST_F(MagpieChainCommands, FailuresSayWhichStepFailed) {
  struct Case {
    const char* name;
    Knobs knobs;
    // A failed add or set is prefixed with the step's name, but a failed read passes on Magpie's
    // line bare.
    std::string saveError;
    std::string removeError;
    // Only the last line of multi-line output is kept: "checking\ngroup store is damaged" gives
    // "group store is damaged".
    std::string line;  // Magpie's own words, kept beside the message of each failure
  } cases[] = {
      {"group add",
       {{"VELLOR_STANDIN_MAGPIE_FAIL", "group add"}},
       "没能在 Magpie 里建路由组：simulated failure of group add",
       "",
       "simulated failure of group add"},
      {"group set",
       {{"VELLOR_STANDIN_MAGPIE_FAIL", "group set"},
        {"VELLOR_STANDIN_MAGPIE_FAIL_MESSAGE", "group store is locked"}},
       "没能设置 Magpie 的路由组：group store is locked",
       "",
       "group store is locked"},
      {"group rm",
       {{"VELLOR_STANDIN_MAGPIE_FAIL", "group rm"},
        {"VELLOR_STANDIN_MAGPIE_FAIL_MESSAGE", "group store is locked"}},
       "",
       "没能删掉 Magpie 的路由组：group store is locked",
       "group store is locked"},
      {"reading the chain",
       {{"VELLOR_STANDIN_MAGPIE_FAIL", "group"},
        {"VELLOR_STANDIN_MAGPIE_FAIL_MESSAGE", "checking\ngroup store is damaged"}},
       "group store is damaged",
       "没能删掉 Magpie 的路由组：group store is damaged",
       "group store is damaged"},
  };
  // Returns marker text for an error of another type, so a mismatch shows up in the comparison
  // instead of as a null dereference.
  auto lineOf = [](const Error& e) -> std::string {
    if (!e) return "";
    auto* f = e.as<engine::Failure>();
    if (!f) return "(no engine failure)";
    EXPECT_EQ(f->trouble(), engine::Trouble::command_failed);
    return f->line();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<test::RecordingRunner>();
    auto app = isolated(test::standin(), c.knobs);
    Error saved = app->SaveChain(Context(), sample());
    Error removed = app->RemoveChain(Context(), sample().id);
    EXPECT_EQ(saved.message(), c.saveError);
    EXPECT_EQ(removed.message(), c.removeError);
    EXPECT_EQ(lineOf(saved), c.saveError.empty() ? "" : c.line);
    EXPECT_EQ(lineOf(removed), c.removeError.empty() ? "" : c.line);
  }
  // A read that fails with nothing to say.
  runner_ = std::make_shared<test::RecordingRunner>();
  runner_->answer = [](const core::Command& cmd) -> std::optional<Outcome<core::RunOutput>> {
    if (cmd.args.size() == 2 && cmd.args[0] == "group") return test::ranWith("\n", 1);
    return std::nullopt;
  };
  auto app = isolated(test::standin());
  Error unread = app->Chain(Context(), "x").error();
  EXPECT_EQ(unread.message(), msg::kChainUnreadable);
  EXPECT_EQ(lineOf(unread), "") << "nothing of Magpie's to quote";
  EXPECT_EQ(app->SaveChain(Context(), sample()).message(), msg::kChainUnreadable);
  // One read from Chain and one from SaveChain.
  EXPECT_EQ(groupCommands().size(), 2u) << "nothing is added after a failed read";

  // With no binary at that path, each chain operation must report the same not-installed error,
  // not one worded for its own step.
  auto missing = isolated(home_.file("no-magpie"));
  EXPECT_TRUE(missing->Chain(Context(), "x").error().is(errNotInstalled()));
  EXPECT_TRUE(missing->SaveChain(Context(), sample()).is(errNotInstalled()));
  EXPECT_TRUE(missing->RemoveChain(Context(), "x").is(errNotInstalled()));
  EXPECT_TRUE(missing->ChainReady(Context()).is(errNotInstalled()));
}

// The boundary is tested from both sides: 0.1.1245 is refused and 0.1.1246 accepted. A leading "v"
// does not upset the comparison.
TEST_F(MagpieChainCommands, ChainsNeedARecentMagpie) {
  struct Case {
    const char* version;
    bool outdated;
  } cases[] = {{"0.1.1245", true}, {"0.1.1246", false}, {"v0.1.1300", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto app = isolated(test::standin(), {{"VELLOR_STANDIN_MAGPIE_VERSION", c.version}});
    Error e = app->ChainReady(Context());
    auto* outdated = e.as<engine::Outdated>();
    ASSERT_EQ(outdated != nullptr, c.outdated) << e.message();
    if (outdated) {
      EXPECT_EQ(e.message(), "Magpie 0.1.1245 太旧，要 0.1.1246 或更新的版本");
    }
  }
}

TEST_F(MagpieChainCommands, SetToolPointsAToolAtAChainAndBack) {
  install(".codex");
  home_.write(".codex/config.toml", "approval = \"never\"\n");
  auto app = isolated(test::standin(), {{"VELLOR_STANDIN_MAGPIE_SUBSCRIPTIONS", "codex=gpt-5"}});
  engine::Provider p = test::sampleProvider();
  // The provider is imported first because Magpie refuses a model it does not know, as the gpt-6
  // call below shows.
  auto [applied, e] = app->Apply(Context(), p, false);
  ASSERT_FALSE(e) << e.message();
  ASSERT_FALSE(app->SaveChain(
      Context(),
      {"vellor-gpt-first", "订阅优先 · Velloran（ChatGPT）", {"codex/gpt-5", p.id + "/gpt-5"}}));

  ASSERT_FALSE(app->SetTool(Context(), "codex", "group/vellor-gpt-first"));
  // The model line goes in above the user's own setting, which stays. The file holds the id with a
  // "magpie/" prefix, and Tools gives it back without.
  EXPECT_EQ(home_.read(".codex/config.toml"),
            "model = \"magpie/group/vellor-gpt-first\"\napproval = \"never\"\n");
  auto [tools, e2] = app->Tools(Context(), "vellor-u7-");
  ASSERT_FALSE(e2);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].model, "group/vellor-gpt-first");

  // An empty model is the tool's own default.
  ASSERT_FALSE(app->SetTool(Context(), "codex", ""));
  // The empty string is not passed on; it becomes the word "default".
  EXPECT_EQ(runsOf("codex").back().cmd.args, (std::vector<std::string>{"codex", "default"}));
  EXPECT_EQ(home_.read(".codex/config.toml"), "approval = \"never\"\n");

  EXPECT_EQ(app->SetTool(Context(), "codex", p.id + "/gpt-6").message(),
            "没能设置 codex：unknown model \"" + p.id + "/gpt-6\"; import its provider first");
  // Counted before both calls below, so the final comparison proves that neither the unknown tool
  // nor the Claude Desktop reset ran a command.
  size_t before = runner_->calls().size();
  EXPECT_EQ(app->SetTool(Context(), "vim", "x/y").message(), msg::kUnknownTool);
  // Claude Desktop's default, with nothing set up by this program, is nothing to do.
  ASSERT_FALSE(app->SetTool(Context(), "claude-desktop", ""));
  EXPECT_EQ(runner_->calls().size(), before);
}

}  // namespace
}  // namespace vel::magpie
