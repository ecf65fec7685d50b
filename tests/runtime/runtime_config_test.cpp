#include "runtime_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "core/files.h"
#include "core/json.h"
#include "core/time.h"
#include "testsupport/temp_dir.h"
#include "version.h"

namespace vel {
namespace {

namespace fs = std::filesystem;

// The map moves into the returned function, so the lookup stays valid after the caller's variables
// are gone. A name that is absent gives an empty string, which makes unset and empty the same to
// the code under test.
Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// A home folder with the coding tools' folders, and a place for fixture roots.
struct Home {
  // Member order matters: `home` is built from `tmp`, and `config` from `home`, in the order they
  // are declared.
  testing::TempDir tmp;
  std::string home = tmp.file("home");
  std::string config = home + "/.config";
  // The folders must really exist: the overlap checks in Refusals compare against them, one of
  // them through a symbolic link.
  Home() {
    fs::create_directories(config);
    fs::create_directories(home + "/.codex");
    fs::create_directories(home + "/.claude");
  }
  // Passes the temporary folders in explicitly, so expected paths can be built from `home` and
  // `config`.
  Result<RuntimeConfig> read(std::map<std::string, std::string> vars) const {
    return readRuntime(envOf(std::move(vars)), config, home);
  }
};

// The ftp address would be refused in a fixture run. Here it must neither fail the read nor
// replace the production address.
TEST(RuntimeConfig, NormalModeIgnoresFixtureVariables) {
  Home h;
  for (const char* flag : {"", "0"}) {
    auto cfg = h.read({{"VELLOR_FIXTURE", flag}, {"VELLOR_API_URL", "ftp://x"}});
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_FALSE(cfg->fixture);
    EXPECT_EQ(cfg->base_url, productionBase());
    EXPECT_EQ(cfg->data_dir, h.config + "/Velloran");
    EXPECT_TRUE(cfg->engine_env.empty());
  }
}

// Each row breaks one thing and keeps the other values good, so the message shows which check
// refused it. The flag is matched exactly: " 1" is refused, not trimmed.
TEST(RuntimeConfig, Refusals) {
  Home h;
  std::string root = h.tmp.file("fixture");
  fs::create_directories(h.tmp.file("elsewhere"));
  // "codex-link/sub" looks unrelated to the home folder but resolves into .codex, so the overlap
  // check has to follow links even when the last part of the path does not exist yet.
  fs::create_directory_symlink(h.home + "/.codex", h.tmp.file("codex-link"));
  const char* api = "http://127.0.0.1:8080";
  struct Case {
    std::string flag, api, dir, want;
  } cases[] = {
      {"true", api, root, "VELLOR_FIXTURE must be 0 or 1"},
      {"00", api, root, "VELLOR_FIXTURE must be 0 or 1"},
      {" 1", api, root, "VELLOR_FIXTURE must be 0 or 1"},
      {"1", "http://127.0.0.1:9/api", root,
       "fixture API must be an HTTP loopback server, never the production site"},
      {"1", "https://127.0.0.1", root,
       "fixture API must be an HTTP loopback server, never the production site"},
      {"1", "http://10.0.0.2", root,
       "fixture API must be an HTTP loopback server, never the production site"},
      {"1", productionBase(), root,
       "fixture API must be an HTTP loopback server, never the production site"},
      {"1", "http://user@localhost:1", root,
       "fixture API must be an HTTP loopback server, never the production site"},
      {"1", api, "", "fixture requires an absolute isolated data directory"},
      {"1", api, "relative/dir", "fixture requires an absolute isolated data directory"},
      {"1", api, h.home + "/.codex/fixture",
       "fixture directory overlaps existing application configuration"},
      {"1", api, h.tmp.file("codex-link/sub"),
       "fixture directory overlaps existing application configuration"},
      {"1", api, h.home, "fixture directory overlaps existing application configuration"},
      {"1", api, h.config + "/Velloran/x",
       "fixture directory overlaps existing application configuration"},
  };
  // Overlap counts in both directions: a directory inside .codex is refused, and so is the home
  // folder, which contains .codex.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + " " + c.api + " " + c.dir);
    auto cfg =
        h.read({{"VELLOR_FIXTURE", c.flag}, {"VELLOR_API_URL", c.api}, {"VELLOR_DATA_DIR", c.dir}});
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.want);
  }
  // A refused directory is left as it was: nothing was created.
  EXPECT_FALSE(fs::exists(h.home + "/.codex/fixture"));
}

