// Installing and upgrading Magpie: the feed and the choice of its asset as tables,
// then whole installs from the stand-in site's feed and mirror into temporary homes:
// a fresh install that starts, upgrades while the old stand-in gateway runs, refused
// downloads that leave the old build as it was, a cancel, and the macOS bundle.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "magpie/app.h"
#include "magpie/feed.h"
#include "magpie/install.h"
#include "magpie/messages.h"
#include "magpie/support.h"
#include "standins/common/stamp.h"
#include "standins/site/server.h"
#include "testsupport/net.h"

namespace vel::magpie {
namespace {

using namespace std::chrono_literals;
using download::FailReason;
using download::State;
using standins::site::ReleaseFaultKind;
using test::RecordingRunner;

const char* kNewVersion = "0.1.1400";

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string readAll(const std::string& path) {
  auto text = core::readFileLimited(path, size_t{256} << 20);
  return text ? *text : std::string();
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// ---- the feed and the asset for this computer ------------------------------------------

std::string feedWith(const std::string& assets, const std::string& version = "0.1.1400") {
  return core::format(R"({"version":"%s","assets":{%s}})", version, assets);
}

std::string assetEntry(const std::string& name, const std::string& url, const std::string& sum,
                       int64_t size = 1234) {
  return core::format(R"("%s":{"url":"%s","size":%d,"sha256":"%s"})", name, url, size, sum);
}

TEST(MagpieFeed, ParsingRefusesWhatIsNotAFeed) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"assets":{}})",
      R"({"version":"","assets":{}})",
      R"({"version":"  ","assets":{}})",
      R"({"version":7,"assets":{}})",
      R"({"version":"0.1.1400"})",
      R"({"version":"0.1.1400","assets":[]})",
      R"({"version":"0.1.1400","assets":{}} trailing)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto feed = parseFeed(text);
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error().message(), msg::kBadFeed);
  }
  // A feed for other computers only is still a feed: it just has nothing for this one.
  auto other = parseFeed(feedWith(assetEntry("magpie-plan9-amd64", "x", "y")));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->version, "0.1.1400");
  EXPECT_EQ(other->assets.size(), 1u);
}

