// The profile's neighbours: groups, the paged key list read without trusting it, key
// creation with its idempotency key, a group's models in both shapes, and the key rules.

#include "platform/account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/json.h"
#include "core/text.h"
#include "platform/client.h"
#include "platform/messages.h"
#include "site_fixture.h"

namespace vel::platform {
namespace {

using namespace std::chrono_literals;
using standins::site::FaultKind;
using testing::apiOf;

// Adds two helpers to the signed-in fixture: one writes key pages by hand for faulty answers, the
// other fetches a seeded key by its id.
class AccountTest : public testing::SignedInTest {
 protected:
  // A key page as the site would send it.
  static std::string page(const std::string& items, int64_t page, int64_t pages,
                          std::optional<int64_t> total) {
    // An absent total leaves the member out instead of sending null. The items text goes in
    // unchecked, which lets a test send "null" or a list holding null.
    std::string t = total ? core::format(R"(,"total":%d)", *total) : "";
    return core::format(R"({"code":0,"data":{"items":%s,"page":%d,"pages":%d%s}})", items, page,
                        pages, t);
  }

  // Reads the whole key list through the client, so it adds requests to the recorded traffic; call
  // it before the request a test wants to inspect. A missing key is recorded as a failure and an
  // empty Key returned, because an ASSERT cannot be used in a function that returns a value.
  Key keyById(int64_t id) {
    auto keys = client_->Keys(ctx_);
    EXPECT_TRUE(keys) << keys.error().message();
    for (const auto& k : keys.value_or(std::vector<Key>{})) {
      if (k.id == id) return k;
    }
    ADD_FAILURE() << "no key " << id;
    return {};
  }
};

TEST_F(AccountTest, GroupsAsSent) {
  auto groups = client_->Groups(ctx_);
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_FALSE(groups->empty());
  // Several groups may share a platform; the set reduces them to the distinct names.
  std::set<std::string> platforms;
  for (const auto& g : *groups) platforms.insert(g.platform);
  EXPECT_TRUE(platforms.count("gemini"));
  EXPECT_TRUE(platforms.count("antigravity"));
}

TEST_F(AccountTest, KeysReadsEveryPage) {
  auto keys = client_->Keys(ctx_);
  ASSERT_TRUE(keys) << keys.error().message();
  // At 100 keys a page, 132 keys need two pages, so a reader that stopped after the first would
  // return 100.
  EXPECT_EQ(keys->size(), 132u);
  std::set<int64_t> ids;
  for (const auto& k : *keys) ids.insert(k.id);
  // Equal sizes mean that no id came twice, as would happen if a page were read again in place of
  // the next.
  EXPECT_EQ(ids.size(), keys->size());
  EXPECT_EQ(count("GET /api/v1/keys"), 2);
  EXPECT_EQ(tap_->requestsTo("/api/v1/keys?page=2&page_size=100").size(), 1u);
}

// A long list is read a few pages at a time: each page exactly once, all keys in page
// order, and a page that fails ends the whole read with that page's error.
TEST_F(AccountTest, KeysReadsManyPagesEachOnce) {
  // The larger seed needs a new site, and with it a new client and a new sign-in, because the
  // fixture's own client belongs to the site it was set up with.
  startSite([](json::Value& v) { v["key_batches"][0]["count"] = 1000; });
  client_ = newClient();
  signIn(*client_);

  auto keys = client_->Keys(ctx_);
  ASSERT_TRUE(keys) << keys.error().message();
  // The batch of 1000 is joined by 12 other keys.
  ASSERT_EQ(keys->size(), 1012u);
  // The site shows the newest first; the seeded batch was made one key a minute.
  std::vector<int64_t> batch;
  for (const auto& k : *keys) {
    // Ids from 1001 up are taken as the batch, which leaves the 12 other keys out of the order
    // check; the size check below confirms the split.
    if (k.id >= 1001) batch.push_back(k.id);
  }
  ASSERT_EQ(batch.size(), 1000u);
  // Sorted when read backwards means falling ids from front to back. Pages appended as they
  // arrive, and not by number, would break this.
  EXPECT_TRUE(std::is_sorted(batch.rbegin(), batch.rend()));
  // 1012 keys fill ten pages of 100 and leave 12 for an eleventh.
  for (int page = 1; page <= 11; ++page) {
    EXPECT_EQ(tap_->requestsTo(core::format("/api/v1/keys?page=%d&page_size=100", page)).size(), 1u)
        << "page " << page;
  }
  // The total rules out requests the loop did not ask about, such as one for a twelfth page.
  EXPECT_EQ(count("GET /api/v1/keys"), 11);

  // The fault lets six requests pass and then fails one with 502. Since several pages may be under
  // way together, the test does not say which page it hits, just that its error becomes the
  // result.
  addFault({.method = "GET",
            .route = "/api/v1/keys",
            .kind = FaultKind::status,
            .status = 502,
            .reason = "UPSTREAM",
            .message = "busy",
            .count = 1,
            .after = 6});
  auto failed = client_->Keys(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(apiOf(failed.error()).status(), 502);
}

// The second page contradicts the first: the whole read fails, never a partial list.
TEST_F(AccountTest, KeysRefusesPagesThatDisagree) {
  // An undisturbed read supplies an id that really is on the first page, which the duplicate row
  // below needs.
  auto clean = client_->Keys(ctx_);
  ASSERT_TRUE(clean);
  const int64_t seenOnFirstPage = clean->front().id;
  // A well-formed key whose id is not expected on the first page, so rows that use it fail because
  // of their page numbers or count and not because of the key.
  const std::string one = R"([{"id":9001,"key":"sk-a","status":"active"}])";
  // The real first page says 2 pages and a total of 132, and the rows replace the second. In the
  // last row the numbers agree, but 100 keys plus one make 101, short of 132.
  struct Case {
    const char* name;
    std::string second;
    std::string message;
  } cases[] = {
      {"total changes", page(one, 2, 2, 133), msg::kKeyTotalChanged},
      {"pages change", page(one, 2, 3, 132), msg::kKeyPagesChanged},
      {"page is another", page(one, 1, 2, 132), msg::kKeyPageMismatch},
      {"id seen on the first page",
       page(core::format(R"([{"id":%d,"key":"sk-a","status":"active"}])", seenOnFirstPage), 2, 2,
            132),
       msg::kKeyInvalidId},
      {"id zero", page(R"([{"id":0,"key":"sk-a"}])", 2, 2, 132), msg::kKeyInvalidId},
      {"null key", page("[null]", 2, 2, 132), msg::kKeyInvalidId},
      {"null items", page("null", 2, 2, 132), msg::kKeyListIncomplete},
      {"items missing", R"({"code":0,"data":{"page":2,"pages":2,"total":132}})",
       msg::kKeyListIncomplete},
      {"fewer keys than the total", page(one, 2, 2, 132), msg::kKeyCountShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site().ClearFaults();
    // With after and count both 1, the first request gets the site's own page and the second gets
    // this body.
    standins::site::Fault f{.method = "GET",
                            .route = "/api/v1/keys",
                            .kind = FaultKind::body,
                            .status = 200,
                            .body = c.second,
                            .count = 1,
                            .after = 1};
    addFault(f);
    auto keys = client_->Keys(ctx_);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message(), c.message);
  }
}

// The canned body answers whichever page is asked for. In the third row page 0 and the absent
// total contradict nothing, so reading goes on although 30 pages are announced, and stops with an
// error after 25 requests.
TEST_F(AccountTest, KeysFirstPageShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> message;  // nullopt: an empty list
    int64_t requests;
  } cases[] = {
      {"no keys at all", page("[]", 1, 1, 0), std::nullopt, 1},
      {"no page count", page("[]", 1, 0, 0), msg::kKeyListIncomplete, 1},
      {"more pages than this version reads", page("[]", 0, 30, std::nullopt),
       msg::kKeyPagesExceeded, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site().ClearFaults();
    // The request count is checked for each row, so it has to start again from zero.
    site().ResetCounters();
    answer("/api/v1/keys", 200, c.body, "GET");
    auto keys = client_->Keys(ctx_);
    if (c.message) {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().message(), *c.message);
    } else {
      ASSERT_TRUE(keys) << keys.error().message();
      EXPECT_TRUE(keys->empty());
    }
    EXPECT_EQ(count("GET /api/v1/keys"), c.requests);
  }
}

// Repeating a request with the same idempotency key must return the key already made, so a client
// can retry after a lost answer without creating a second one.
TEST_F(AccountTest, CreateKeyOncePerIdempotencyKey) {
  auto first = client_->CreateKey(ctx_, "vellor-test-g3", 3, "idem-0123456789");
  ASSERT_TRUE(first) << first.error().message();
  auto again = client_->CreateKey(ctx_, "vellor-test-g3", 3, "idem-0123456789");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->key, first->key);
  EXPECT_TRUE(first->InGroup(3));
  // The site's own counters show one creation and one replay, which equal ids in the answers alone
  // would not prove.
  EXPECT_EQ(count("key.created"), 1);
  EXPECT_EQ(count("key.replayed"), 1);

