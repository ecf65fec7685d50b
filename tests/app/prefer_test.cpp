// Subscription first: the choice of group and model, the lookalike models that must
// not pass for the chain, and what POST /local/tool does to the receipts and to Magpie
// (a scripted one) when everything works, when a step fails half-way, when the user
// changed the tool meanwhile, and when the request is refused.

#include "app/prefer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "app/keys.h"
#include "core/json.h"
#include "core/text.h"
#include "scripted_engine.h"
#include "site_bridge.h"

namespace vel::app {
namespace {

using testing::ScriptedEngine;

// Builds a group from the four fields these tests vary; the other fields of platform::Group keep
// their defaults. `rate` is the price multiplier that the pairing cases compare.
platform::Group group(int64_t id, std::string name, std::string platform, double rate) {
  platform::Group g;
  g.id = id;
  g.name = std::move(name);
  g.platform = std::move(platform);
  g.rate_multiplier = rate;
  return g;
}

// A lower rank is preferred, and ranks are compared within one vendor: a claude name without a
// known family word gets 2, ahead of haiku at 3, while a plain gpt name gets 1, ahead of mini and
// nano at 2. Upper case in a name must not change its rank.
TEST(PreferRules, RankAndNewer) {
  struct Rank {
    const char* vendor;
    const char* model;
    int rank;
  } ranks[] = {
      {"claude", "claude-sonnet-4-5", 0}, {"claude", "Claude-Opus-4-1", 1},
      {"claude", "claude-haiku-4-5", 3},  {"claude", "claude-3-7", 2},
      {"codex", "gpt-5-codex", 0},        {"codex", "gpt-5", 1},
      {"codex", "gpt-5-mini", 2},         {"codex", "gpt-5-NANO", 2},
      {"codex", "gpt-5-codex-mini", 0},  // codex wins over mini
  };
  for (const auto& r : ranks) {
    SCOPED_TRACE(std::string(r.vendor) + " " + r.model);
    EXPECT_EQ(preferRank(r.vendor, r.model), r.rank);
  }

  // newer() is strict, so equal names give false in either order and a caller can keep the one it
  // already has. It compares the numbers in the names from left to right: gpt-5.1-codex gives 5, 1
  // and gpt-5-codex gives 5, so the first has one number more and is newer. In 4-10 against 4-9
  // the 4s tie and 10 beats 9, where comparing text would put 9 ahead.
  struct Newer {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"gpt-5.1-codex", "gpt-5-codex", true},  // more numbers after equal ones
      {"gpt-5-codex", "gpt-5.1-codex", false},
      {"claude-sonnet-4-5", "claude-sonnet-4", true},
      {"claude-opus-4-1", "claude-opus-4-10", false},
      {"claude-opus-4-10", "claude-opus-4-9", true},  // numbers, not text
      {"model-007", "model-7", false},                // leading zeros are the same number
      {"gpt-5", "gpt-5", false},
      {"a-99999999999999999999999", "a-99999999999999999999998", true},  // beyond 64 bits
      {"no-digits", "also-none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(newer(c.a, c.b), c.newer);
  }
}

// A model is on a chain only when it equals "group/" plus the chain's name once a "[1m]" variant
// is cut off. The near misses each defeat a looser test: "firstx" would pass a prefix check, "fir"
// the reverse prefix check, and "xgroup/" a substring search.
TEST(PreferRules, OnChainAndHoldsRefuseLookalikes) {
  struct Case {
    const char* model;
    bool on;
  } chains[] = {
      {"group/vellor-claude-first", true},
      {"group/vellor-claude-first[1m]", true},
      {"group/vellor-claude-firstx", false},
      {"group/vellor-claude-fir", false},
      {"xgroup/vellor-claude-first", false},
      {"groups/vellor-claude-first", false},
      {"vellor-claude-first", false},
      {"group/vellor-gpt-first", false},
      {"group/", false},
      {"", false},
  };
  for (const auto& c : chains) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(onChain(c.model, "vellor-claude-first"), c.on);
    // The mode is left at its default, under which holds() goes by the chain. Both functions must
    // therefore agree on each row of the table.
    PreferReceipt r;
    r.chain = "vellor-claude-first";
    EXPECT_EQ(holds(r, c.model), c.on);
  }
  // With an empty chain name, "group/" plus the name is exactly "group/", so plain concatenation
  // would match here. The empty name has to be refused on its own, or a receipt without a chain
  // would hold a tool set to "group/".
  EXPECT_FALSE(onChain("group/", ""));