TEST(MagpieFeed, AssetNamePerSystem) {
  struct Case {
    Os goos;
    const char* arch;
    bool webkit;
    const char* want;
  } cases[] = {
      {Os::darwin, "amd64", false, "magpie-darwin-amd64.zip"},
      {Os::darwin, "arm64", true, "magpie-darwin-arm64.zip"},
      {Os::windows, "amd64", false, "magpie-windows-amd64.exe"},
      {Os::windows, "arm64", false, "magpie-windows-arm64.exe"},
      {Os::linux_, "amd64", true, "magpie-linux-amd64"},
      {Os::linux_, "arm64", true, "magpie-linux-arm64"},
      {Os::linux_, "amd64", false, "magpie-cli-linux-amd64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(assetName(c.goos, c.arch, c.webkit), c.want);
  }
}

// Only the asset of this computer's own name counts, and only from an official
// download with a proper checksum; the address is never trusted for more than that.
TEST(MagpieFeed, UsableAssetOnlyFromAnOfficialDownloadWithAChecksum) {
  const std::string prefix = "https://github.com/magpie-app/magpie/releases/download/";
  const std::string good = prefix + "v0.1.1400/magpie-linux-amd64";
  const std::string sum(64, 'a');
  const std::string name = "magpie-linux-amd64";
  struct Case {
    const char* why;
    std::string entries;
    bool usable;
  };
  const Case cases[] = {
      {"the official asset", assetEntry(name, good, sum), true},
      {"hex digits in any order", assetEntry(name, good, "0123456789abcdef" + std::string(48, 'f')),
       true},
      {"a malformed neighbour spoils nothing",
       assetEntry(name, good, sum) + R"(,"magpie-darwin-amd64.zip":{"url":7})", true},
      // Lookalike names.
      {"upper-case name", assetEntry("Magpie-linux-amd64", good, sum), false},
      {"name with a suffix", assetEntry(name + ".sig", good, sum), false},
      {"name with a space", assetEntry(name + " ", good, sum), false},
      {"the command-line build", assetEntry("magpie-cli-linux-amd64", good, sum), false},
      {"another processor", assetEntry("magpie-linux-arm64", good, sum), false},
      // Addresses that are not official downloads.
      {"another host", assetEntry(name, "https://evil.example/releases/download/x", sum), false},
      {"plain http",
       assetEntry(name, "http://github.com/magpie-app/magpie/releases/download/v1/m", sum), false},
      {"a lookalike repository",
       assetEntry(name, "https://github.com/magpie-app/magpie-evil/releases/download/v1/m", sum),
       false},
      {"the prefix without its slash",
       assetEntry(name, "https://github.com/magpie-app/magpie/releases/download.evil/m", sum),
       false},
      {"a user before the host",
       assetEntry(name, "https://github.com@evil.example/magpie-app/magpie/releases/download/v1/m",
                  sum),
       false},
      {"the prefix alone", assetEntry(name, prefix, sum), false},
      {"climbing out",
       assetEntry(name, prefix + "../../../evil/magpie/releases/download/v1/m", sum), false},
      {"a dot segment", assetEntry(name, prefix + "v1/./m", sum), false},
      {"escaped dots", assetEntry(name, prefix + "%2e%2e/%2e%2e/evil/m", sum), false},
      {"an empty segment", assetEntry(name, prefix + "v1//m", sum), false},
      {"a query", assetEntry(name, good + "?redirect=https://evil.example/m", sum), false},
      {"a fragment", assetEntry(name, good + "#x", sum), false},
      {"a back slash", assetEntry(name, prefix + "v1\\\\..\\\\m", sum), false},
      {"white space", assetEntry(name, prefix + "v1/m x", sum), false},
      {"no address", assetEntry(name, "", sum), false},
      // Checksums.
      {"upper-case checksum", assetEntry(name, good, std::string(64, 'A')), false},
      {"63 digits", assetEntry(name, good, std::string(63, 'a')), false},
      {"65 digits", assetEntry(name, good, std::string(65, 'a')), false},
      {"not hex", assetEntry(name, good, std::string(63, 'a') + "g"), false},
      {"no checksum", assetEntry(name, good, ""), false},
      {"a sha512 instead", assetEntry(name, good, std::string(128, 'a')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto feed = parseFeed(feedWith(c.entries));
    ASSERT_TRUE(feed) << feed.error().message();
    auto file = usableAsset(*feed, name, prefix);
    EXPECT_EQ(file.has_value(), c.usable);
    if (file && c.usable) {
      EXPECT_EQ(file->algo, download::Algo::sha256);
      EXPECT_EQ(file->size, 1234);
      EXPECT_TRUE(file->url.starts_with(prefix));
    }
  }
}

TEST(MagpieInstallPieces, DesktopEntryProcessIdsAndHints) {
  EXPECT_EQ(desktopEntry("/home/u/.local/bin/magpie"),
            "[Desktop Entry]\nType=Application\nName=magpie\n"
            "Comment=Every agent's model. One place.\nExec=/home/u/.local/bin/magpie %u\n"
            "Icon=magpie\nCategories=Development;Utility;\nMimeType=x-scheme-handler/magpie;\n"
            "Terminal=false\n");
  // A path the Exec rules would split is quoted, and what the locator reads back is the
  // path again.
  std::string spaced = desktopEntry("/home/u/My Apps/magpie");
  EXPECT_NE(spaced.find("Exec=\"/home/u/My Apps/magpie\" %u\n"), std::string::npos) << spaced;
  EXPECT_EQ(desktopExec(spaced), "/home/u/My Apps/magpie");

  EXPECT_EQ(processIds("4242\n4242\n  17 \n"), (std::vector<int>{4242, 17}));
  EXPECT_EQ(processIds("0 -3 12x 99999999999 5"), (std::vector<int>{5}));
  EXPECT_TRUE(processIds("").empty());
  EXPECT_EQ(ownerIds("LISTEN 0 4096 127.0.0.1:3425 0.0.0.0:* "
                     "users:((\"magpie\",pid=812,fd=7),(\"magpie\",pid=812,fd=9))\n"),
            (std::vector<int>{812}));

  EXPECT_EQ(quitHint(Os::darwin), msg::kQuitHintMac);
  EXPECT_EQ(quitHint(Os::windows), msg::kQuitHintWindows);
  EXPECT_EQ(quitHint(Os::linux_), msg::kQuitHintOther);
}

// ---- whole installs ----------------------------------------------------------------------

class MagpieInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::site::Options o;
    o.log = false;
    ASSERT_TRUE(site_.Start(o));
    runner_->answer = [this](const core::Command& cmd) -> std::optional<Outcome<core::RunOutput>> {
      std::string program = core::baseName(cmd.program);
      if (program == "ldconfig") {
        return test::ranWith(webkit_ ? "\tlibwebkit2gtk-4.1.so.0 (libc6,x86-64) => /usr/lib/x\n"
                                     : "\tlibc.so.6 (libc6,x86-64) => /usr/lib/y\n");
      }
      // The desktop's own caches are not this test's business.
      if (program == "update-desktop-database" || program == "xdg-mime") return test::ranWith("");
      if (program == "lsof" && listening_) return test::ranWith(listening_());
      if (program == "open" || program == "ditto") return mac_(cmd);
      return std::nullopt;
    };
  }

  void TearDown() override { site_.Stop(); }

  Hooks baseHooks(Hooks hooks = {}) {
    hooks.runner = runner_;
    if (!hooks.start_wait) hooks.start_wait = 10s;
    if (!hooks.quit_wait) hooks.quit_wait = 5s;
    return hooks;
  }

  // An isolated App, as a fixture run builds it, reading the stand-in site's feed.
  std::unique_ptr<App> isolated(Hooks hooks = {}) {
    Options options;
    options.environment = test::isolatedEnvironment(home_.path());
    options.environment.push_back("XDG_DATA_HOME=" + home_.file(".local/share"));
    options.site = site_.baseUrl();
    options.mirror = mirror();
    hooks = baseHooks(std::move(hooks));
    hooks.environ = [] { return test::plainEnvironment(); };
    return std::make_unique<App>(std::move(options), std::move(hooks));
  }

  // The user's own Magpie (found at `found`, or none), on `port`.
  std::unique_ptr<App> users(const std::string& found, int port, Hooks hooks = {},
                             Options options = {}) {
    home_.write(".config/magpie/settings.json", core::format("{\"port\":%d}", port));
    options.site = site_.baseUrl();
    options.mirror = mirror();
    hooks = baseHooks(std::move(hooks));
    hooks.locate = [found] { return found; };
    hooks.environ = [home = home_.path()] {
      auto env = test::plainEnvironment();
      env.push_back("HOME=" + home);
      return env;
    };
    return std::make_unique<App>(std::move(options), std::move(hooks));
  }

  std::string mirror() const { return site_.baseUrl() + "/mirror/"; }
  std::string bin() const { return home_.file(".local/bin"); }
  std::string installed() const { return home_.file(".local/bin/magpie"); }

  // What the feed serves as the Linux builds.
  static std::string linuxBuild() {
    return standins::stampVersion(readAll(test::standin()), kNewVersion);
  }

  // An old Magpie at `path`: the stand-in program reporting `version`.
  std::string oldBuild(const std::string& path, const std::string& version) {
    return test::writeScript(
        home_, core::relPath(home_.path(), path).value(),
        "VELLOR_STANDIN_MAGPIE_VERSION=" + version + " exec '" + test::standin() + "' \"$@\"\n");
  }

  Error install(App& app) { return app.Install(Context()); }

  // The checksum the stand-in feed gives for `asset`.
  std::string feedSum(const std::string& asset) {
    core::HttpRequest r;
    r.url = site_.baseUrl() + "/api/latest";
    auto answer = core::defaultHttpClient()->exchange(Context(), r, {});
    if (!answer) return "";
    auto feed = parseFeed(answer->body);
    if (!feed || !feed->assets.contains(asset)) return "";
    return feed->assets.at(asset).sha256;
  }

  // Programs started (not just run) through the runner.
  size_t launches() const {
    size_t n = 0;
    for (const auto& c : runner_->calls()) n += c.kind != "run";
    return n;
  }

  standins::site::Server site_;
  vel::testing::TempDir home_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  bool webkit_ = true;
  std::function<std::string()> listening_;  // lsof's answer; unset: the real lsof
  std::function<std::optional<Outcome<core::RunOutput>>(const core::Command&)> mac_ =
      [](const core::Command&) { return std::nullopt; };
};

// A fixture run's first install: the window build from the feed lands in the private
// home through the mirror, registers magpie: links, starts and answers as the new
// version, and the App knows it without a new search.
TEST_F(MagpieInstall, FreshInstallIntoAnIsolatedHomeStartsTheNewBuild) {
  auto app = isolated();
  ASSERT_TRUE(app->Installable());
  EXPECT_FALSE(app->Status(Context()).installed);

  Error e = install(*app);
  ASSERT_FALSE(e) << e.message();
  download::Progress p = app->InstallProgress();
  EXPECT_EQ(p.state, State::done);
  EXPECT_EQ(p.version, kNewVersion);
  EXPECT_GT(p.total, 0);
  EXPECT_EQ(p.done, p.total);
  EXPECT_EQ(site_.Count("GET /mirror/*"), 1);

  // One executable, byte for byte the feed's build, and nothing else in its folder.
  EXPECT_EQ(listDir(bin()), (std::vector<std::string>{"magpie"}));
  EXPECT_EQ(modeOf(installed()), 0755u);
  EXPECT_TRUE(readAll(installed()) == linuxBuild()) << "not the feed's build";
  EXPECT_EQ(readAll(home_.file(".local/share/applications/magpie.desktop")),
            desktopEntry(installed()));
  auto mime = runner_->callsOf("xdg-mime");
  ASSERT_EQ(mime.size(), 1u);
  EXPECT_EQ(mime[0].cmd.args,
            (std::vector<std::string>{"default", "magpie.desktop", "x-scheme-handler/magpie"}));

  engine::Status s = app->Status(Context());
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.path, installed());
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.version, kNewVersion);
  // Its own gateway child, never a user's process.
  EXPECT_GT(AppInternals::childPid(*app), 0);
  EXPECT_TRUE(runner_->callsOf("kill").empty());
  app->Close();
}

