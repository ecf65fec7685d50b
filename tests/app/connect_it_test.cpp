// Connecting groups through the bridge, against the stand-in site and the stand-in
// Magpie: keys made once per computer, group and use, every way a creation can go
// wrong, the model choice, the hand-over to the image app and the image links.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/keys.h"
#include "app/messages.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "imageapp/imageapp.h"
#include "magpie/app.h"
#include "magpie_bridge.h"
#include "standins/site/server.h"
#include "testsupport/temp_dir.h"

namespace vel::app {
namespace {

using standins::site::Fault;
using standins::site::FaultKind;

// The image app as the service sees it: its state is whatever the test sets.
class FakeImageApp : public imageapp::App {
 public:
  imageapp::Status status(const Context&) override { return state; }
  // Counts the call and keeps the provider before answering, so a refused import leaves its trace
  // as well. The default refuse is an empty error, which means success.
  Error importProvider(const Context&, const imageapp::Provider& p) override {
    ++imports;
    last = p;
    return refuse;
  }
  // Installed by default, so tests that are not about the app's state get past that check. The
  // service asks through status(), so a new value counts from the next request without a restart.
  imageapp::Status state{.installed = true};
  Error refuse;
  int imports = 0;
  imageapp::Provider last;
};

const int64_t kDemo = 1;  // the demo account's user id

struct ConnectFixture : testing::MagpieBridgeTest {
  bool fixture = true;
  std::shared_ptr<FakeImageApp> cherry = std::make_shared<FakeImageApp>();

  void configure(Options& o) override {
    // The base fills in its options first; the two lines after it then set what this fixture
    // decides.
    MagpieBridgeTest::configure(o);
    o.image_app = cherry;
    o.fixture = fixture;
  }

  // The extra text goes inside the object, after the group id, so it must start with a comma:
  // connect(1, ",\"recreate\":true") sends {"group_id":1,"recreate":true}.
  json::Value connect(int64_t group, const std::string& extra = "") {
    return answer("POST", "/local/connect", core::format("{\"group_id\":%d%s}", group, extra));
  }
  // Gives an empty string when there is no error, so a comparison with an expected code fails
  // cleanly on an answer that unexpectedly succeeded.
  static std::string code(const json::Value& v) {
    return v.contains("error") ? v["error"]["code"].get<std::string>() : "";
  }

  // Reads the file the service wrote rather than asking the service, so tests see what would
  // survive a restart. A file that cannot be parsed or decoded is recorded as a failure, but the
  // test goes on with the journal as far as it was filled.
  KeyJournal journal(int64_t group, KeyUse use = KeyUse::tools) const {
    auto v = json::parse(tmp.read(journalName(use, kDemo, group)));
    KeyJournal j;
    // The decoder returns an error object, which is true when something went wrong; hence the "or"
    // with a failed parse.
    if (!v || json::decode(*v, j)) ADD_FAILURE() << "journal of group " << group << " unreadable";
    return j;
  }
  bool hasJournal(int64_t group, KeyUse use = KeyUse::tools) const {
    return std::filesystem::exists(tmp.file(journalName(use, kDemo, group)));
  }
  // The name depends on the device the running service reports, as well as on use and group. It is
  // how a key whose number was not written down can be found again on the site.
  std::string name(int64_t group, KeyUse use = KeyUse::tools) const {
    return keyName(use, service->device(), group);
  }
  // Counts keys made through the ordinary creation call. Keys added with websiteKey are not
  // included: two of them leave it at 0, which lets tests tell adopting a key from creating one.
  int64_t created() const { return site.Count("key.created"); }

