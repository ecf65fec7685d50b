/*
 * Checks the text the app exchanges with the desktop: the import link built from a provider, and
 * the desktop entry that names the program to start. The link is taken apart again with the core
 * query and base64 decoders, so the expected value stays readable JSON. Entries are written by
 * desktopEntry and read back by entryProgram, which is then also given hand-written entries.
 */
#include <gtest/gtest.h>

#include "cherry/app.h"
#include "core/crypto.h"
#include "core/url.h"

namespace vel::cherry {
namespace {

TEST(ImportLinkTest, CarriesTheProviderAsBase64Json) {
  // One of any three consecutive bytes ends a base64 triple, and its low six bits form a digit.
  // For '>' that digit is 62, '+', and for '?' it is 63, '/', so the plain encoding of this key
  // must contain both.
  imageapp::Provider p{.id = "vellor-g3",
                       .name = "GPT 官方 (Velloran)",
                       .type = "openai",
                       .base_url = "https://api.velloran.test/v1?x=1&y=2",
                       .api_key = "sk-abc>>>???"};
  std::string link = importLink(p);
  const std::string prefix = "cherrystudio://providers/api-keys?";
  ASSERT_EQ(link.substr(0, prefix.size()), prefix);
  std::string query = link.substr(prefix.size());
  EXPECT_EQ(query.substr(0, 5), "data=");
  // A bare '+' would turn into a space in form-style query decoding.
  EXPECT_EQ(query.find_first_of("+/"), std::string::npos) << query;
  EXPECT_TRUE(query.ends_with("&v=1")) << query;

  auto q = core::parseQuery(query);
  auto json = core::base64Decode(core::firstValue(q, "data"));
  ASSERT_TRUE(json);
  // Compared as exact text, so field order counts and '&' must stay unescaped.
  EXPECT_EQ(*json, R"j({"id":"vellor-g3","baseUrl":"https://api.velloran.test/v1?x=1&y=2",)j"
                   R"j("apiKey":"sk-abc>>>???","name":"GPT 官方 (Velloran)","type":"openai"})j");
}

TEST(DesktopEntryTest, ExecRoundTripsAwkwardPaths) {
  // Space, quote, backslash, dollar and backtick need quoting or escaping in an Exec line.
  const char* paths[] = {
      "/home/u/Applications/Cherry-Studio.AppImage",
      "/home/u/My Apps/Cherry \"Studio\".AppImage",
      "/home/u/a\\b/$HOME/`x`.AppImage",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    std::string entry = desktopEntry(path, "1.5.3");
    // The newlines at both ends make this match a whole line.
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/cherrystudio;\n"), std::string::npos);
    EXPECT_NE(entry.find("\nX-AppImage-Version=1.5.3\n"), std::string::npos);
    EXPECT_EQ(entryProgram(entry), path);
  }
}

TEST(DesktopEntryTest, ProgramOfOtherEntries) {
  struct Case {
    const char* name;
    const char* entry;
    const char* want;
  };
  // Only Exec inside the [Desktop Entry] group counts, without its field code. An unclosed quote
  // yields an empty program, not a partial path.
  const Case cases[] = {
      {"bare program", "[Desktop Entry]\nExec=/opt/cherry/cherry-studio %U\n",
       "/opt/cherry/cherry-studio"},
      {"other group first", "[Other]\nExec=/wrong\n[Desktop Entry]\nExec=/right %u\n", "/right"},
      {"no exec", "[Desktop Entry]\nName=x\n", ""},
      {"unterminated quote", "[Desktop Entry]\nExec=\"/a b\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entryProgram(c.entry), c.want);
  }
}

}  // namespace
}  // namespace vel::cherry