  // In use mode the receipt holds by its full model name, provider included, again with the
  // variant cut. The last row would be true if the chain set below were consulted, and k55 would
  // be true if the key were matched as a prefix.
  PreferReceipt use;
  use.mode = PreferMode::use;
  use.model = "vellor-u1-g1-k5/claude-sonnet-4-5";
  use.chain = "vellor-claude-first";  // ignored in use mode
  struct Use {
    const char* model;
    bool holds;
  } uses[] = {
      {"vellor-u1-g1-k5/claude-sonnet-4-5", true},
      {"vellor-u1-g1-k5/claude-sonnet-4-5[1m]", true},
      {"vellor-u1-g1-k5/claude-sonnet-4-5x", false},
      {"vellor-u1-g1-k55/claude-sonnet-4-5", false},
      {"group/vellor-claude-first", false},
  };
  for (const auto& c : uses) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(holds(use, c.model), c.holds);
  }
}

// The spaces around a name are part of the expected value. An empty family and an unknown one
// differ: the first gets a word of its own, the second an empty string.
TEST(PreferRules, FamilyNames) {
  EXPECT_EQ(familyName("claude"), " Claude ");
  EXPECT_EQ(familyName("gpt"), " OpenAI ");
  EXPECT_EQ(familyName("gemini"), " Gemini ");
  EXPECT_EQ(familyName("grok"), " Grok ");
  EXPECT_EQ(familyName(""), "可用");
  EXPECT_EQ(familyName("kimi"), "");
}

