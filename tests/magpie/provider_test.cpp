/*
 * Checks how a provider record is validated, written as an import link, turned into key=value
 * pairs and given an icon file on disk. The validation, link and pair tests take a fresh
 * sampleProvider(), change that copy and compare exact results, so the sample's own values are
 * part of what they expect. The tables run each row under SCOPED_TRACE, which puts the row's name
 * or key value into a failure message. The tests share no state, and the icon files live in a
 * temporary folder that belongs to the one test using it.
 */
#include "magpie/provider.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "core/text.h"
#include "core/url.h"
#include "magpie/messages.h"
#include "magpie/support.h"

namespace vel::magpie {
namespace {

using test::sampleProvider;

// The unchanged sample is accepted in the first row, so a refusal further down comes from that
// row's change alone. The ID rows mark the length limit from both sides: 101 characters pass, 102
// do not.
TEST(MagpieProvider, ValidateTable) {
  struct Case {
    const char* name;
    std::function<void(engine::Provider&)> change;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"sample", [](auto&) {}, nullptr},
      {"upper-case ID", [](auto& p) { p.id = "Vellor-u1"; }, msg::kProviderIncomplete},
      {"ID starting with a hyphen", [](auto& p) { p.id = "-vellor"; }, msg::kProviderIncomplete},
      {"ID of 101 characters", [](auto& p) { p.id = std::string(101, 'a'); }, nullptr},
      {"ID of 102 characters", [](auto& p) { p.id = std::string(102, 'a'); },
       msg::kProviderIncomplete},
      {"ID with a slash", [](auto& p) { p.id = "a/b"; }, msg::kProviderIncomplete},
      {"no key", [](auto& p) { p.api_key.clear(); }, msg::kProviderIncomplete},
      {"no name", [](auto& p) { p.name.clear(); }, msg::kProviderIncomplete},
      {"no models", [](auto& p) { p.models.clear(); }, msg::kProviderIncomplete},
      {"key with a line feed", [](auto& p) { p.api_key = "sk-1\n--evil"; }, msg::kKeyInvalid},
      {"key with a carriage return", [](auto& p) { p.api_key = "sk-1\r"; }, msg::kKeyInvalid},
      {"plain http elsewhere",
       [](auto& p) { p.endpoints.chat = "http://api.relay.example/v1/chat/completions"; },
       msg::kEndpointUnsafe},
      {"http on localhost, any port",
       [](auto& p) {
         // The sample's own endpoints have to go first. Left in place beside localhost:8080 they
         // would be a second origin, and the row would no longer test plain http by itself.
         p.endpoints = {};
         p.endpoints.chat = "http://localhost:8080/v1/chat/completions";
         // Same scheme, host and port as chat, because models_url takes part in the comparison of
         // origins, as the row "models on another host" shows.
         p.models_url = "http://localhost:8080/v1/models";
       },
       nullptr},
      {"http on 127.0.0.1",
       [](auto& p) {
         p.endpoints = {};
         // One endpoint of one kind is enough, and it need not be chat.
         p.endpoints.responses = "http://127.0.0.1:9/v1/responses";
       },
       nullptr},
      {"http on another loopback address",
       [](auto& p) {
         p.endpoints = {};
         p.endpoints.responses = "http://127.0.0.2/v1/responses";
       },
       msg::kEndpointUnsafe},
      {"user information",
       [](auto& p) { p.balance_url = "https://me:pw@api.relay.example/balance"; },
       msg::kEndpointUnsafe},
      {"query", [](auto& p) { p.models_url = "https://api.relay.example/models?all=1"; },
       msg::kEndpointUnsafe},
      {"fragment", [](auto& p) { p.endpoints.gemini = "https://api.relay.example/g#x"; },
       msg::kEndpointUnsafe},
      {"no host", [](auto& p) { p.endpoints.gemini = "https:///v1"; }, msg::kEndpointUnsafe},
      {"another scheme", [](auto& p) { p.endpoints.gemini = "ftp://api.relay.example/"; },
       msg::kEndpointUnsafe},
      {"models on another host",
       [](auto& p) { p.models_url = "https://models.relay.example/v1/models"; },
       msg::kMixedOrigins},
      {"balance on another port",
       [](auto& p) { p.balance_url = "https://api.relay.example:8443/balance"; },
       msg::kMixedOrigins},
      {"balance alone is no endpoint",
       [](auto& p) {
         // With the endpoints emptied, a well-formed balance address is what remains, and it does
         // not count as somewhere to send requests.
         p.endpoints = {};
         p.balance_url = "https://api.relay.example/balance";
       },
       msg::kNoEndpoint},
      {"blank model", [](auto& p) { p.models.push_back("  "); }, msg::kBadModel},
      {"model with a comma", [](auto& p) { p.models.push_back("a,b"); }, msg::kBadModel},
      {"model with a line feed", [](auto& p) { p.models.push_back("a\nb"); }, msg::kBadModel},
      // The identity check comes first, so an incomplete provider never gets as far as
      // having its endpoints judged.
      {"incomplete and unsafe",
       [](auto& p) {
         p.name.clear();
         p.endpoints.chat = "http://evil.example/";
       },
       msg::kProviderIncomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Provider p = sampleProvider();
    c.change(p);
    // An Error tests true when it holds a failure, so an accepted provider is one whose Error is
    // false.
    Error e = validateProvider(p);
    if (c.want) {
      EXPECT_EQ(e.message(), c.want);
    } else {
      EXPECT_FALSE(e) << e.message();
    }
  }
}

// The name and key hold a space and the characters &, +, / and =, several of which would change
// the meaning of a query if written raw. The gemini endpoint is added so that its key turns up in
// the list below.
TEST(MagpieProvider, ImportLinkCarriesEveryFieldFormEncodedInKeyOrder) {
  engine::Provider p = sampleProvider();
  p.name = "Relay & Co";
  p.api_key = "sk-a+b/c=d";
  p.endpoints.gemini = "https://api.relay.example/gemini";
  std::string link = importLink(p, "https://site.example");
  ASSERT_TRUE(link.starts_with("magpie://import?"));
  std::string query = link.substr(std::string("magpie://import?").size());

  // The query is split before anything is decoded. An & from "Relay & Co" left unescaped would
  // show up here as one key too many.
  std::vector<std::string> keys;
  for (const auto& pair : core::split(query, '&')) keys.push_back(pair.substr(0, pair.find('=')));
  EXPECT_EQ(keys, (std::vector<std::string>{"anthropic", "chat", "gemini", "id", "key", "models",
                                            "name", "website"}));
  auto q = core::parseQuery(query);
  EXPECT_EQ(core::firstValue(q, "key"), "sk-a+b/c=d");
  EXPECT_EQ(core::firstValue(q, "name"), "Relay & Co");
  // The models share one field, joined by commas. A comma inside a name could not be told from a
  // separator, and validateProvider refuses such names.
  EXPECT_EQ(core::firstValue(q, "models"), "gpt-5,claude-sonnet-4");
  EXPECT_EQ(core::firstValue(q, "anthropic"), p.endpoints.messages);
  EXPECT_EQ(core::firstValue(q, "website"), "https://site.example");
  // A decoded value does not show how it was written, so the raw text is checked too: the space
  // became + and the & became %26.
  EXPECT_NE(query.find("name=Relay+%26+Co"), std::string::npos) << query;
}

// The plain sample with an empty icon path gives no pairs, so each pair below comes from a setting
// made here. Comparing whole vectors fixes the order as well.
TEST(MagpieProvider, PairsFollowTheProvider) {
  engine::Provider p = sampleProvider();
  EXPECT_TRUE(providerPairs(p, "").empty());
  p.balance_url = "https://api.relay.example/balance";
  p.models_url = "https://api.relay.example/v1/models";
  p.forward_user_agent = true;
  p.native_compaction = true;
  EXPECT_EQ(providerPairs(p, "/tmp/vellor-icon-1.png"),
            (std::vector<std::string>{"balance=https://api.relay.example/balance",
                                      "models.url=https://api.relay.example/v1/models",
                                      "user-agent=agent", "compaction=native",
                                      "icon=/tmp/vellor-icon-1.png"}));
}

// The namespace runs up to the first "-g" and keeps the hyphen. In "vellor-u12-g1-k1-g2" that "-g"
// is at offset 10, so the first 11 characters remain and the later "-g2" plays no part. An ID
// without a "-g" comes back whole.
TEST(MagpieProvider, NamespaceTable) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"vellor-u7-g3-k9", "vellor-u7-"},
      {"vellor-u12-g1-k1-g2", "vellor-u12-"},
      {"vellor-u7", "vellor-u7"},
      {"-g1", "-g1"},  // "-g" at the very start does not count
      {"a-g", "a-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(providerNamespace(c.id), c.want);
  }
}