// The user's Magpie is upgraded in place while its gateway runs: the process that
// listens on the port is asked to quit, gone, and the new build answers on the port.
TEST_F(MagpieInstall, UpgradeWhileTheOldGatewayRuns) {
  int port = vel::testing::unusedLoopbackPort();
  std::string path = oldBuild(installed(), "0.1.1200");
  webkit_ = false;  // the command-line build: no desktop entry
  auto app = users(path, port);

  auto old = core::systemProcessRunner().start(
      {.program = path, .args = {"serve"}, .env = {"HOME=" + home_.path(), "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(old) << old.error().message();
  int oldPid = (*old)->pid();
  engine::Status before;
  for (int i = 0; i < 200 && !before.running; ++i) {
    before = app->Status(Context());
    if (!before.running) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(before.running);
  ASSERT_EQ(before.version, "0.1.1200");
  listening_ = [oldPid] { return std::to_string(oldPid) + "\n"; };

  Error e = install(*app);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(app->InstallProgress().state, State::done);

  // Asked to quit by its pid, and gone.
  auto kills = runner_->callsOf("kill");
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].cmd.args, (std::vector<std::string>{"-s", "TERM", std::to_string(oldPid)}));
  auto [bounded, cancel] = withTimeout(Context(), 5s);
  EXPECT_TRUE((*old)->wait(bounded).has_value()) << "the old gateway still runs";
  cancel();
  auto lsof = runner_->callsOf("lsof");
  ASSERT_FALSE(lsof.empty());
  EXPECT_EQ(lsof[0].cmd.args, (std::vector<std::string>{"-nP", core::format("-iTCP:%d", port),
                                                        "-sTCP:LISTEN", "-t"}));

  // The same file now holds the new build, which runs and answers on the same port.
  EXPECT_TRUE(readAll(path) == linuxBuild());
  EXPECT_EQ(listDir(bin()), (std::vector<std::string>{"magpie"}));
  engine::Status after = app->Status(Context());
  EXPECT_TRUE(after.running);
  EXPECT_EQ(after.version, kNewVersion);
  EXPECT_EQ(after.path, path);
  std::vector<RecordingRunner::Call> started;
  for (const auto& c : runner_->callsOf("magpie")) {
    if (c.kind == "detach") started.push_back(c);
  }
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].cmd.args, (std::vector<std::string>{"serve"}));
}