// A first start creates the directory, marks it and points the engine's environment into it; a
// second start finds the marker and accepts it.
TEST(RuntimeConfig, FixtureModeClaimsRootAndIsolatesTheEngine) {
  Home h;
  std::string root = h.tmp.file("new/fixture");
  auto cfg = h.read({{"VELLOR_FIXTURE", "1"},
                     {"VELLOR_API_URL", "http://localhost:8080/"},
                     {"VELLOR_DATA_DIR", root}});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->fixture);
  // The trailing slash of the given address is dropped.
  EXPECT_EQ(cfg->base_url, "http://localhost:8080");
  // Resolved only after the read, when the directory exists. The temporary folder may itself lie
  // behind a symbolic link, so comparing with `root` as written could fail.
  std::string canonical = core::canonicalPath(root).value();
  EXPECT_EQ(cfg->data_dir, canonical);
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The mask drops the file type bits from `st_mode`; what remains must give access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(h.tmp.read("new/fixture/.vellor-fixture"), "vellor-isolated-fixture-v1\n");
  std::string engineHome = canonical + "/engine-home";
  EXPECT_TRUE(fs::is_directory(engineHome));
  // The size is asserted first because index 12, the last entry, is read below. The checks use
  // fixed positions, so reordering the list breaks them.
  ASSERT_EQ(cfg->engine_env.size(), 13u);
  EXPECT_EQ(cfg->engine_env[0], "HOME=" + engineHome);
  EXPECT_EQ(cfg->engine_env[2], "XDG_CONFIG_HOME=" + engineHome + "/.config");
  EXPECT_EQ(cfg->engine_env[12], "PI_CODING_AGENT_DIR=" + engineHome + "/.pi/agent");
  // Marked: a second start accepts the directory although it now has entries.
  EXPECT_TRUE(h.read({{"VELLOR_FIXTURE", "1"},
                      {"VELLOR_API_URL", "http://127.0.0.1:1"},
                      {"VELLOR_DATA_DIR", root}}));
}