TEST(MagpieProvider, IconFileTakesItsEndingFromTheContentAndGoesAway) {
  testing::TempDir dir;
  struct Case {
    std::string bytes;
    const char* ending;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n-rest-", ".png"},
      {"<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>", ".svg"},
      {std::string(600, ' ') + "<svg/>", ".png"},  // only the first 512 bytes are looked at
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    std::string path;
    {
      auto file = ScratchFile::icon(c.bytes, dir.path());
      ASSERT_TRUE(file) << file.error().message();
      // The path is copied out because the ScratchFile ends with this block and takes the file
      // with it, which the stat after the block confirms.
      path = file->path();
      EXPECT_TRUE(path.starts_with(dir.path() + "/vellor-icon-")) << path;
      EXPECT_TRUE(path.ends_with(c.ending)) << path;
      EXPECT_EQ(dir.read(core::baseName(path)), c.bytes);
    }
    struct stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0) << "left behind: " << path;
  }
  // Having no icon is a success with an empty path, the same value for which providerPairs writes
  // no icon pair. A folder that does not exist is an error instead.
  auto none = ScratchFile::icon("", dir.path());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->path(), "");
  EXPECT_FALSE(ScratchFile::icon("x", dir.path() + "/missing"));
}

}  // namespace
}  // namespace vel::magpie