// A fixture run upgrades the copy in its own home: its gateway child is stopped, the
// new build put in its place and started as the new child.
TEST_F(MagpieInstall, IsolatedUpgradeStopsItsOwnChild) {
  std::string path = oldBuild(installed(), "0.1.1200");
  auto app = isolated();
  ASSERT_FALSE(app->Prepare(Context()));
  ASSERT_EQ(app->Status(Context()).version, "0.1.1200");
  int oldChild = AppInternals::childPid(*app);
  ASSERT_GT(oldChild, 0);

  Error e = install(*app);
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(test::eventuallyGone(oldChild));
  EXPECT_TRUE(readAll(path) == linuxBuild());
  int newChild = AppInternals::childPid(*app);
  EXPECT_GT(newChild, 0);
  EXPECT_NE(newChild, oldChild);
  EXPECT_EQ(app->Status(Context()).version, kNewVersion);
  EXPECT_TRUE(runner_->callsOf("lsof").empty()) << "an isolated run signals nobody else";
  app->Close();
}

// A refused download replaces nothing and leaves nothing: the old build is byte for
// byte what it was, no temporary file stays, nothing is signalled or started.
TEST_F(MagpieInstall, RefusedDownloadsReplaceNothing) {
  webkit_ = false;
  const std::string build = linuxBuild();
  struct Case {
    const char* name;
    ReleaseFaultKind kind;
    FailReason reason;
    std::string message;
  } cases[] = {
      {"wrong sum", ReleaseFaultKind::wrong_sum, FailReason::wrong_sum,
       "从镜像下载的文件与官方校验值不符，没有安装"},
      {"wrong size", ReleaseFaultKind::extra_byte, FailReason::wrong_size,
       core::format("下载的文件大小不对（%d / %d 字节），没有安装", int64_t(build.size()) + 1,
                    int64_t(build.size()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = oldBuild(installed(), "0.1.1200");
    const std::string before = readAll(path);
    site_.ClearReleaseFaults();
    site_.AddReleaseFault({.file = "magpie-cli-linux-amd64", .kind = c.kind});
    auto app = users(path, vel::testing::unusedLoopbackPort());

    Error e = install(*app);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), c.message);
    download::Progress p = app->InstallProgress();
    EXPECT_EQ(p.state, State::failed);
    EXPECT_EQ(p.reason, c.reason);
    EXPECT_EQ(p.error, c.message);
    EXPECT_TRUE(readAll(path) == before) << "the old build was changed";
    EXPECT_EQ(modeOf(path), 0755u);
    EXPECT_EQ(listDir(bin()), (std::vector<std::string>{"magpie"}));
    EXPECT_TRUE(runner_->callsOf("kill").empty());
    EXPECT_EQ(launches(), 0u) << "nothing was started";
  }
}

// Failures before any download: the feed cannot be read, or it offers nothing this
// computer may take (an address outside the official downloads is refused before
// anything is fetched). The page gets each by its reason.
TEST_F(MagpieInstall, FeedFailuresStopBeforeAnyDownload) {
  std::string outside = feedWith(assetEntry(
      "magpie-linux-amd64", "https://evil.example/releases/download/v9/magpie-linux-amd64",
      std::string(64, 'a')));
  struct Case {
    const char* name;
    standins::site::Fault fault;
    FailReason reason;
    const char* message;
  } cases[] = {
      {"feed answers 503",
       {.route = "/api/latest",
        .kind = standins::site::FaultKind::body,
        .status = 503,
        .body = "busy",
        .content_type = "text/plain"},
       FailReason::feed_unreadable,
       "读不到 Magpie 的最新版本：HTTP 503"},
      {"feed is not JSON",
       {.route = "/api/latest", .kind = standins::site::FaultKind::html},
       FailReason::feed_unreadable,
       "读不到 Magpie 的最新版本：HTTP 502"},
      {"feed body is not a feed",
       {.route = "/api/latest",
        .kind = standins::site::FaultKind::body,
        .status = 200,
        .body = "[1,2]"},
       FailReason::feed_unreadable,
       "读不到 Magpie 的最新版本：版本信息格式不对"},
      {"asset outside the official downloads",
       {.route = "/api/latest",
        .kind = standins::site::FaultKind::body,
        .status = 200,
        .body = outside},
       FailReason::no_asset,
       msg::kNoAsset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_.ClearFaults();
    site_.AddFault(c.fault);
    auto app = isolated();
    Error e = install(*app);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(app->InstallProgress().reason, c.reason);
    EXPECT_EQ(site_.Count("GET /mirror/*"), 0);
    EXPECT_FALSE(std::filesystem::exists(bin()));
  }

  // No build for this processor at all.
  site_.ClearFaults();
  Hooks hooks;
  hooks.arch = "riscv64";
  auto app = isolated(hooks);
  EXPECT_EQ(install(*app).message(), msg::kNoAsset);
}

// A second install while one runs leaves it be; a cancel while it downloads ends it
// with the page's own words, and nothing is placed.
TEST_F(MagpieInstall, SecondInstallFollowsAndCancelStopsTheDownload) {
  webkit_ = false;
  int64_t stall = site_.AddReleaseFault({.kind = ReleaseFaultKind::stall, .after_bytes = 65536});
  auto app = isolated();
  auto [ctx, cancel] = withCancel(Context());
  Error result;
  std::thread running([&, ctx = ctx] { result = app->Install(ctx); });
  ASSERT_TRUE(site_.AwaitCount("GET /mirror/*", 1, 10000ms));
  for (int i = 0; i < 400 && app->InstallProgress().state != State::downloading; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(app->InstallProgress().state, State::downloading);

  EXPECT_FALSE(app->Install(Context())) << "a second install only follows the first";
  EXPECT_EQ(app->InstallProgress().state, State::downloading);

  cancel();
  running.join();
  site_.RemoveReleaseFault(stall);
  EXPECT_EQ(result.message(), "已取消下载");
  download::Progress p = app->InstallProgress();
  EXPECT_EQ(p.state, State::failed);
  EXPECT_EQ(p.reason, FailReason::cancelled);
  EXPECT_EQ(site_.Count("GET /mirror/*"), 1);
  EXPECT_EQ(listDir(bin()), std::vector<std::string>{}) << "nothing placed, nothing left";
  EXPECT_FALSE(app->Status(Context()).installed);
}

// When the running Magpie cannot be told to go, the new build is in place and the
// user is told where to quit the old one.
TEST_F(MagpieInstall, AnOldInstanceThatCannotBeFoundIsLeftToTheUser) {
  int port = vel::testing::unusedLoopbackPort();
  std::string path = oldBuild(installed(), "0.1.1200");
  webkit_ = false;
  auto app = users(path, port);
  auto old = core::systemProcessRunner().start(
      {.program = path, .args = {"serve"}, .env = {"HOME=" + home_.path(), "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(old) << old.error().message();
  for (int i = 0; i < 200 && !app->Status(Context()).running; ++i)
    std::this_thread::sleep_for(25ms);
  listening_ = [] { return std::string(); };  // lsof names nobody

  Error e = install(*app);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), core::format(msg::kNotQuit, msg::kQuitHintOther));
  EXPECT_EQ(app->InstallProgress().reason, FailReason::not_quit);
  EXPECT_TRUE(readAll(path) == linuxBuild()) << "the new build is in place";
  EXPECT_TRUE(runner_->callsOf("kill").empty());
  EXPECT_FALSE((*old)->exited());
  EXPECT_EQ(app->Status(Context()).version, "0.1.1200") << "the old one still answers";
}

// Whether an install is offered at all, and what Install says when it is not.
TEST_F(MagpieInstall, Installable) {
  EXPECT_TRUE(isolated()->Installable());
  EXPECT_TRUE(users("", vel::testing::unusedLoopbackPort())->Installable());

  // An isolated run without a feed of its own never reads the public one.
  Options noSite;
  noSite.environment = test::isolatedEnvironment(home_.path());
  App withoutSite(noSite, baseHooks());
  EXPECT_FALSE(withoutSite.Installable());
  EXPECT_EQ(withoutSite.Install(Context()).message(), msg::kCannotInstallHere);
  EXPECT_FALSE(withoutSite.InstallProgress().state.has_value());

  // An isolated macOS run without an applications folder of its own.
  Options mac = noSite;
  mac.site = site_.baseUrl();
  Hooks darwin = baseHooks();
  darwin.goos = Os::darwin;
  EXPECT_FALSE(App(mac, darwin).Installable());
  mac.applications = home_.file("Apps");
  EXPECT_TRUE(App(mac, darwin).Installable());

  // Nobody's home.
  Hooks homeless = baseHooks();
  homeless.environ = [] { return test::plainEnvironment(); };
  EXPECT_FALSE(App(Options{}, homeless).Installable());
}

// macOS: the zip is unpacked (ditto, played here) and the bundle replaces the one the
// user has in ~/Applications, not /Applications; the zip is gone afterwards.
TEST_F(MagpieInstall, MacBundleUpgradesWhereTheOldOneLives) {
  std::string exe = test::writeScript(
      home_, "Applications/magpie.app/Contents/MacOS/magpie",
      "VELLOR_STANDIN_MAGPIE_VERSION=0.1.1200 exec '" + test::standin() + "' \"$@\"\n");
  std::string zipSum;
  std::vector<std::string> unzipped;
  mac_ = [&](const core::Command& cmd) -> std::optional<Outcome<core::RunOutput>> {
    if (core::baseName(cmd.program) == "ditto") {
      // -x -k <zip> <work>: what was verified is what is unpacked.
      EXPECT_EQ(cmd.args.size(), 4u);
      unzipped.push_back(cmd.args[2]);
      zipSum = core::sha256Hex(readAll(cmd.args[2]));
      std::string dir = cmd.args[3] + "/magpie.app/Contents/MacOS";
      std::filesystem::create_directories(dir);
      std::string launcher = dir + "/magpie";
      EXPECT_FALSE(core::writeFileAtomic(
          launcher, "#!/bin/sh\nexec '" + test::standin() + "' \"$@\"\n", 0755));
      return test::ranWith("");
    }
    // open -g -a <bundle> --args tray: the system starts the app.
    if (std::find(cmd.args.begin(), cmd.args.end(), "tray") != cmd.args.end()) {
      std::string bundled = cmd.args[2] + "/Contents/MacOS/magpie";
      auto child =
          core::systemProcessRunner().start({.program = bundled, .args = {"tray"}, .env = cmd.env});
      if (!child) return test::ranWith("LSOpenURLsWithRole() failed", 1);
      runner_->kept.push_back(std::move(*child));
    }
    return test::ranWith("");
  };
  Hooks hooks;
  hooks.goos = Os::darwin;
  hooks.arch = "arm64";
  auto app = users(exe, vel::testing::unusedLoopbackPort(), hooks);

  Error e = install(*app);
  ASSERT_FALSE(e) << e.message();
  ASSERT_EQ(unzipped.size(), 1u);
  EXPECT_EQ(core::parentDir(unzipped[0]), home_.file("Applications"));
  EXPECT_TRUE(core::baseName(unzipped[0]).starts_with(".download-"));
  EXPECT_FALSE(std::filesystem::exists(unzipped[0])) << "the zip stays behind";
  EXPECT_EQ(listDir(home_.file("Applications")), (std::vector<std::string>{"magpie.app"}));
  EXPECT_NE(readAll(exe).find("exec '"), std::string::npos);
  EXPECT_EQ(readAll(exe).find("0.1.1200"), std::string::npos) << "the old bundle is gone";
  EXPECT_EQ(zipSum, feedSum("magpie-darwin-arm64.zip"));
  engine::Status s = app->Status(Context());
  EXPECT_EQ(s.path, home_.file("Applications/magpie.app"));
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(runner_->callsOf("ldconfig").empty());
}

}  // namespace
}  // namespace vel::magpie