  // A key made on the website for the demo account.
  int64_t websiteKey(const std::string& body) {
    auto r = site.Control("POST", "/__control/keys", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value()["key"]["id"].get<int64_t>();
  }
  // Alters a key behind the service's back, as its owner could on the website: delete it, switch
  // it off, bind it to other groups or mark it as used.
  void changeKey(int64_t id, const std::string& body) {
    auto r = site.Control("POST", core::format("/__control/keys/%d", id), body);
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // Magpie's providers as its own command lists them.
  std::string providers() {
    core::Command cmd;
    cmd.program = vel::testing::builtProgram("velloran-standin-magpie");
    cmd.args = {"provider", "ls"};
    // The command gets the same environment as the service's Magpie, so that both look at the same
    // providers.
    cmd.env = magpieEnv();
    cmd.env.push_back("PATH=/usr/bin:/bin");
    auto out = core::systemProcessRunner().run(Context(), cmd);
    EXPECT_FALSE(out.error) << out.value.output;
    return out.value.output;
  }

  // The order of the answer is kept, because a test switches off the first id and then expects the
  // first entry of the list to be off.
  std::vector<std::string> relayModels(int64_t group) {
    auto v = answer("GET", core::format("/local/models?group_id=%d", group));
    std::vector<std::string> ids;
    for (const auto& m : v["data"]["models"]) ids.push_back(m["id"].get<std::string>());
    return ids;
  }
};

// Walks the normal path from start to end: connect two groups, connect one again, switch a model
// off, connect once more and look at the snapshot. Each part builds on the one before, and the
// count of created keys stays at 2 from the first part on.
TEST_F(ConnectFixture, TwoGroupsConnectOnceAndFollowTheModelChoice) {
  // First connection of an Anthropic and an OpenAI group: one key each, imported.
  for (int64_t group : {1, 3}) {
    SCOPED_TRACE(group);
    auto v = connect(group);
    ASSERT_FALSE(v.contains("error")) << v.dump();
    const auto& d = v["data"];
    EXPECT_EQ(d["key_created"], true);
    EXPECT_EQ(d["stage"], "complete");
    EXPECT_EQ(d["imported"], true);
    EXPECT_EQ(d["models_ready"], true);
    EXPECT_EQ(d["results"], json::Value::array());
    const int64_t key = d["key_id"].get<int64_t>();
    // For user 1, group 3 and a key numbered 12 this would be "vellor-u1-g3-k12". The key is part
    // of the id, so a replaced key gives another provider.
    EXPECT_EQ(d["provider_id"], core::format("vellor-u%d-g%d-k%d", kDemo, group, key));
    KeyJournal j = journal(group);
    EXPECT_EQ(j.key_id, key);
    EXPECT_EQ(j.id.size(), 32u);
    EXPECT_TRUE(j.imported);
    bool named = false;
    // Held in a variable so that the list lives through the loop; looping over the value of a
    // temporary result could leave the loop with a list that is gone.
    std::vector<platform::Key> keys = client->Keys(Context()).value();
    for (const auto& k : keys) {
      // Number, name and group must match on the same key. Three separate searches could be
      // satisfied by three different keys.
      named = named || (k.id == key && k.name == name(group) && k.InGroup(group));
    }
    EXPECT_TRUE(named);
  }
  EXPECT_EQ(created(), 2);
  std::string listed = providers();
  EXPECT_NE(listed.find("vellor-u1-g1-k"), std::string::npos) << listed;
  EXPECT_NE(listed.find("vellor-u1-g3-k"), std::string::npos) << listed;

  // Again: the same key, nothing created.
  const int64_t key1 = journal(1).key_id;
  auto again = connect(1);
  ASSERT_FALSE(again.contains("error")) << again.dump();
  EXPECT_EQ(again["data"]["key_created"], false);
  EXPECT_EQ(again["data"]["key_id"], key1);
  EXPECT_EQ(created(), 2);

  // The models are read with the key; one switched off is left out of the next import.
  std::vector<std::string> models = relayModels(1);
  // Two models are needed: one to switch off and one that must stay on. The entries 0 and 1 are
  // indexed below.
  ASSERT_GE(models.size(), 2u);
  auto saved =
      answer("POST", "/local/models", core::format("{\"group_id\":1,\"off\":[\"%s\"]}", models[0]));
  EXPECT_EQ(saved["data"]["saved"], true) << saved.dump();
  auto view = answer("GET", "/local/models?group_id=1")["data"];
  EXPECT_FALSE(view.contains("plaza"));
  EXPECT_EQ(view["models"][0]["on"], false);
  EXPECT_EQ(view["models"][1]["on"], true);
  auto third = connect(1);
  ASSERT_FALSE(third.contains("error")) << third.dump();
  EXPECT_EQ(third["data"]["key_created"], false);
  std::string line = core::format("vellor-u1-g1-k%d", key1);
  listed = providers();
  size_t at = listed.find(line);
  ASSERT_NE(at, std::string::npos) << listed;
  // Cuts out the one line of the listing that belongs to this key, so that the count of models is
  // not read from the other group's provider.
  std::string row = listed.substr(at, listed.find('\n', at) - at);
  // One model fewer than the site offers, which shows that the saved choice reached Magpie and not
  // only the file.
  EXPECT_NE(row.find(core::format("%d models", static_cast<int64_t>(models.size() - 1))),
            std::string::npos)
      << row;
  EXPECT_EQ(created(), 2);

  // The snapshot marks the keys as the tools' and the groups as imported.
  auto snap = answer("GET", "/local/state")["data"];
  // Keys the user made elsewhere have no use member, so exactly the two made here are counted.
  int marked = 0;
  for (const auto& k : snap["keys"]) {
    if (k.contains("use")) {
      EXPECT_EQ(k["use"], "tools");
      ++marked;
    }
  }
  EXPECT_EQ(marked, 2);
  for (const auto& g : snap["groups"]) {
    int64_t id = g["id"].get<int64_t>();
    // Compares presence with membership for each group, so a mark that is missing and a mark too
    // many both fail.
    EXPECT_EQ(g.contains("imported"), id == 1 || id == 3) << id;
  }
  auto light = answer("GET", "/local/state?part=account")["data"];
  for (const auto& g : light["groups"]) {
    int64_t id = g["id"].get<int64_t>();
    EXPECT_EQ(g.contains("imported"), id == 1 || id == 3) << id;
  }
}

// The site made the key but its answer never arrived: the outcome is unknown, so
// nothing is created blindly; the retry finds the key by its name.
TEST_F(ConnectFixture, CreationWithoutAnAnswerIsFoundByNameOnRetry) {
  struct Case {
    const char* name;
    FaultKind kind;
    int status;
  };
  const Case cases[] = {{"connection closed after the write", FaultKind::close, 0},
                        {"server failure after the write", FaultKind::status, 502}};
  // The second case moves to group 3, because group 1 has its key by then and would no longer try
  // to create one.
  int64_t group = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = created();
    // With handled set, the site carries out the request and only then spoils the answer. A count
    // of 1 lets the retry through undisturbed.
    site.AddFault(Fault{.method = "POST",
                        .route = "/api/v1/keys",
                        .kind = c.kind,
                        .status = c.status,
                        .count = 1,
                        .handled = true});
    auto v = connect(group);
    EXPECT_EQ(code(v), "key_creation_uncertain") << v.dump();
    EXPECT_EQ(v["error"]["message"], msg::kKeyCreationUncertain);
    EXPECT_EQ(v["data"]["stage"], "creating_key");
    EXPECT_EQ(v["data"]["key_created"], false);
    EXPECT_EQ(v["data"]["error"], msg::kKeyCreationUncertain);
    // Attempted with no key number is how the journal records an open outcome: a request may have
    // gone out and what became of it is unknown. The next connect reads this and searches by name
    // before anything else.
    EXPECT_TRUE(journal(group).attempted);
    EXPECT_EQ(journal(group).key_id, 0);
    EXPECT_EQ(created(), before + 1);  // the site did make it

    auto retry = connect(group);
    ASSERT_FALSE(retry.contains("error")) << retry.dump();
    EXPECT_EQ(retry["data"]["key_created"], false);
    EXPECT_EQ(retry["data"]["stage"], "complete");
    // The count is still one above its start, so the retry took the key the site had made and did
    // not add a second one.
    EXPECT_EQ(created(), before + 1);
    EXPECT_EQ(journal(group).key_id, retry["data"]["key_id"].get<int64_t>());
    group = 3;
  }
}

// The creation failed before the site wrote anything, or the program died between
// writing the journal and sending: the next attempt must not create blindly.
TEST_F(ConnectFixture, UnfinishedCreationAsksBeforeCreating) {
  struct Case {
    const char* name;
    int64_t group;
    // Brings the journal to the state under test, either through a failing request or by writing
    // the file directly. It must leave `attempted` true, which is asserted before the real check
    // begins.
    std::function<void()> leave;
  };
  const Case cases[] = {
      {"server failure before the write", 1,
       [this] {
         // Without handled, the site fails before it makes a key. For the service this looks the
         // same as the earlier test, so the error code is the same too.
         site.AddFault(Fault{.method = "POST",
                             .route = "/api/v1/keys",
                             .kind = FaultKind::status,
                             .status = 503,
                             .count = 1});
         EXPECT_EQ(code(connect(1)), "key_creation_uncertain");
       }},
      {"killed between the journal and the request", 3,
       [this] {
         tmp.write(journalName(KeyUse::tools, kDemo, 3),
                   R"({"id":"0123456789abcdef0123456789abcdef","attempted":true})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = created();
    c.leave();
    // Remembered to show that the agreed creation below starts under a new id.
    const std::string oldId = journal(c.group).id;
    ASSERT_TRUE(journal(c.group).attempted);

    auto v = connect(c.group);
    // The search by name found nothing, but that does not lead to a new key on its own: the answer
    // says so and waits until the request carries recreate.
    EXPECT_EQ(code(v), "key_missing") << v.dump();
    EXPECT_EQ(v["error"]["message"], msg::kKeyMissing);
    EXPECT_EQ(created(), before);

    auto again = connect(c.group, ",\"recreate\":true");
    ASSERT_FALSE(again.contains("error")) << again.dump();
    EXPECT_EQ(again["data"]["key_created"], true);
    EXPECT_EQ(created(), before + 1);
    EXPECT_NE(journal(c.group).id, oldId);
  }
}

// A clear refusal differs from a lost answer: the site said no, so no key can exist. The journal
// goes back to not attempted, and the next connect may create without asking, using the same id.
TEST_F(ConnectFixture, RefusedCreationIsRetriedWithTheSameIdempotencyKey) {
  site.AddFault(Fault{.method = "POST",
                      .route = "/api/v1/keys",
                      .kind = FaultKind::status,
                      .status = 403,
                      .reason = "FORBIDDEN",
                      .message = "key creation forbidden",
                      .count = 1});
  auto v = connect(1);
  EXPECT_EQ(code(v), "site_refused") << v.dump();
  EXPECT_EQ(v["error"]["message"], "key creation forbidden");
  EXPECT_EQ(v["error"]["detail"], "key creation forbidden");
  EXPECT_EQ(v["data"]["error"], "key creation forbidden");
  EXPECT_EQ(created(), 0);
  KeyJournal refused = journal(1);
  EXPECT_FALSE(refused.attempted);

  auto retry = connect(1);
  ASSERT_FALSE(retry.contains("error")) << retry.dump();
  EXPECT_EQ(retry["data"]["key_created"], true);
  EXPECT_EQ(created(), 1);
  // Keeping the id is what makes the retry harmless: were a key to exist under it after all, the
  // site would answer with that key.
  EXPECT_EQ(journal(1).id, refused.id);
  // The same idempotency key again is the site's replay, never a second key.
  auto replay = client->CreateKey(Context(), name(1), 1, refused.id);
  // Stops here on failure, because the next line reads the key from the result.
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->id, retry["data"]["key_id"].get<int64_t>());
  EXPECT_EQ(created(), 1);
}

TEST_F(ConnectFixture, DeletedKeyIsReplacedOnlyWhenAsked) {
  auto first = connect(1);
  ASSERT_FALSE(first.contains("error")) << first.dump();
  const int64_t old = first["data"]["key_id"].get<int64_t>();
  const std::string oldId = journal(1).id;
  // The key disappears from the site while the journal still names it.
  changeKey(old, R"({"delete":true})");

  auto v = connect(1);
  EXPECT_EQ(code(v), "key_missing") << v.dump();
  EXPECT_EQ(created(), 1);
  EXPECT_EQ(journal(1).key_id, old);  // nothing changes until the user agrees

  auto again = connect(1, ",\"recreate\":true");
  ASSERT_FALSE(again.contains("error")) << again.dump();
  EXPECT_EQ(again["data"]["key_created"], true);
  EXPECT_NE(again["data"]["key_id"], old);
  EXPECT_EQ(created(), 2);
  // A new creation needs a new id, since the old one stands for the earlier request and sending it
  // again asks for a replay of that.
  EXPECT_NE(journal(1).id, oldId);
  EXPECT_EQ(journal(1).key_id, again["data"]["key_id"].get<int64_t>());
}

TEST_F(ConnectFixture, RecreateTakesAUsableKeyOfTheSameNameInstead) {
  auto first = connect(1);
  ASSERT_FALSE(first.contains("error")) << first.dump();
  // The key in the journal still exists but cannot be used. Together with the spare below there
  // are two keys of this name, of which one is usable.
  changeKey(first["data"]["key_id"].get<int64_t>(), R"({"status":"inactive"})");
  const int64_t spare = websiteKey(
      core::format(R"({"email":"demo@velloran.test","name":"%s","group_id":1})", name(1)));
  // Agreeing to a new key does not force one: the usable key of the right name and group is taken,
  // so key_created is false and the count stays at 1.
  auto v = connect(1, ",\"recreate\":true");
  ASSERT_FALSE(v.contains("error")) << v.dump();
  EXPECT_EQ(v["data"]["key_id"], spare);
  EXPECT_EQ(v["data"]["key_created"], false);
  EXPECT_EQ(created(), 1);
}

TEST_F(ConnectFixture, TwoUsableKeysWithTheSameNameAreNotGuessedBetween) {
  for (int i = 0; i < 2; ++i) {
    websiteKey(core::format(R"({"email":"demo@velloran.test","name":"%s","group_id":1})", name(1)));
  }
  // Unlike the test before, both keys are usable, so the name does not settle which one is meant.
  // The answer is an error and no number is written down, which leaves the choice open for the
  // user.
  auto v = connect(1);
  EXPECT_EQ(code(v), "ambiguous_key") << v.dump();
  EXPECT_EQ(v["error"]["message"], msg::kAmbiguousKey);
  EXPECT_EQ(created(), 0);
  EXPECT_EQ(journal(1).key_id, 0);
}

TEST_F(ConnectFixture, KeysThatCannotServeTheGroupAreRefused) {
  // Demo key 105 is group 1's but expired; 106 is bound to groups 3 and 4; 201 belongs
  // to another account.
  struct Case {
    const char* name;
    int64_t group;
    std::string extra;
    const char* message;
  };
  // A key the request names must pass the same test as one found by the service: active, of this
  // account and bound to this group alone. A key of another account gets a different message from
  // one that is there but unusable.
  const Case cases[] = {
      {"named key expired", 1, ",\"key_id\":105", msg::kKeyUnusable},
      {"named key bound to two groups", 3, ",\"key_id\":106", msg::kKeyUnusable},
      {"named key of another account", 1, ",\"key_id\":201", msg::kNamedKeyUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = connect(c.group, c.extra);
    EXPECT_EQ(code(v), "key_unavailable") << v.dump();
    EXPECT_EQ(v["error"]["message"], c.message);
    EXPECT_EQ(journal(c.group).key_id, 0);  // a named key is never written down
  }

  // The key this computer made, since bound to a second group on the website.
  auto first = connect(4);
  ASSERT_FALSE(first.contains("error")) << first.dump();
  // The group itself stays in the list; the second one is what makes the key unusable, since its
  // requests would no longer belong to group 4 alone.
  changeKey(first["data"]["key_id"].get<int64_t>(), R"({"group_ids":[4,3]})");
  auto v = connect(4);
  EXPECT_EQ(code(v), "key_unavailable") << v.dump();
  EXPECT_EQ(v["error"]["message"], msg::kKeyUnusable);
  // Still only the first key: one that became unusable is reported and not quietly replaced.
  EXPECT_EQ(created(), 1);
}

// Bodies that do not decode are refused before anything is read or created, on every
// route of connecting, paying, redeeming and installing.
TEST_F(ConnectFixture, HostileBodiesAreRefusedBeforeAnythingHappens) {
  struct Case {
    const char* name;
    const char* path;
    std::string body;
  };
  // In the row with two group ids, 8 is an inactive group and 1 a good one, so the choice of value
  // would decide the outcome. The number 99999999999999999999 is above 2 to the 64th, about 1.8
  // times 10 to the 19th.
  const Case cases[] = {
      {"group id as text", "/local/connect", R"({"group_id":"1"})"},
      {"group id named twice", "/local/connect", R"({"group_id":8,"group_id":1})"},
      {"group id past 64 bits", "/local/connect", R"({"group_id":99999999999999999999})"},
      {"fractional group id", "/local/connect", R"({"group_id":1.5})"},
      {"unknown member", "/local/connect", R"({"group_id":1,"owner":2})"},
      {"not an object", "/local/connect", "[1]"},
      {"recreate as text", "/local/import", R"({"group_id":3,"recreate":"yes"})"},
      {"model list as text", "/local/models", R"({"group_id":1,"off":"gpt-4o"})"},
      {"huge body", "/local/models",
       R"({"group_id":1,"off":[")" + std::string(70000, 'x') + R"("]})"},
      {"amount as an object", "/local/payment",
       R"({"request_id":"abcdefghijklmnop","amount":{"v":10},"method":"alipay"})"},
      {"code named twice", "/local/redeem", R"({"code":"A","code":"B"})"},
      {"app as a number", "/local/install", R"({"app":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = answer("POST", c.path, c.body);
    // The answer is shortened in the failure message to keep a large one out of the log.
    EXPECT_EQ(code(v), "invalid_request") << v.dump().substr(0, 200);
  }
  EXPECT_EQ(created(), 0);
}

// These bodies decode well but ask for something the account cannot have. So the answer carries
// data, and its stage is still "checking", which shows that the refusal came before work on a key
// began.
TEST_F(ConnectFixture, RequestsOutsideTheAccountCreateNothing) {
  struct Case {
    const char* name;
    std::string body;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"group below 1", R"({"group_id":0})", "invalid_request", msg::kBadGroupOrKey},
      {"key id below 0", R"({"group_id":1,"key_id":-1})", "invalid_request", msg::kBadGroupOrKey},
      {"inactive group", R"({"group_id":8})", "group_unavailable", msg::kGroupUnavailable},
      {"group not offered", R"({"group_id":99})", "group_unavailable", msg::kGroupUnavailable},
      {"platform without a layout", R"({"group_id":7})", "operation_failed",
       "暂不支持平台协议 kimi，未猜测连接配置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = answer("POST", "/local/connect", c.body);
    EXPECT_EQ(code(v), c.code) << v.dump();
    EXPECT_EQ(v["error"]["message"], c.message);
    EXPECT_EQ(v["data"]["stage"], "checking");
  }
  EXPECT_EQ(created(), 0);
  // The platform is checked before the journal is written; otherwise a group that cannot be
  // connected would leave a file behind.
  EXPECT_FALSE(hasJournal(7));
}

TEST_F(ConnectFixture, UnconfirmedModelsAreNotMarkedImported) {
  knobs["VELLOR_STANDIN_MAGPIE_MODELS_DELAY_MS"] = "60000";
  models_wait = std::chrono::seconds(1);
  restart();
  auto v = connect(1);
  EXPECT_EQ(code(v), "engine_unverified") << v.dump();
  // The answer and the journal differ on purpose: the provider was handed over, so the answer says
  // imported, but its models were not confirmed, so the journal and the group list do not.
  EXPECT_EQ(v["data"]["imported"], true);
  EXPECT_EQ(v["data"]["models_ready"], false);
  EXPECT_EQ(v["data"]["stage"], "applying");
  EXPECT_EQ(v["data"]["key_created"], true);
  KeyJournal j = journal(1);
  EXPECT_FALSE(j.imported);
  EXPECT_EQ(j.key_id, v["data"]["key_id"].get<int64_t>());  // the key stays for the retry
  auto light = answer("GET", "/local/state?part=account")["data"];
  for (const auto& g : light["groups"]) EXPECT_FALSE(g.contains("imported")) << g["id"];
}

TEST_F(ConnectFixture, EveryModelSwitchedOffKeepsTheKey) {
  // Connecting first gives the group a key, and the list of models to switch off is read with it.
  auto first = connect(3);
  ASSERT_FALSE(first.contains("error")) << first.dump();
  json::Value off = json::Value::array();
  for (const auto& id : relayModels(3)) off.push_back(id);
  json::Value body{{"group_id", 3}, {"off", off}};
  EXPECT_EQ(answer("POST", "/local/models", body.dump())["data"]["saved"], true);
  auto v = connect(3);
  // Having nothing to import is an error of its own and comes after the key was found, so the same
  // key is reported and can serve again once a model is switched on.
  EXPECT_EQ(code(v), "no_models_chosen") << v.dump();
  EXPECT_EQ(v["data"]["stage"], "loading_models");
  EXPECT_EQ(v["data"]["key_id"], first["data"]["key_id"]);
  EXPECT_EQ(created(), 1);
}

// Looking at models must not cost a key. A group in the plaza is listed from there with prices;
// one that is not answers needs_key with an empty list.
TEST_F(ConnectFixture, ModelListsWithoutAKeyComeFromThePlaza) {
  // Group 2 is in the plaza: names with prices, all on.
  auto plaza = answer("GET", "/local/models?group_id=2")["data"];
  EXPECT_EQ(plaza["plaza"], true) << plaza.dump();
  ASSERT_FALSE(plaza["models"].empty());
  for (const auto& m : plaza["models"]) {
    EXPECT_EQ(m["on"], true);
    EXPECT_TRUE(m.contains("price")) << m.dump();
  }
  // Group 7 is not: nothing to list until a key exists.
  auto bare = answer("GET", "/local/models?group_id=7")["data"];
  EXPECT_EQ(bare["needs_key"], true);
  EXPECT_EQ(bare["models"], json::Value::array());
  EXPECT_EQ(created(), 0);
  // The site's own model list was not asked for either, so the names above can only come from the
  // plaza.
  EXPECT_EQ(site.Count("relay.models"), 0);

  // Missing, zero, not a number and negative: group ids start at 1, and each of these gets the
  // same message with no data.
  for (const char* bad : {"", "?group_id=0", "?group_id=abc", "?group_id=-3"}) {
    SCOPED_TRACE(bad);
    auto v = answer("GET", std::string("/local/models") + bad);
    EXPECT_EQ(code(v), "invalid_request");
    EXPECT_EQ(v["error"]["message"], msg::kBadGroupId);
    EXPECT_FALSE(v.contains("data"));
  }
}

TEST_F(ConnectFixture, ModelChoiceIsStoredTrimmedOnce) {
  // Trimming turns the first two names into the same one and leaves the third empty, so four
  // entries become two: "claude-opus-4" and "b", in the order in which they first appeared.
  auto v = answer("POST", "/local/models",
                  R"({"group_id":2,"off":[" claude-opus-4 ","claude-opus-4","","b"]})");
  EXPECT_EQ(v["data"]["saved"], true) << v.dump();
  auto stored = json::parse(tmp.read(choiceName(kDemo, 2))).value();
  EXPECT_EQ(stored["group_id"], 2);
  EXPECT_EQ(stored["off"], (json::Value::array({"claude-opus-4", "b"})));
  // Group 8 is inactive, and even an empty choice for it is refused.
  EXPECT_EQ(code(answer("POST", "/local/models", R"({"group_id":8,"off":[]})")),
            "group_unavailable");
}

TEST_F(ConnectFixture, ImportHandsTheGroupToTheImageApp) {
  auto v = answer("POST", "/local/import", R"({"group_id":3})");
  ASSERT_FALSE(v.contains("error")) << v.dump();
  EXPECT_EQ(v["data"]["opened"], true);
  EXPECT_EQ(v["data"]["stage"], "opened");
  EXPECT_EQ(v["data"]["key_created"], true);
  EXPECT_EQ(cherry->imports, 1);  // handed to the image app, which picks the stand-in
  const int64_t key = v["data"]["key_id"].get<int64_t>();
  // The use is part of the journal's name, so the image app's key and the tools' key for one group
  // are kept apart and can be replaced separately.
  EXPECT_EQ(journal(3, KeyUse::cherry).key_id, key);
  EXPECT_FALSE(hasJournal(3));  // the tools' key is another one

  // Listed as soon as the key exists; used once the app made its first call.
  auto links = answer("GET", "/local/image-links")["data"];
  ASSERT_EQ(links.size(), 1u) << links.dump();
  EXPECT_EQ(links[0]["group_id"], 3);
  EXPECT_EQ(links[0]["key_id"], key);
  // The link is listed before the app has made a call; the time appears only after the key was
  // used, which the next line brings about on the site.
  EXPECT_FALSE(links[0].contains("last_used_at"));
  changeKey(key, R"({"used_now":true})");
  links = answer("GET", "/local/image-links")["data"];
  EXPECT_TRUE(links[0].contains("last_used_at")) << links.dump();

  auto snap = answer("GET", "/local/state")["data"];
  for (const auto& k : snap["keys"]) {
    // Compares presence with identity for each key, so the mark must be on this key and on no
    // other.
    EXPECT_EQ(k.contains("use"), k["id"] == key) << k.dump();
    if (k["id"] == key) {
      EXPECT_EQ(k["use"], "cherry");
    }
  }
  EXPECT_EQ(snap["image_links"].size(), 1u);
}

TEST_F(ConnectFixture, ImportOpensTheAppOutsideFixtureMode) {
  // Set before the restart, because the running service was configured with the old value.
  fixture = false;
  restart();
  auto v = answer("POST", "/local/import", R"({"group_id":4})");
  ASSERT_FALSE(v.contains("error")) << v.dump();
  ASSERT_EQ(cherry->imports, 1);
  // There is no key number in this id, unlike the provider id given to Magpie, so importing the
  // group again with another key would keep the same id.
  EXPECT_EQ(cherry->last.id, "vellor-u1-g4");
  EXPECT_EQ(cherry->last.type, "gemini");
  EXPECT_EQ(cherry->last.base_url, site.baseUrl());
  EXPECT_FALSE(cherry->last.api_key.empty());

  // The second import finds the key from the first one, so a failure to open the app creates
  // nothing further: key_created is false and the count stays at 1. The app's reason is appended
  // to the message.
  cherry->refuse = err("no handler for the link");
  auto refused = answer("POST", "/local/import", R"({"group_id":4})");
  EXPECT_EQ(code(refused), "open_failed");
  EXPECT_EQ(refused["error"]["message"],
            "没能打开 Cherry Studio 的导入窗口：no handler for the link");
  EXPECT_EQ(refused["data"]["stage"], "opening");
  EXPECT_EQ(refused["data"]["key_created"], false);
  EXPECT_EQ(created(), 1);
}

TEST_F(ConnectFixture, ImportChecksTheWayBeforeAnyKey) {
  struct Case {
    const char* name;
    int64_t group;
    imageapp::Status state;
    const char* code;
    const char* message;
  };
  // The reasons are ordered by where they lie: the group, the app's presence, the app's state. An
  // app that is installed but reports an error has that text passed on unchanged as the message.
  const Case cases[] = {
      {"group without images", 1, {.installed = true}, "not_image_channel", msg::kNotImageChannel},
      {"app missing", 3, {}, "client_missing", msg::kClientMissing},
      {"app not ready",
       3,
       {.installed = true, .error = "Cherry Studio 正在更新"},
       "client_not_ready",
       "Cherry Studio 正在更新"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake returns this on the next question, so each row sets it before its request.
    cherry->state = c.state;
    auto v = answer("POST", "/local/import", core::format(R"({"group_id":%d})", c.group));
    EXPECT_EQ(code(v), c.code) << v.dump();
    EXPECT_EQ(v["error"]["message"], c.message);
    // No journal for this use means the import stopped before it prepared a key, not merely before
    // the site made one.
    EXPECT_FALSE(hasJournal(c.group, KeyUse::cherry));
  }
  EXPECT_EQ(created(), 0);
}

// Leaves the options as the base sets them, so the service runs without an image app.
struct NoImageAppFixture : testing::SiteBridgeTest {};

TEST_F(NoImageAppFixture, ImportIsUnavailable) {
  HttpResponse res = call("POST", "/local/import", R"({"group_id":3})");
  auto v = json::parse(res.body).value();
  EXPECT_EQ(v["error"]["code"], "unavailable");
  EXPECT_EQ(v["error"]["message"], msg::kNoImageApp);
  // The answer still carries data with the first stage, so the page can show how far the import
  // got.
  EXPECT_EQ(v["data"]["stage"], "checking");
}

}  // namespace
}  // namespace vel::app