// A root is claimed only when it is empty or carries a valid marker; these cases cover what else
// may be found there.
TEST(RuntimeConfig, FixtureDirectoryClaims) {
  Home h;
  auto run = [&](const std::string& root) {
    return h.read({{"VELLOR_FIXTURE", "1"},
                   {"VELLOR_API_URL", "http://127.0.0.1:1"},
                   {"VELLOR_DATA_DIR", root}});
  };
  std::string busy = h.tmp.file("busy");
  h.tmp.write("busy/keep.txt", "mine");
  // The refusal must leave the user's file as it was and add no marker, or the next start would
  // take the folder for a fixture.
  EXPECT_EQ(run(busy).error().message(),
            "fixture requires an empty directory or a previously marked fixture directory");
  EXPECT_EQ(h.tmp.read("busy/keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(busy + "/.vellor-fixture"));

  h.tmp.write("other/.vellor-fixture", "something else\n");
  EXPECT_EQ(run(h.tmp.file("other")).error().message(), "fixture marker is invalid");
  // The right text followed by one more character: the whole content must match, not just its
  // beginning.
  h.tmp.write("longer/.vellor-fixture", "vellor-isolated-fixture-v1\nX");
  EXPECT_EQ(run(h.tmp.file("longer")).error().message(), "fixture marker is invalid");

  fs::create_directories(h.tmp.file("linked"));
  h.tmp.write("real-marker", "vellor-isolated-fixture-v1\n");
  // The link leads to a file with valid content, so only a check of the marker's own type can
  // refuse it.
  fs::create_symlink(h.tmp.file("real-marker"), h.tmp.file("linked/.vellor-fixture"));
  EXPECT_EQ(run(h.tmp.file("linked")).error().message(), "fixture marker must be a regular file");

  // A claim that crashed before linking its marker left only the marker's temporary
  // file: the root still counts as empty, is claimed, and keeps no temporary file.
  h.tmp.write("crashed/.vellor-fixture.new-0123456789abcdef", "vellor-isol");
  ASSERT_TRUE(run(h.tmp.file("crashed")));
  EXPECT_EQ(h.tmp.read("crashed/.vellor-fixture"), "vellor-isolated-fixture-v1\n");
  EXPECT_FALSE(fs::exists(h.tmp.file("crashed/.vellor-fixture.new-0123456789abcdef")));
  // Looks for the prefix, since a claim may have left a temporary file of its own under another
  // suffix.
  for (const auto& e : fs::directory_iterator(h.tmp.file("crashed"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vellor-fixture.new-")) << e.path();
  }

  // engine-home pointing out of the root is refused.
  std::string escape = h.tmp.file("escape");
  // The first run marks the root, so the second gets past the marker check and reaches the engine
  // home check.
  ASSERT_TRUE(run(escape));
  // `fs::remove` deletes a directory only when it is empty, so this relies on the claim leaving
  // engine-home without entries.
  fs::remove(escape + "/engine-home");
  fs::create_directories(h.tmp.file("outside"));
  fs::create_directory_symlink(h.tmp.file("outside"), escape + "/engine-home");
  EXPECT_EQ(run(escape).error().message(),
            "fixture engine home redirects outside its data directory");
}

TEST(RuntimeConfig, ReferenceRateAndMirror) {
  struct RateCase {
    const char* value;
    // Zero stands for no reference rate, the same value that makes `chooseRates` fall back to its
    // other sources.
    double want;  // < 0: refused
  } rates[] = {{"", 0},     {" 1 ", 1}, {"20", 20}, {" 7.1\n", 7.1},
               {"0.5", -1}, {"21", -1}, {"abc", -1}};
  // Both ends of the range are accepted, 1 and 20, while 0.5 and 21 are refused. Surrounding
  // blanks and line breaks are trimmed first.
  for (const auto& c : rates) {
    SCOPED_TRACE(c.value);
    auto r = referenceRate(envOf({{"VELLOR_USD_CNY", c.value}}));
    if (c.want < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "VELLOR_USD_CNY 必须是 1 到 20 之间的数，例如 7.1");
    } else {
      ASSERT_TRUE(r);
      EXPECT_DOUBLE_EQ(*r, c.want);
    }
  }
  struct MirrorCase {
    const char* value;
    // An accepted address ends in a slash: "/pkgs" becomes "/pkgs/", and one that already ends so
    // is unchanged.
    const char* want;  // nullptr: refused
  } mirrors[] = {{"", ""},
                 {"https://mirror.example/pkgs", "https://mirror.example/pkgs/"},
                 {"http://mirror.example/", "http://mirror.example/"},
                 {"ftp://mirror.example/", nullptr},
                 {"https://user@mirror.example/", nullptr},
                 {"https:///nohost", nullptr}};
  for (const auto& c : mirrors) {
    SCOPED_TRACE(c.value);
    auto m = mirrorPrefix(envOf({{"VELLOR_MAGPIE_MIRROR", c.value}}));
    // Must come before any comparison with `want`, which is null in the refused rows.
    if (!c.want) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(),
                "Magpie 下载镜像必须是 http(s) 地址，例如 https://mirror.example/");
    } else {
      ASSERT_TRUE(m);
      EXPECT_EQ(*m, c.want);
    }
  }
}

// The reference rate wins over the preview's; a normal run asks the official source,
// which answers from its cache in the data directory while the cache holds today's rate.
TEST(RuntimeConfig, RateSourceChoice) {
  Context ctx;
  struct Case {
    bool fixture;
    // Zero when none is set: only then does the fixture run use the preview's 6.72. With 7.2 set,
    // both kinds of run report the site as the source.
    double reference;
    double want;
    const char* source;
    const char* code;
  } cases[] = {{true, 0, 6.72, fx::kPreviewSource, "preview"},
               {true, 7.2, 7.2, fx::kSiteSource, "site"},
               {false, 7.2, 7.2, fx::kSiteSource, "site"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    RuntimeConfig cfg;
    cfg.fixture = c.fixture;
    // `chooseRates` returns a function; the rate is read only when that is called with the
    // context.
    auto rate = chooseRates(cfg, c.reference)(ctx);
    ASSERT_TRUE(rate) << rate.error().message();
    EXPECT_DOUBLE_EQ(rate->usd_cny, c.want);
    EXPECT_EQ(rate->source, c.source);
    EXPECT_EQ(rate->source_code, c.code);
  }

  testing::TempDir data;
  // One instant serves both `date` and `at`, so the two fields cannot fall on different sides of
  // midnight.
  const Time now = std::chrono::system_clock::now();
  json::Value kept = {{"usd_cny", 7.1312},
                      {"source", fx::kOfficialSource},
                      {"date", core::beijingDate(now)},
                      {"at", core::formatRFC3339(now)}};
  // An empty error means success, hence the false. The file name must match the one the official
  // source looks for in the data directory.
  ASSERT_FALSE(core::writeFileAtomic(data.file("fx-usdcny.json"), json::dump(kept), 0600));
  RuntimeConfig cfg;
  cfg.data_dir = data.path();
  // With no reference and no fixture, the official source is chosen and must return the cached
  // 7.1312.
  auto rate = chooseRates(cfg, 0)(ctx);
  ASSERT_TRUE(rate) << rate.error().message();
  EXPECT_DOUBLE_EQ(rate->usd_cny, 7.1312);
  EXPECT_EQ(rate->source, fx::kOfficialSource);
  EXPECT_EQ(rate->source_code, "cfets");
}

TEST(Version, EmbeddedTextsAndReleases) {
  EXPECT_EQ(appVersion(), "0.1.9");
  auto embedded = readReleases();
  ASSERT_TRUE(embedded) << embedded.error().message();
  EXPECT_EQ(embedded->public_key.size(), 32u);
  // An argument replaces the embedded text, which lets the refusals be tried on broken input. The
  // first bad key is well-formed base64 but far short of 32 bytes, the second is not base64; both
  // get the same message.
  EXPECT_EQ(readReleases("{").error().message(), "releases.json 格式不对");
  EXPECT_EQ(readReleases(R"({"public_key":"c2hvcnQ="})").error().message(),
            "releases.json 里的公钥不对");
  EXPECT_EQ(readReleases(R"({"public_key":"not base64!"})").error().message(),
            "releases.json 里的公钥不对");
  EXPECT_TRUE(readReleases(R"({"repo":"a/b","public_key":""})"));
}

// Cherry Studio stand-ins exist for fixture runs only; a fixture run installs only from
// a stand-in feed, and only under its own engine home.
TEST(RuntimeConfig, CherryStandInsOnlyInFixtureMode) {
  // The rows below point at these two, so they must outlive the table.
  RuntimeConfig normal;
  RuntimeConfig fixture;
  fixture.fixture = true;
  fixture.data_dir = "/tmp/fixture";
  struct Case {
    const char* name;
    const RuntimeConfig* cfg;
    std::map<std::string, std::string> env;
    // Refused rows stop at this field, which leaves `feed` and `home` null and `no_install` false.
    const char* refused;  // nullptr: accepted
    const char* feed;
    const char* home;
    // True just for the fixture run without a feed, which has nowhere permitted to install from.
    bool no_install;
  };
  const Case cases[] = {
      {"normal run", &normal, {}, nullptr, "", "/home/u", false},
      {"feed outside fixture",
       &normal,
       {{"VELLOR_CHERRY_FEED", "http://127.0.0.1:5/cherry"}},
       "VELLOR_CHERRY_FEED and VELLOR_CHERRY_APP are for fixture runs (VELLOR_FIXTURE=1) only"},
      {"app outside fixture",
       &normal,
       {{"VELLOR_CHERRY_APP", "/opt/cherry"}},
       "VELLOR_CHERRY_FEED and VELLOR_CHERRY_APP are for fixture runs (VELLOR_FIXTURE=1) only"},
      {"fixture without a feed", &fixture, {}, nullptr, "", "/tmp/fixture/engine-home", true},
      {"fixture with a stand-in feed",
       &fixture,
       {{"VELLOR_CHERRY_FEED", "http://127.0.0.1:5/cherry"}},
       nullptr,
       "http://127.0.0.1:5/cherry",
       "/tmp/fixture/engine-home",
       false},
      {"fixture feed off this machine",
       &fixture,
       {{"VELLOR_CHERRY_FEED", "https://releases.example/cherry"}},
       "VELLOR_CHERRY_FEED must be an HTTP loopback address"},
      {"relative app",
       &fixture,
       {{"VELLOR_CHERRY_APP", "apps/cherry"}},
       "VELLOR_CHERRY_APP must be an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The normal run keeps the home passed here; a fixture run replaces it with engine-home under
    // its data directory, "/tmp/fixture/engine-home".
    auto s = cherrySetup(*c.cfg, envOf(c.env), "/home/u");
    if (c.refused) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.refused);
      // Skips the comparisons below, where a refused row's null pointers would be read as strings.
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->feed, c.feed);
    EXPECT_EQ(s->home, c.home);
    EXPECT_EQ(s->no_install, c.no_install);
  }
}

// The stand-in release host is for fixture runs only, and must be on this computer.
TEST(RuntimeConfig, UpdateFeedOnlyInFixtureMode) {
  // A preview setting does not disturb a normal run, but in a fixture run it conflicts with a
  // feed. Both variables say which update to show, so neither may quietly win.
  RuntimeConfig normal;
  RuntimeConfig fixture;
  fixture.fixture = true;
  struct Case {
    const char* name;
    const RuntimeConfig* cfg;
    std::map<std::string, std::string> env;
    const char* refused;  // nullptr: accepted
    const char* feed;
  } cases[] = {
      {"normal run", &normal, {}, nullptr, ""},
      {"normal run with a preview", &normal, {{"VELLOR_PREVIEW_UPDATE", "ready"}}, nullptr, ""},
      {"feed outside fixture",
       &normal,
       {{"VELLOR_UPDATE_FEED", "http://127.0.0.1:5/updates"}},
       "VELLOR_UPDATE_FEED is for fixture runs (VELLOR_FIXTURE=1) only"},
      {"fixture without a feed", &fixture, {}, nullptr, ""},
      {"fixture with a stand-in feed",
       &fixture,
       {{"VELLOR_UPDATE_FEED", " http://localhost:5/updates/ "}},
       nullptr,
       "http://localhost:5/updates"},
      {"feed off this machine",
       &fixture,
       {{"VELLOR_UPDATE_FEED", "http://10.0.0.2/updates"}},
       "VELLOR_UPDATE_FEED must be an HTTP loopback address"},
      {"https feed",
       &fixture,
       {{"VELLOR_UPDATE_FEED", "https://127.0.0.1/updates"}},
       "VELLOR_UPDATE_FEED must be an HTTP loopback address"},
      {"feed with a user",
       &fixture,
       {{"VELLOR_UPDATE_FEED", "http://u@127.0.0.1/updates"}},
       "VELLOR_UPDATE_FEED must be an HTTP loopback address"},
      {"feed and preview",
       &fixture,
       {{"VELLOR_UPDATE_FEED", "http://127.0.0.1:5/updates"}, {"VELLOR_PREVIEW_UPDATE", "ready"}},
       "VELLOR_UPDATE_FEED and VELLOR_PREVIEW_UPDATE cannot be used together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = updateFeed(*c.cfg, envOf(c.env));
    if (c.refused) {
      ASSERT_FALSE(feed);
      EXPECT_EQ(feed.error().message(), c.refused);
      // `feed` is null in refused rows and must not be compared.
      continue;
    }
    ASSERT_TRUE(feed) << feed.error().message();
    EXPECT_EQ(*feed, c.feed);
  }
}

// A stand-in Magpie site exists for fixture runs only, and its downloads come only
// through a loopback mirror.
TEST(RuntimeConfig, MagpieSiteOnlyInFixtureMode) {
  RuntimeConfig normal;
  RuntimeConfig fixture;
  fixture.fixture = true;
  const char* outside = "VELLOR_MAGPIE_SITE is for fixture runs (VELLOR_FIXTURE=1) only";
  const char* notLoopback = "VELLOR_MAGPIE_SITE must be an HTTP loopback address";
  // The mirror rule applies once a site is set: the normal run with an outside mirror is accepted
  // because its site is empty.
  const char* noMirror =
      "VELLOR_MAGPIE_SITE needs VELLOR_MAGPIE_MIRROR on an HTTP loopback address too: a fixture "
      "run downloads nothing from the internet";
  // Handed over as an argument, not as a variable, in the form `mirrorPrefix` returns, with its
  // final slash.
  const std::string mirror = "http://127.0.0.1:5/mirror/";
  struct Case {
    const char* name;
    const RuntimeConfig* cfg;
    const char* site;
    std::string mirror;
    const char* want;  // the site, or the refusal's text
    bool refused;
  };
  const Case cases[] = {
      {"normal run", &normal, "", "", "", false},
      {"normal run with a mirror", &normal, "", "https://mirror.example/", "", false},
      {"site outside fixture", &normal, "http://127.0.0.1:5", mirror, outside, true},
      {"fixture without a site", &fixture, "", "", "", false},
      {"stand-in site", &fixture, "http://127.0.0.1:5/", mirror, "http://127.0.0.1:5", false},
      {"localhost", &fixture, " http://localhost:5 ", "http://localhost:5/mirror/",
       "http://localhost:5", false},
      {"site off this machine", &fixture, "https://magpie.example", mirror, notLoopback, true},
      {"https loopback", &fixture, "https://127.0.0.1:5", mirror, notLoopback, true},
      {"user in the address", &fixture, "http://me@127.0.0.1:5", mirror, notLoopback, true},
      {"query", &fixture, "http://127.0.0.1:5/?x=1", mirror, notLoopback, true},
      {"loopback lookalike", &fixture, "http://127.0.0.1.example:5", mirror, notLoopback, true},
      {"no mirror", &fixture, "http://127.0.0.1:5", "", noMirror, true},
      {"mirror off this machine", &fixture, "http://127.0.0.1:5", "https://mirror.example/",
       noMirror, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = magpieSite(*c.cfg, envOf({{"VELLOR_MAGPIE_SITE", c.site}}), c.mirror);
    if (c.refused) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
    } else {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(*s, c.want);
    }
  }
}

}  // namespace
}  // namespace vel