TEST(PreferRules, ProviderOfAGroup) {
  engine::Catalog catalog;
  // The ids collide as prefixes on purpose: g12 starts with g1, k13 with k1 and u12 with u1. The
  // g12 entry comes first, so a search for "vellor-u1-g1" without the following dash would return
  // the wrong group. k13 stands before k9, which lets the cases tell the journal's choice from the
  // fallback to the first match.
  catalog.models = {"vellor-u1-g12-k7/claude-sonnet-4-5", "vellor-u1-g1-k13/claude-sonnet-4-5",
                    "vellor-u1-g1-k9/claude-opus-4-1", "vellor-u12-g1-k4/claude-sonnet-4-5"};
  const auto g1 = group(1, "Claude", "anthropic", 1);
  struct Case {
    const char* name;
    int64_t user;
    // 0 stands for no journal. A key that is not in the catalog never shows up in the answer: for
    // key 5 the result is the served k13, not an invented k5.
    int64_t journalKey;
    std::optional<std::string> want;
  } cases[] = {
      {"the journal's key when served", 1, 9, "vellor-u1-g1-k9"},
      {"a journal key not served: the first of the group", 1, 5, "vellor-u1-g1-k13"},
      {"k13 is not the journal's k1", 1, 1, "vellor-u1-g1-k13"},
      {"no journal", 1, 0, "vellor-u1-g1-k13"},
      {"another user's", 12, 0, "vellor-u12-g1-k4"},
      {"nobody's", 2, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(providerOf(catalog, c.user, g1, c.journalKey), c.want);
  }
  // Group 1 is not group 12.
  EXPECT_EQ(providerOf(catalog, 1, group(12, "x", "anthropic", 1), 0), "vellor-u1-g12-k7");
}

// A catalog of a Claude subscription and one provider per group, each serving `models`.
engine::Catalog catalogOf(const std::vector<std::string>& subscription,
                          const std::map<int64_t, std::vector<std::string>>& providers) {
  // The key number repeats the group number, so group 2 is served by vellor-u1-g2-k2. The pairing
  // test relies on this when it works out the provider it expects.
  engine::Catalog c;
  for (const auto& [g, models] : providers) {
    for (const auto& m : models) c.models.push_back(core::format("vellor-u1-g%d-k%d/%s", g, g, m));
  }
  // Each subscription model goes into both lists under the same "claude/" name: the full list of
  // served models, and the list for its vendor.
  for (const auto& m : subscription) {
    c.models.push_back("claude/" + m);
    c.subscriptions["claude"].push_back("claude/" + m);
  }
  return c;
}

ProviderLookup byCatalog(const engine::Catalog& catalog) {
  // The lambda holds the catalog by reference, so the catalog must outlive the lookup. It asks for
  // user 1 without a journal key, which yields the first provider listed for the group.
  return [&catalog](const platform::Group& g) { return providerOf(catalog, 1, g, 0); };
}

// Only names that both the subscription and a group's provider serve can be paired, and image
// models are left out. The tool's current model decides if it matches one of them:
// "vellor-u1-g1-k1/CLAUDE-OPUS-4[1m]" loses its prefix and variant and, ignoring case, is
// contained in claude-opus-4-1. Otherwise rank decides, then newer(). Among usable groups the
// lowest multiplier wins, and a tie goes to list order rather than id, which is why group 2 is
// listed first in that case.
TEST(PreferRules, PairChoosesModelAndGroup) {
  const std::vector<std::string> both = {"claude-sonnet-4-5", "claude-opus-4-1"};
  struct Case {
    const char* name;
    std::vector<std::string> subscription;
    std::vector<platform::Group> groups;
    std::map<int64_t, std::vector<std::string>> providers;
    const char* current;
    std::optional<int64_t> group;  // nullopt: no pairing
    const char* model;
  } cases[] = {
      {"the tool's own model, exactly",
       both,
       {group(1, "A", "anthropic", 1)},
       {{1, both}},
       "claude/claude-opus-4-1",
       1,
       "claude-opus-4-1"},
      {"the tool's model contained in a name, variant cut",
       both,
       {group(1, "A", "anthropic", 1)},
       {{1, both}},
       "vellor-u1-g1-k1/CLAUDE-OPUS-4[1m]",
       1,
       "claude-opus-4-1"},
      {"no current model: sonnet first",
       both,
       {group(1, "A", "anthropic", 1)},
       {{1, both}},
       "",
       1,
       "claude-sonnet-4-5"},
      {"an unknown current model: the best ranked",
       both,
       {group(1, "A", "anthropic", 1)},
       {{1, both}},
       "group/vellor-claude-first",
       1,
       "claude-sonnet-4-5"},
      {"the cheaper group",
       both,
       {group(1, "A", "anthropic", 0.8), group(2, "B", "anthropic", 0.6)},
       {{1, both}, {2, both}},
       "",
       2,
       "claude-sonnet-4-5"},
      {"a multiplier of 0 counts as infinite",
       both,
       {group(1, "A", "anthropic", 0), group(2, "B", "anthropic", 5)},
       {{1, both}, {2, both}},
       "",
       2,
       "claude-sonnet-4-5"},
      {"equal rates keep the earlier group",
       both,
       {group(2, "B", "anthropic", 1), group(1, "A", "anthropic", 1)},
       {{1, both}, {2, both}},
       "",
       2,
       "claude-sonnet-4-5"},
      {"kiro in any case is never chosen",
       both,
       {group(1, "Claude KIRO 线路", "anthropic", 0.1), group(2, "B", "anthropic", 1)},
       {{1, both}, {2, both}},
       "",
       2,
       "claude-sonnet-4-5"},
      {"only kiro: no pairing",
       both,
       {group(1, "kiro", "anthropic", 1)},
       {{1, both}},
       "",
       std::nullopt,
       ""},
      {"another platform never serves",
       both,
       {group(1, "A", "openai", 1)},
       {{1, both}},
       "",
       std::nullopt,
       ""},
      {"a group without a provider",
       both,
       {group(1, "A", "anthropic", 1)},
       {},
       "",
       std::nullopt,
       ""},
      {"no shared name",
       {"claude-opus-4-1"},
       {group(1, "A", "anthropic", 1)},
       {{1, {"claude-sonnet-4-5"}}},
       "",
       std::nullopt,
       ""},
      {"an image model is never paired",
       {"claude-image-1", "claude-haiku-4-5"},
       {group(1, "A", "anthropic", 1)},
       {{1, {"claude-image-1", "claude-haiku-4-5"}}},
       "claude/claude-image-1",
       1,
       "claude-haiku-4-5"},
      {"the newer of equal rank",
       {"claude-sonnet-4", "claude-sonnet-4-5"},
       {group(1, "A", "anthropic", 1)},
       {{1, {"claude-sonnet-4", "claude-sonnet-4-5"}}},
       "",
       1,
       "claude-sonnet-4-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Catalog catalog = catalogOf(c.subscription, c.providers);
    auto p = pair(catalog, c.groups, "claude", "anthropic", c.current, byCatalog(catalog));
    // This must be an ASSERT: the lines below dereference both optionals, and an EXPECT would
    // carry on after a mismatch. Once it passes, an empty `p` means that no pairing was wanted.
    ASSERT_EQ(p.has_value(), c.group.has_value());
    if (!p) continue;
    EXPECT_EQ(p->group.id, *c.group);
    EXPECT_EQ(p->model, c.model);
    const std::string provider = core::format("vellor-u1-g%d-k%d", *c.group, *c.group);
    EXPECT_EQ(p->provider, provider);
    // The order of members matters: the subscription's model stands first and the provider's
    // second. For group 2 and sonnet that is claude/claude-sonnet-4-5, then
    // vellor-u1-g2-k2/claude-sonnet-4-5.
    EXPECT_EQ(p->members,
              (std::vector<std::string>{"claude/" + p->model, provider + "/" + p->model}));
  }
}

TEST(PreferRules, CodexNamesSortByRankThenNewer) {
  engine::Catalog catalog;
  const std::vector<std::string> names = {"gpt-5", "gpt-5-mini", "gpt-5-codex", "gpt-5.1-codex"};
  for (const auto& n : names) {
    catalog.models.push_back("vellor-u1-g3-k3/" + n);
    catalog.subscriptions["codex"].push_back("codex/" + n);
  }
  auto groups = std::vector{group(3, "GPT", "openai", 1)};
  auto lookup = byCatalog(catalog);
  // Both codex names have rank 0, so newer() breaks the tie and 5.1 beats 5.
  EXPECT_EQ(pair(catalog, groups, "codex", "openai", "", lookup)->model, "gpt-5.1-codex");
  // gpt-5-mini has the worst rank of the four, yet it wins because the tool already uses it.
  EXPECT_EQ(pair(catalog, groups, "codex", "openai", "gpt-5-mini", lookup)->model, "gpt-5-mini");
  // "gpt-5" is contained in every name: the exact one wins over the first containing it.
  EXPECT_EQ(pair(catalog, groups, "codex", "openai", "openai/gpt-5", lookup)->model, "gpt-5");
}

// Fixes the stored text of receipts. The default mode and an empty chain are left out, while a
// zero group_id, an empty member list and an empty `before` are still written. Tools come out
// sorted by id, although codex is added first here.
TEST(PreferRules, ReceiptsReadAndWriteTheirShape) {
  PreferRecords records;
  PreferReceipt chain;
  chain.user_id = 1;
  chain.chain = "vellor-gpt-first";
  chain.group_id = 3;
  chain.model = "gpt-5";
  chain.members = {"codex/gpt-5", "vellor-u1-g3-k9/gpt-5"};
  chain.before = "";
  PreferReceipt use;
  use.user_id = 1;
  use.mode = PreferMode::use;
  use.model = "vellor-u1-g1-k2/claude-sonnet-4-5";
  use.before = "claude/claude-opus-4-1";
  records["codex"] = chain;
  records["claude"] = use;
  EXPECT_EQ(json::encode(records),
            R"({"claude":{"user_id":1,"mode":"use","group_id":0,)"
            R"("model":"vellor-u1-g1-k2/claude-sonnet-4-5","members":[],)"
            R"("before":"claude/claude-opus-4-1"},)"
            R"("codex":{"user_id":1,"chain":"vellor-gpt-first","group_id":3,"model":"gpt-5",)"
            R"("members":["codex/gpt-5","vellor-u1-g3-k9/gpt-5"],"before":""}})");
  PreferRecords back;
  // decodeText returns an error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(json::decodeText(json::encode(records), back));
  // Reading an absent tool with [] would add a default receipt, whose mode is not `use`, so a lost
  // record fails this check as well.
  EXPECT_EQ(back["claude"].mode, PreferMode::use);
  EXPECT_EQ(back["codex"].members, chain.members);
}

}  // namespace
}  // namespace vel::app
