/*
 * Checks how launchEnv merges a parent environment, overrides and owned entries, applied in that
 * order, so an owned entry beats an override and an override beats the parent. Overrides that set
 * HOME or USERPROFILE switch on isolation, which drops the parent's XDG_ names and those in
 * sandboxCleared. envKey decides where a name ends, and lookupEnv reads a value back.
 */
#include "magpie/environment.h"

#include <gtest/gtest.h>

#include <set>

namespace vel::magpie {
namespace {

using Env = std::vector<std::string>;

TEST(MagpieEnvironment, LaunchEnvTable) {
  struct Case {
    const char* name;
    Env parent, overrides, owned, want;
  } cases[] = {
      {"parent passes except MAGPIE_",
       {"PATH=/bin", "MAGPIE_PORT=1", "XDG_CONFIG_HOME=/x", "CODEX_HOME=/c"},
       {},
       {},
       {"PATH=/bin", "XDG_CONFIG_HOME=/x", "CODEX_HOME=/c"}},
      {"overrides without HOME do not isolate",
       {"XDG_DATA_HOME=/d", "NVM_DIR=/n"},
       {"FOO=1"},
       {},
       {"XDG_DATA_HOME=/d", "NVM_DIR=/n", "FOO=1"}},
      {"HOME isolates: XDG_ and cleared names dropped",
       {"PATH=/bin", "XDG_CONFIG_HOME=/real", "CLAUDE_CONFIG_DIR=/real/c", "ENV=/rc", "ENVY=kept",
        "HOME=/real"},
       {"HOME=/iso", "XDG_CONFIG_HOME=/iso/.config"},
       {"MAGPIE_NO_ACCOUNTS=1"},
       {"PATH=/bin", "ENVY=kept", "HOME=/iso", "XDG_CONFIG_HOME=/iso/.config",
        "MAGPIE_NO_ACCOUNTS=1"}},
      {"USERPROFILE isolates too",
       {"APPDATA=/a", "LOCALAPPDATA=/l", "Z=1"},
       {"USERPROFILE=/iso"},
       {},
       {"Z=1", "USERPROFILE=/iso"}},
      {"a repeated name replaces in place",
       {"A=1", "B=2", "A=3"},
       {"B=4", "C=5", "A=6"},
       {"C=7"},
       {"A=6", "B=4", "C=7"}},
      {"overrides never bring MAGPIE_, owned entries may",
       {},
       {"MAGPIE_NO_ACCOUNTS=0", "MAGPIE_X=1", "K=v"},
       {"MAGPIE_NO_ACCOUNTS=1"},
       {"K=v", "MAGPIE_NO_ACCOUNTS=1"}},
      {"a leading = belongs to the name",
       {"=C:=C:\\x", "=D:=D:\\y", "=C:=C:\\z"},
       {},
       {},
       {"=C:=C:\\z", "=D:=D:\\y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order is compared too: a repeated name keeps its first position and takes its last
    // value. A stays first with 6, B becomes 4, C goes from 5 to 7.
    EXPECT_EQ(launchEnv(c.parent, c.overrides, c.owned), c.want);
  }
}

TEST(MagpieEnvironment, EveryClearedNameIsDroppedWhenIsolating) {
  Env parent;
  for (auto name : sandboxCleared) parent.push_back(std::string(name) + "=/real");
  std::set<std::string_view> distinct(sandboxCleared.begin(), sandboxCleared.end());
  EXPECT_EQ(distinct.size(), sandboxCleared.size()) << "a name is listed twice";
  EXPECT_EQ(launchEnv(parent, {"HOME=/iso"}, {}), Env{"HOME=/iso"});
  // Without HOME nothing is dropped, so the parent's entries survive and FOO=1 adds one. A name
  // listed twice would be merged and make the count fall short.
  EXPECT_EQ(launchEnv(parent, {"FOO=1"}, {}).size(), sandboxCleared.size() + 1);
}

TEST(MagpieEnvironment, KeyAndLookup) {
  EXPECT_EQ(envKey("A=b=c"), "A");
  EXPECT_EQ(envKey("=C:=C:\\"), "=C:");
  EXPECT_EQ(envKey("NOVALUE"), "NOVALUE");
  EXPECT_EQ(lookupEnv({"A=1", "B=", "A=2"}, "A"), "2");
  // An empty value and a missing name both read as "".
  EXPECT_EQ(lookupEnv({"A=1", "B="}, "B"), "");
  EXPECT_EQ(lookupEnv({"AB=1"}, "A"), "");
}

}  // namespace
}  // namespace vel::magpie