  auto sent = tap_->requestsTo("/api/v1/keys").at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(core::headerValue(sent.headers, "Idempotency-Key"), "idem-0123456789");
  auto body = json::parse(*sent.body);
  ASSERT_TRUE(body);
  // Comparing the dumped text pins the member order, the numeric group id and the explicit
  // concurrency limit of 0, and leaves no room for extra members.
  EXPECT_EQ(json::dump(*body), R"({"name":"vellor-test-g3","group_id":3,"concurrency_limit":0})");

  // A new idempotency key makes this a request of its own and not a replay. The site's 403 is a
  // definite answer, so the error must not be marked uncertain as a lost reply might be.
  auto refused = client_->CreateKey(ctx_, "vellor-test-g99", 99, "idem-other-000000");
  ASSERT_FALSE(refused);
  EXPECT_EQ(apiOf(refused.error()).status(), 403);
  EXPECT_FALSE(apiOf(refused.error()).uncertain());
}

TEST_F(AccountTest, ModelsInBothShapesReadWithTheKey) {
  // The group's platform decides the path. Gemini ids are expected without the "models/" prefix,
  // and an empty first_name means that the name is not checked.
  struct Case {
    const char* name;
    int64_t key;
    Group group;
    std::string path;
    std::vector<std::string> ids;
    std::string first_name;
  } cases[] = {
      {"openai",
       102,
       {.id = 3, .platform = "openai"},
       "/v1/models",
       {"gpt-5", "gpt-5-mini", "gpt-image-1"},
       "GPT-5"},
      {"gemini",
       103,
       {.id = 4, .platform = "gemini"},
       "/v1beta/models",
       {"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash-image"},
       "Gemini 2.5 Pro"},
      {"antigravity",
       108,
       {.id = 5, .platform = "antigravity"},
       "/antigravity/v1/models",
       {"claude-sonnet-4-5", "gemini-3-pro-preview"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is fetched before Models is called, so the last recorded request further down is the
    // one for the models.
    Key key = keyById(c.key);
    auto models = client_->Models(ctx_, key, c.group);
    ASSERT_TRUE(models) << models.error().message();
    std::vector<std::string> ids;
    for (const auto& m : *models) ids.push_back(m.id);
    EXPECT_EQ(ids, c.ids);
    if (!c.first_name.empty()) {
      EXPECT_EQ(models->front().name, c.first_name);
    }
    auto sent = tap_->requests().back();
    EXPECT_EQ(sent.url, site().baseUrl() + c.path);
    // The models are read with the secret of the key itself, not with the session's token.
    EXPECT_EQ(core::headerValue(sent.headers, "Authorization"), "Bearer " + key.key);
  }
}

// One bad entry refuses the whole list: in the first row a valid "gpt-5" stands next to the faulty
// id and is not returned either. An empty list is an error too, so callers never get a success
// without models.
TEST_F(AccountTest, ModelsNeverGuesses) {
  // The key is read once, before the faults are set up, and serves all rows.
  Key key = keyById(102);
  Group group{.id = 3, .platform = "openai"};
  struct Case {
    const char* name;
    std::optional<std::string> body;  // nullopt: the fault below instead
    // A row sets either a body or a fault; the two blocks in the loop rely on that.
    std::optional<standins::site::Fault> fault;
    std::string message;
  } cases[] = {
      {"a model id with a line feed", R"({"data":[{"id":"gpt-5"},{"id":"gpt\nx"}]})", std::nullopt,
       msg::kModelsInvalidId},
      {"a gemini name that is only the prefix", R"({"models":[{"name":"models/"}]})", std::nullopt,
       msg::kModelsInvalidId},
      {"an empty list", R"({"object":"list","data":[]})", std::nullopt, msg::kModelsEmpty},
      {"no list at all", "{}", std::nullopt, msg::kModelsEmpty},
      {"not JSON", "<html></html>", std::nullopt, msg::kModelsIncompatible},
      {"a list of the wrong kind", R"({"data":{"id":"gpt-5"}})", std::nullopt,
       msg::kModelsIncompatible},
      {"no answer", std::nullopt,
       standins::site::Fault{.route = "/v1/models", .kind = FaultKind::close},
       msg::kModelsUnreachable},
      {"refused", std::nullopt,
       standins::site::Fault{.route = "/v1/models", .status = 403, .message = "insufficient"},
       "读取模型被站点拒绝（HTTP 403）；密钥已保留，请检查余额或分组权限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a fault from an earlier row could answer in place of the one meant here.
    site().ClearFaults();
    if (c.body) answer("/v1/models", 200, *c.body);
    if (c.fault) addFault(*c.fault);
    auto models = client_->Models(ctx_, key, group);
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().message(), c.message);
    // A relay refusal is about the key, never the session.
    EXPECT_EQ(models.error().as<APIError>(), nullptr);
  }
}

// A single answer may carry both lists. The entries of "data" come first, then those of "models",
// where "models/b" becomes "b" and "c", which has no prefix, stays as it is.
TEST_F(AccountTest, ModelsMergesBothShapes) {
  answer("/v1/models", 200,
         R"({"data":[{"id":"a"}],"models":[{"name":"models/b","displayName":"B"},{"name":"c"}]})");
  auto models = client_->Models(ctx_, keyById(102), {.id = 3, .platform = "openai"});
  ASSERT_TRUE(models) << models.error().message();
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[1].id, "b");
  EXPECT_EQ((*models)[1].name, "B");
  EXPECT_EQ((*models)[2].id, "c");
}

// Membership and usability are separate questions: an inactive key can be in the group, and a key
// outside it can be usable. A non-empty group_ids takes the place of group_id and must name
// exactly the one group asked for, so {3, 4} is not in group 3.
TEST(KeyRules, InGroupAndUsable) {
  // One fixed moment serves both the expiry texts and the check, and the hour on either side is
  // far more than formatting to whole seconds could lose.
  const Time now = std::chrono::system_clock::now();
  const std::string later = core::formatRFC3339(now + 1h);
  const std::string earlier = core::formatRFC3339(now - 1h);
  struct Case {
    const char* name;
    // A key without expires_at does not expire. Once the field is present it must be a readable
    // time in the future, so an empty or garbled text makes the key unusable instead of unlimited.
    Key key;
    int64_t group;
    bool in, usable;
  } cases[] = {
      {"bound by group_id", {.key = "sk", .group_id = 3, .status = "active"}, 3, true, true},
      {"bound by group_ids", {.key = "sk", .group_ids = {4}, .status = "active"}, 4, true, true},
      {"group_ids win over group_id",
       {.key = "sk", .group_id = 3, .group_ids = {4}, .status = "active"},
       3,
       false,
       true},
      {"several groups",
       {.key = "sk", .group_id = 3, .group_ids = {3, 4}, .status = "active"},
       3,
       false,
       true},
      {"no group", {.key = "sk", .status = "active"}, 3, false, true},
      {"inactive", {.key = "sk", .group_id = 3, .status = "inactive"}, 3, true, false},
      {"no secret", {.group_id = 3, .status = "active"}, 3, true, false},
      {"expires later",
       {.key = "sk", .group_id = 3, .status = "active", .expires_at = later},
       3,
       true,
       true},
      {"expired",
       {.key = "sk", .group_id = 3, .status = "active", .expires_at = earlier},
       3,
       true,
       false},
      {"unreadable expiry",
       {.key = "sk", .group_id = 3, .status = "active", .expires_at = "not-a-time"},
       3,
       true,
       false},
      {"empty expiry",
       {.key = "sk", .group_id = 3, .status = "active", .expires_at = ""},
       3,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key.InGroup(c.group), c.in);
    EXPECT_EQ(c.key.Usable(now), c.usable);
  }
}

}  // namespace
}  // namespace vel::platform
