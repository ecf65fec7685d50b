/*
 * Tests how model names and billing modes are sorted into kinds, how a group's models and its
 * image permission become the abilities JSON, and where the list of models comes from. For that
 * last part the tests fill a fixture's maps of keys and site answers, call groupModels, and
 * compare both the list and the log of reads, which shows the keys that were tried. The fixture's
 * clock moves only by hand, so the age of a remembered list is exact. The final test shares one
 * cache between real threads instead.
 */
#include "catalog/abilities.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"

namespace vel::catalog {
namespace {

using std::chrono::seconds;

// Names match in any letter case and can overrule the mode, but the mode itself must match
// exactly: "DALL-E-3" is an image model, while the mode "Image" leaves claude-sonnet a text model.
// "dall-e" counts only at the start of a name, so "my-dall-e" is text.
TEST(ModelKind, ByBillingModeThenByName) {
  struct Case {
    const char* id;
    const char* mode;
    std::string_view want;
  } cases[] = {
      {"DALL-E-3", "", "image"},
      {"gpt-4o-mini-tts", "", "text"},
      {"gpt-image-1", "", "image"},
      {"Imagen-4.0", "", "image"},
      {"grok-imagine-image", "", "image"},
      {"grok-imagine-video", "", "video"},
      {"sora-2", "video", "video"},
      {"flux-pro", "image", "image"},
      // Video beats image: a video model's name often holds "imagine" too.
      {"grok-imagine-video-1.5", "image", "video"},
      {"my-dall-e", "", "text"},
      {"claude-sonnet", "token", "text"},
      {"claude-sonnet", "Image", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " / " + c.mode);
    EXPECT_EQ(nameOf(modelKind(c.id, platform::billingMode(c.mode))), c.want);
  }
}

// Every model gets token billing, so only its name can make it an image or video model.
GroupModels known(std::vector<std::string> ids) {
  GroupModels g{{}, true};
  for (auto& id : ids) g.models.push_back(ListedModel{std::move(id), platform::BillingMode::token});
  return g;
}

// An unknown list is taken to allow chat, and images as far as the group may. A known list must
// hold a fitting model. Refused image models are still named: gpt-4o with gpt-image-1 and no
// permission gives "image":false but keeps image_models.
TEST(Abilities, FromTheModelsAndTheGroupsPermission) {
  struct Case {
    const char* what;
    GroupModels models;
    bool allow_images;
    std::string want;  // JSON
  } cases[] = {
      {"unknown models, images allowed", GroupModels{}, true,
       R"({"chat":true,"image":true,"known":false})"},
      {"unknown models, images refused", GroupModels{}, false,
       R"({"chat":true,"image":false,"known":false})"},
      {"text and images, in order and as sent", known({"DALL-E-3", "gpt-4o", "gpt-image-1"}), true,
       R"({"chat":true,"image":true,"known":true,"image_models":["DALL-E-3","gpt-image-1"]})"},
      {"image models the group may not use", known({"gpt-4o", "gpt-image-1"}), false,
       R"({"chat":true,"image":false,"known":true,"image_models":["gpt-image-1"]})"},
      {"only a retired image model", known({"Grok-Imagine-Image-Quality"}), true,
       R"({"chat":false,"image":false,"known":true})"},
      {"video only", known({"grok-imagine-video"}), true,
       R"({"chat":false,"image":false,"known":true})"},
      {"known but empty", known({}), true, R"({"chat":false,"image":false,"known":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::Group g;
    g.allow_image_generation = c.allow_images;
    // Comparing the whole text also fixes the order of the members and that image_models is left
    // out when it would be empty.
    EXPECT_EQ(json::encode(abilitiesOf(c.models, g)), c.want);
  }
}

// ---- groupModels ----

platform::Key keyWith(int64_t id, std::string status = "active") {
  platform::Key k;
  k.id = id;
  k.key = "sk-test-" + std::to_string(id);
  k.status = std::move(status);
  return k;
}

// The closures from keyFor and reader hold a pointer to the fixture, so a change to made or site
// takes effect at the next call. t is declared before cache because members are initialised in
// that order and the cache's clock reads t.
struct Fixture : ::testing::Test {
  core::Clock::time_point t{std::chrono::hours(1000)};
  ModelListCache cache{[this] { return t; }};
  platform::Group group;
  PriceFacts facts;
  std::map<KeyUse, platform::Key> made;
  std::map<int64_t, Result<std::vector<platform::Model>>> site;  // by key id
  std::vector<int64_t> reads;                                    // key ids, in order

  Fixture() {
    group.id = 11;
    group.platform = "openai";
  }

  // Hands out disabled and expired keys as they are; skipping them is left to groupModels, which
  // is what the tests check.
  KeyFinder keyFor() {
    return [this](KeyUse use) -> std::optional<platform::Key> {
      auto it = made.find(use);
      if (it == made.end()) return std::nullopt;
      return it->second;
    };
  }
  // The id is logged before the answer is looked up, so a failed read shows in reads too. A key
  // without an entry in site stands for a failing one.
  ModelReader reader() {
    return [this](const Context&, const platform::Key& key,
                  const platform::Group& g) -> Result<std::vector<platform::Model>> {
      EXPECT_EQ(g.id, group.id);
      reads.push_back(key.id);
      auto it = site.find(key.id);
      if (it == site.end()) return fail(err("no such key"));
      return it->second;
    };
  }
  // Uses the fixture's own cache, so calls within one test build on what earlier calls remembered.
  GroupModels list(Fetch fetch) {
    return groupModels(Context(), group, facts, fetch, keyFor(), cache, reader());
  }
  static std::vector<std::string> ids(const GroupModels& g) {
    std::vector<std::string> out;
    for (const auto& m : g.models) out.push_back(m.id);
    return out;
  }
};

using GroupModelsTest = Fixture;

TEST_F(GroupModelsTest, ThePlazaListWinsWithItsBillingModes) {
  platform::PlazaGroup pg;
  pg.id = group.id;
  platform::PlazaModel text, image;
  text.name = "gpt-4o";
  image.name = "gpt-image-1";
  // Pricing is optional: gpt-4o has none and is expected to come out billed by token.
  image.pricing = platform::PlazaPrice{};
  image.pricing->billing_mode = "image";
  pg.models = {text, image};
  facts.plaza[pg.id] = pg;
  made[KeyUse::tools] = keyWith(1);

  auto g = list(Fetch::allowed);
  EXPECT_TRUE(g.known);
  ASSERT_EQ(g.models.size(), 2u);
  EXPECT_EQ(g.models[0].id, "gpt-4o");
  EXPECT_EQ(g.models[0].billing_mode, platform::BillingMode::token);
  EXPECT_EQ(g.models[1].billing_mode, platform::BillingMode::image);
  // A usable key was at hand, so an empty log shows that the plaza list made a read needless.
  EXPECT_TRUE(reads.empty());

  // A plaza entry without models says nothing: the relay is asked.
  facts.plaza[pg.id].models.clear();
  site[1] = std::vector<platform::Model>{{"o3", ""}};
  EXPECT_EQ(ids(list(Fetch::allowed)), std::vector<std::string>{"o3"});
  EXPECT_EQ(reads, std::vector<int64_t>{1});
}

TEST_F(GroupModelsTest, WithoutFetchingOnlyMemoryCountsWhateverItsAge) {
  made[KeyUse::tools] = keyWith(1);
  site[1] = std::vector<platform::Model>{{"gpt-4o", ""}};

  auto none = list(Fetch::memoryOnly);
  EXPECT_FALSE(none.known);
  EXPECT_TRUE(none.models.empty());
  EXPECT_TRUE(reads.empty()) << "no fetch flag, no site read";

  EXPECT_TRUE(list(Fetch::allowed).known);
  // Far beyond the ten minutes after which a fetching call reads again, yet the memory-only call
  // still gets the list.
  t += std::chrono::hours(48);
  auto old = list(Fetch::memoryOnly);
  EXPECT_TRUE(old.known);
  EXPECT_EQ(ids(old), std::vector<std::string>{"gpt-4o"});
  EXPECT_EQ(reads.size(), 1u);
}

TEST_F(GroupModelsTest, FetchingRereadsAfterTenMinutes) {
  made[KeyUse::tools] = keyWith(1);
  site[1] = std::vector<platform::Model>{{"gpt-4o", ""}};

  list(Fetch::allowed);
  // The limit is 600 seconds: at 599 the old list is still served, at 600 the site is read again.
  t += seconds(599);
  // The site's answer changes before the call, so getting gpt-4o proves that the list came from
  // memory.
  site[1] = std::vector<platform::Model>{{"gpt-5", ""}};
  EXPECT_EQ(ids(list(Fetch::allowed)), std::vector<std::string>{"gpt-4o"});
  EXPECT_EQ(reads.size(), 1u);

  t += seconds(1);
  EXPECT_EQ(ids(list(Fetch::allowed)), std::vector<std::string>{"gpt-5"});
  EXPECT_EQ(reads.size(), 2u);

  // A failed re-read keeps nothing and tells nothing: with no other key, unknown.
  t += seconds(600);
  site.erase(1);
  EXPECT_FALSE(list(Fetch::allowed).known);
  // The failed read did not overwrite the entry: a fetching call reports unknown rather than the
  // stale list, while a memory-only call still finds gpt-5.
  EXPECT_EQ(ids(list(Fetch::memoryOnly)), std::vector<std::string>{"gpt-5"});
}

TEST_F(GroupModelsTest, TriesTheToolsKeyThenTheImageAppKey) {
  struct Case {
    const char* what;
    std::optional<platform::Key> tools;
    bool tools_listed;
    std::vector<int64_t> want_reads;
    bool want_known;
  } cases[] = {
      {"tools key answers", keyWith(1), true, {1}, true},
      {"tools key fails, cherry key answers", keyWith(1), false, {1, 2}, true},
      {"no tools key", std::nullopt, false, {2}, true},
      {"tools key disabled", keyWith(1, "disabled"), true, {2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an empty cache. The clock stands still, so a list remembered for key 2 would
    // be served without a read and the log would come out short.
    ModelListCache fresh([this] { return t; });
    made.clear();
    site.clear();
    reads.clear();
    if (c.tools) made[KeyUse::tools] = *c.tools;
    made[KeyUse::cherry] = keyWith(2);
    // The disabled key has an answer waiting as well, so reads of {2} show that its status, not a
    // failure, ruled it out.
    if (c.tools_listed) site[1] = std::vector<platform::Model>{{"from-tools", ""}};
    site[2] = std::vector<platform::Model>{{"from-cherry", ""}};
    auto g = groupModels(Context(), group, facts, Fetch::allowed, keyFor(), fresh, reader());
    EXPECT_EQ(reads, c.want_reads);
    EXPECT_EQ(g.known, c.want_known);
  }

  // An expired key is skipped like a missing one.
  made.clear();
  reads.clear();
  auto expired = keyWith(3);
  expired.expires_at = "2001-01-01T00:00:00Z";
  made[KeyUse::cherry] = expired;
  // The key's status is still active, so only its past expiry date can have kept it from being
  // read.
  EXPECT_FALSE(list(Fetch::allowed).known);
  EXPECT_TRUE(reads.empty());
}

// Snapshots listing the same key's models at once: one reads, the others wait for it
// and share its list; none races on the map.
TEST(ModelListCacheConcurrency, ParallelListingsOfOneKey) {
  ModelListCache cache;
  platform::Group group;
  group.id = 1;
  PriceFacts facts;
  KeyFinder keyFor = [](KeyUse) { return keyWith(5); };
  std::atomic<int> reads{0};
  ModelReader reader = [&](const Context&, const platform::Key&,
                           const platform::Group&) -> Result<std::vector<platform::Model>> {
    ++reads;
    return std::vector<platform::Model>{{"m", ""}};
  };
  std::atomic<int> knownCount{0};
  {
    // A jthread joins when destroyed, so the end of this block waits for all four threads before
    // the counters are checked. Four threads with 50 calls each make the 200 expected below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 50; ++j) {
          if (groupModels(Context(), group, facts, Fetch::allowed, keyFor, cache, reader).known) {
            ++knownCount;
          }
        }
      });
    }
  }
  EXPECT_EQ(knownCount, 200);
  EXPECT_EQ(reads, 1);
  // The reader passed here is empty, so the list can only come from the entry stored under key id
  // 5.
  EXPECT_TRUE(cache.list(Context(), 5, Fetch::memoryOnly, {}));
}

}  // namespace
}  // namespace vel::catalog
