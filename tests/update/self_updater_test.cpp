#include "update/self_updater.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "testsupport/temp_dir.h"
#include "update/bundle.h"
#include "update/host.h"
#include "update/mac.h"

namespace vel::update {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::programBytes;
using testing::releaseText;
using testing::signedRelease;
using testing::TestAsset;

const std::string kMirror = "https://mirror.test/app/";
const std::string kRepo = "https://code.test/vel/app/releases/";
const std::string kManifest = "latest/download/latest.json";

std::string nameFor(const std::string& version) {
  return "velloran-" + version + "-linux-amd64";
}
std::string assetPath(const std::string& version) {
  return "download/v" + version + "/" + nameFor(version);
}

// Waits up to 10 s for `done`.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class UpdaterTest : public ::testing::Test {
 protected:
  vel::testing::TempDir tmp;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  Time clock = std::chrono::sys_days{std::chrono::year{2026} / 11 / 20};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> installs;  // guarded by mu
  std::vector<std::string> opened;                            // guarded by mu
  std::atomic<int> quits{0};
  Error installError;
  Placement placement;

  void SetUp() override {
    placement.asset = "linux-amd64";
    placement.install = [this](const Context&, const std::string& file, const std::string& v) {
      std::lock_guard l(mu);
      installs.emplace_back(file, v);
      return installError;
    };
  }

  Options options() {
    Options o;
    o.current = "1.0.0";
    o.repo = "vel/app";
    o.mirror = kMirror;
    o.public_key = standins::site::testUpdatePublicKey();
    o.dir = tmp.file("update");
    o.seen_file = tmp.file("update-seen.json");
    o.code_host = "https://code.test/";
    o.client = host;
    o.now = [this] { return clock; };
    o.locate = [this] { return placement; };
    o.quit = [this] { ++quits; };
    o.open_url = [this](const std::string& url) {
      std::lock_guard l(mu);
      opened.push_back(url);
      return Error();
    };
    o.quit_after = 10ms;
    return o;
  }
  std::unique_ptr<SelfUpdater> make(Options o) {
    auto u = SelfUpdater::New(std::move(o));
    EXPECT_TRUE(u) << u.error().message();
    return u ? std::move(*u) : nullptr;
  }
  std::unique_ptr<SelfUpdater> make() { return make(options()); }

  // Puts a signed release of `version` (with this computer's file) on `base`.
  std::string publish(const std::string& base, const std::string& version,
                      const std::string& minVersion = "") {
    std::string bytes = programBytes(version);
    host->serve(base + kManifest,
                signedRelease(
                    releaseText(version, {{"linux-amd64", nameFor(version), bytes}}, minVersion)));
    host->serve(base + assetPath(version), bytes);
    return bytes;
  }
};

TEST_F(UpdaterTest, FindsDownloadsAndInstallsFromTheMirror) {
  std::string bytes = publish(kMirror, "2.0.0");
  // Started, with its first round far away: the quit after the install must not wait
  // for it.
  Options o = options();
  o.first_check = 1h;
  auto u = make(std::move(o));
  u->Start();
  EXPECT_EQ(u->Get().state, Stage::none);
  EXPECT_TRUE(u->Get().enabled);

  ASSERT_FALSE(u->Check(Context()));
  State s = u->Get();
  EXPECT_EQ(s.state, Stage::ready);
  EXPECT_EQ(s.version, "2.0.0");
  EXPECT_EQ(s.notes, "fixes");
  EXPECT_FALSE(s.required);
  EXPECT_EQ(s.checked_at, clock);
  std::string file = core::joinPath(tmp.file("update"), nameFor("2.0.0"));
  EXPECT_EQ(tmp.read("update/" + nameFor("2.0.0")), bytes);
  // The mirror had something newer: the repository was never bothered.
  EXPECT_EQ(host->asked(kRepo + kManifest), 0);
  EXPECT_NE(tmp.read("update-seen.json").find("\"2.0.0\""), std::string::npos);

  ASSERT_FALSE(u->Install());
  {
    std::lock_guard l(mu);
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].first, file);
    EXPECT_EQ(installs[0].second, "2.0.0");
  }
  EXPECT_TRUE(eventually([&] { return quits == 1; }));
  // Once in place, a second click (or a late check) does nothing more.
  ASSERT_FALSE(u->Install());
  ASSERT_FALSE(u->Check(Context()));
  std::lock_guard l(mu);
  EXPECT_EQ(installs.size(), 1u);
  EXPECT_EQ(quits, 1);
}

TEST_F(UpdaterTest, MirrorDownAsksTheRepositoryAtOnce) {
  host->down(kMirror + kManifest);
  publish(kRepo, "2.0.0");
  auto u = make();
  ASSERT_FALSE(u->Check(Context()));
  EXPECT_EQ(u->Get().state, Stage::ready);
  EXPECT_EQ(host->asked(kMirror + kManifest), 1);
  EXPECT_EQ(host->asked(kRepo + kManifest), 1);
  // The file comes from where the manifest came from first.
  EXPECT_EQ(host->asked(kRepo + assetPath("2.0.0")), 1);
  EXPECT_EQ(host->asked(kMirror + assetPath("2.0.0")), 0);

  // Nothing answers: the refresh fails and says so, but the verified download stays
  // ready to install.
  host->down(kRepo + kManifest);
  ASSERT_TRUE(u->Check(Context()));
  State after = u->Get();
  EXPECT_EQ(after.state, Stage::ready);
  EXPECT_EQ(after.version, "2.0.0");
  EXPECT_EQ(after.error, "没能检查更新：连不上发布地址");
  ASSERT_FALSE(u->Install());

  // With nothing downloaded before, the check fails and says it could not reach anyone.
  auto fresh = make();
  ASSERT_TRUE(fresh->Check(Context()));
  State s = fresh->Get();
  EXPECT_EQ(s.state, Stage::failed);
  EXPECT_EQ(s.error, "没能检查更新：连不上发布地址");
  EXPECT_EQ(s.reason, Failure::unreachable);
}

// The mirror may lag behind the repository: when it says nothing is newer, the
// repository gets asked too, but at most once in 24 hours.
TEST_F(UpdaterTest, SecondOpinionFromTheRepositoryAtMostDaily) {
  publish(kMirror, "1.0.0");
  publish(kRepo, "1.0.0");
  auto u = make();
  struct Step {
    std::chrono::hours later;
    int repositoryAsked;
  } steps[] = {{0h, 1}, {23h, 1}, {24h, 2}, {47h, 2}};
  Time start = clock;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.later.count());
    clock = start + step.later;
    ASSERT_FALSE(u->Check(Context()));
    EXPECT_EQ(u->Get().state, Stage::latest);
    EXPECT_EQ(host->asked(kRepo + kManifest), step.repositoryAsked);
  }
  // The repository has moved on: its release is taken, and its file fetched first.
  publish(kRepo, "2.0.0");
  clock = start + 48h;
  ASSERT_FALSE(u->Check(Context()));
  EXPECT_EQ(u->Get().state, Stage::ready);
  EXPECT_EQ(u->Get().version, "2.0.0");
  EXPECT_EQ(host->asked(kRepo + assetPath("2.0.0")), 1);
}

TEST_F(UpdaterTest, BadSignaturesAndOversizedManifestsCountAsFailedSources) {
  std::string good = signedRelease(releaseText("2.0.0", {{"linux-amd64", nameFor("2.0.0"), "x"}}));
  std::string flipped = good;
  flipped[flipped.find("2.0.0")] = '3';
  publish(kRepo, "2.0.0");
  struct Case {
    const char* name;
    std::string mirror;
  } cases[] = {{"bad signature", flipped},
               {"over 256 KiB", std::string(300 * 1024, ' ') + good},
               {"not a manifest", "<html>maintenance</html>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->serve(kMirror + kManifest, c.mirror);
    auto u = make();
    ASSERT_FALSE(u->Check(Context()));
    EXPECT_EQ(u->Get().state, Stage::ready);
    EXPECT_EQ(u->Get().version, "2.0.0");
  }
  // When every source is refused, the check says why by the last refusal.
  host->serve(kRepo + kManifest, std::string(300 * 1024, ' ') + good);
  host->serve(kMirror + kManifest, flipped);
  auto u = make();
  ASSERT_TRUE(u->Check(Context()));
  EXPECT_EQ(u->Get().error, "没能检查更新：更新信息超过 256 KiB，已忽略");
  EXPECT_EQ(u->Get().reason, Failure::rejected);
}

// A correctly signed but older manifest (a replay) is refused once a newer signed
// release has been seen, also by the next run of the program.
TEST_F(UpdaterTest, ReplayedOlderReleaseIsRefused) {
  publish(kMirror, "3.0.0");
  ASSERT_FALSE(make()->Check(Context()));
  EXPECT_NE(tmp.read("update-seen.json").find("\"3.0.0\""), std::string::npos);

  // The next run: the mirror replays 2.0.0 (still newer than the running 1.0.0).
  publish(kMirror, "2.0.0");
  publish(kRepo, "3.0.0");
  auto u = make();
  ASSERT_FALSE(u->Check(Context()));
  EXPECT_EQ(u->Get().version, "3.0.0") << "the repository's release, after the mirror's replay";
  EXPECT_EQ(host->asked(kRepo + kManifest), 1);

  publish(kRepo, "2.0.0");
  auto replayed = make();
  ASSERT_TRUE(replayed->Check(Context()));
  State s = replayed->Get();
  EXPECT_EQ(s.state, Stage::failed);
  EXPECT_EQ(s.reason, Failure::rejected);
  EXPECT_EQ(s.error, "没能检查更新：更新信息是旧的（2.0.0，之前已见过 3.0.0），已忽略");
  EXPECT_EQ(host->asked(kMirror + assetPath("2.0.0")), 0);

  // The same release again is no replay.
  publish(kMirror, "3.0.0");
  ASSERT_FALSE(make()->Check(Context()));
}

// A download whose size or sum is wrong installs nothing: the running program stays
// as it is, and nothing is left in the download folder.
TEST_F(UpdaterTest, WrongDownloadLeavesTheProgramUntouched) {
  std::string target = tmp.write("bin/velloran", programBytes("1.0.0"));
  ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
  std::vector<std::pair<std::string, std::vector<std::string>>> relaunched;
  placement.install =
      replaceAndRelaunch(Self{Way::replace, target, false}, core::systemProcessRunner(),
                         [&](const std::string& program, const std::vector<std::string>& args) {
                           relaunched.emplace_back(program, args);
                           return Error();
                         },
                         {"--serve"});

  std::string bytes = publish(kMirror, "2.0.0");
  std::string changed = bytes;
  changed[changed.size() / 2] ^= 0x01;
  host->serve(kMirror + assetPath("2.0.0"), changed);     // wrong sum
  host->serve(kRepo + assetPath("2.0.0"), bytes + "\n");  // wrong size
  auto u = make();
  ASSERT_TRUE(u->Check(Context()));
  State s = u->Get();
  EXPECT_EQ(s.state, Stage::failed);
  EXPECT_EQ(s.reason, Failure::mismatch);
  EXPECT_EQ(s.error, "新版本 2.0.0 没有下载下来：下载的文件大小不对（" +
                         std::to_string(bytes.size() + 1) + " / " + std::to_string(bytes.size()) +
                         " 字节），没有安装");
  EXPECT_EQ(host->asked(kMirror + assetPath("2.0.0")), 1);
  EXPECT_EQ(host->asked(kRepo + assetPath("2.0.0")), 1);
  EXPECT_TRUE(u->Install().is(errNotReady()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.file("update")));
  EXPECT_EQ(tmp.read("bin/velloran"), programBytes("1.0.0"));

  // With a good file on the repository the next check is ready, and installing
  // renames it over the program, keeps its mode, and starts it again.
  host->serve(kRepo + assetPath("2.0.0"), bytes);
  ASSERT_FALSE(u->Check(Context()));
  ASSERT_EQ(u->Get().state, Stage::ready);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_FALSE(u->Install());
  EXPECT_EQ(tmp.read("bin/velloran"), bytes);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not rewritten";
  ASSERT_EQ(relaunched.size(), 1u);
  EXPECT_EQ(relaunched[0].first, target);
  EXPECT_EQ(relaunched[0].second, std::vector<std::string>{"--serve"});
}

TEST_F(UpdaterTest, AnArchiveAlreadyDownloadedIsNotFetchedAgain) {
  std::string bytes = publish(kMirror, "2.0.0");
  tmp.write("update/" + nameFor("2.0.0"), bytes);
  auto u = make();
  ASSERT_FALSE(u->Check(Context()));
  EXPECT_EQ(u->Get().state, Stage::ready);
  EXPECT_EQ(host->asked(kMirror + assetPath("2.0.0")), 0);

  // Not the asset (same size, other bytes): fetched again.
  std::string other = bytes;
  other[3] ^= 0x01;
  tmp.write("update/" + nameFor("2.0.0"), other);
  ASSERT_FALSE(make()->Check(Context()));
  EXPECT_EQ(host->asked(kMirror + assetPath("2.0.0")), 1);
  EXPECT_EQ(tmp.read("update/" + nameFor("2.0.0")), bytes);
}

// A copy that cannot replace itself is "manual": the user gets the release's file for
// this computer, or its page when it has none.
TEST_F(UpdaterTest, ManualWhenThisCopyCannotBeReplaced) {
  placement = Placement{{}, How::package, "linux-amd64-deb"};
  std::string deb = "velloran_2.0.0_amd64.deb";
  host->serve(kMirror + kManifest,
              signedRelease(releaseText("2.0.0", {{"linux-amd64-deb", deb, "package"},
                                                  {"linux-amd64", nameFor("2.0.0"), "p"}})));
  auto u = make();
  ASSERT_FALSE(u->Check(Context()));
  State s = u->Get();
  EXPECT_EQ(s.state, Stage::manual);
  EXPECT_EQ(s.how, How::package);
  EXPECT_EQ(host->asked(kMirror + "download/v2.0.0/" + deb), 0) << "nothing is downloaded";
  ASSERT_FALSE(u->Install());

  placement = Placement{{}, How::download, "linux-arm64"};
  auto other = make();
  ASSERT_FALSE(other->Check(Context()));
  EXPECT_EQ(other->Get().how, How::download);
  ASSERT_FALSE(other->Install());
  {
    std::lock_guard l(mu);
    EXPECT_EQ(opened,
              (std::vector<std::string>{kMirror + "download/v2.0.0/" + deb, kMirror + "latest"}));
  }

  Options noBrowser = options();
  noBrowser.open_url = nullptr;
  auto blind = make(std::move(noBrowser));
  ASSERT_FALSE(blind->Check(Context()));
  EXPECT_EQ(blind->Install().message(), "打不开下载页面");
}

// Where the program lives decides it: a copy dpkg installed is never replaced, even
// where its user may write; one the user put in place is.
TEST_F(UpdaterTest, APackageManagersCopyIsUpdatedByHand) {
  std::string program = tmp.write("opt/velloran", programBytes("1.0.0"));
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  std::string deb = "velloran_2.0.0_amd64.deb";
  std::string bytes = programBytes("2.0.0");
  host->serve(kMirror + kManifest,
              signedRelease(releaseText("2.0.0", {{"linux-amd64", nameFor("2.0.0"), bytes},
                                                  {"linux-amd64-deb", deb, "package bytes"}})));
  host->serve(kMirror + assetPath("2.0.0"), bytes);
  struct Case {
    const char* name;
    std::string dpkgList;
    Stage stage;
    std::optional<How> how;
  } cases[] = {
      {"listed by dpkg", "/.\n" + program + "\n", Stage::manual, How::package},
      {"put in place by the user", "/.\n/usr/bin/other\n", Stage::ready, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmp.write("dpkg/velloran.list", c.dpkgList);
    Surroundings where{program, "", "", tmp.file("dpkg")};
    Options o = options();
    o.seen_file.clear();
    o.locate = [where] {
      return placementFor(locateSelf(where), core::systemProcessRunner(), {}, {}, "amd64");
    };
    auto u = make(std::move(o));
    ASSERT_FALSE(u->Check(Context()));
    State s = u->Get();
    EXPECT_EQ(s.state, c.stage);
    EXPECT_EQ(s.how, c.how);
    if (c.stage == Stage::manual) {
      ASSERT_FALSE(u->Install());
      std::lock_guard l(mu);
      EXPECT_EQ(opened.back(), kMirror + "download/v2.0.0/" + deb);
      EXPECT_EQ(tmp.read("opt/velloran"), programBytes("1.0.0"));
    } else {
      ASSERT_FALSE(u->Install());
      EXPECT_EQ(tmp.read("opt/velloran"), bytes);
    }
  }
}

// A copy running from a macOS bundle takes the file made for its processor, else the
// universal one, and installs it by handing the swap to a script of its own.
TEST_F(UpdaterTest, AMacBundleTakesItsProcessorsFileAndHandsTheSwapOver) {
  using testing::bundleAt;
  using testing::bundleZip;
  std::string bundle = bundleAt(tmp, "Applications/Velloran.app", "old");
  testing::DetachRecorder runner;
  MacTools tools;
  tools.runner = &runner;
  tools.ditto = testing::executable(tmp, "bin/ditto", testing::kDitto);
  tools.codesign =
      testing::executable(tmp, "bin/codesign", testing::codesignScript({}, tmp.file("asked")));
  std::string arm = bundleZip("Velloran.app", "arm64"),
              universal = bundleZip("Velloran.app", "universal");
  const TestAsset linuxFile{"linux-amd64", nameFor("2.0.0"), programBytes("2.0.0")};
  const TestAsset armFile{"darwin-arm64", "Velloran-2.0.0-mac-arm64.zip", arm};
  const TestAsset universalFile{"darwin-universal", "Velloran-2.0.0-mac.zip", universal};
  struct Case {
    const char* name;
    std::vector<TestAsset> assets;
    Stage stage;
    std::string file;  // the one downloaded, or the page a manual update opens
  } cases[] = {
      {"its processor's file beside the universal one",
       {linuxFile, universalFile, armFile},
       Stage::ready,
       armFile.name},
      {"the universal file", {linuxFile, universalFile}, Stage::ready, universalFile.name},
      {"no file for macOS", {linuxFile}, Stage::manual, kMirror + "latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->serve(kMirror + kManifest, signedRelease(releaseText("2.0.0", c.assets)));
    for (const auto& a : c.assets) host->serve(kMirror + "download/v2.0.0/" + a.name, a.bytes);
    Options o = options();
    o.seen_file.clear();
    o.locate = [&] {
      return macPlacement(bundle + "/Contents/MacOS/velloran", "arm64", 77, tmp.file("update"),
                          tools);
    };
    auto u = make(std::move(o));
    ASSERT_FALSE(u->Check(Context()));
    ASSERT_EQ(u->Get().state, c.stage);
    if (c.stage == Stage::manual) {
      ASSERT_FALSE(u->Install());
      std::lock_guard l(mu);
      EXPECT_EQ(opened.back(), c.file);
      continue;
    }
    EXPECT_TRUE(std::filesystem::exists(tmp.file("update/" + c.file)));
    int quitsBefore = quits;
    ASSERT_FALSE(u->Install());
    auto detached = runner.detached();
    ASSERT_FALSE(detached.empty());
    const auto& args = detached.back().args;
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[2], bundle);
    std::string want = c.file == armFile.name ? "arm64" : "universal";
    EXPECT_EQ(tmp.read(args[3].substr(tmp.path().size() + 1) + "/Contents/Info.plist"), want);
    EXPECT_TRUE(eventually([&] { return quits == quitsBefore + 1; }));
    EXPECT_EQ(tmp.read("Applications/Velloran.app/Contents/Info.plist"), "old");
  }
}

TEST_F(UpdaterTest, RequiredReleasesAndTheNewestVersion) {
  publish(kMirror, "2.0.0", "1.5.0");
  auto u = make();
  ASSERT_FALSE(u->Check(Context()));
  EXPECT_TRUE(u->Get().required);
  ASSERT_FALSE(std::filesystem::is_empty(tmp.file("update")));

  // A minimum at or below the running version requires nothing.
  publish(kMirror, "2.0.1", "1.0.0");
  ASSERT_FALSE(u->Check(Context()));
  EXPECT_FALSE(u->Get().required);

  // The running version is the newest: the download folder goes, the state is clean.
  publish(kMirror, "1.0.0");
  publish(kRepo, "1.0.0");
  Options o = options();
  o.current = "2.0.1";
  o.seen_file = tmp.file("another-run-seen.json");
  auto newest = make(std::move(o));
  ASSERT_FALSE(newest->Check(Context()));
  State s = newest->Get();
  EXPECT_EQ(s.state, Stage::latest);
  EXPECT_EQ(s.version, "");
  EXPECT_FALSE(s.required);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("update")));
}

TEST_F(UpdaterTest, FollowsHttpsRedirectsOnly) {
  std::string bytes = programBytes("2.0.0");
  std::string text = releaseText("2.0.0", {{"linux-amd64", nameFor("2.0.0"), bytes}});
  host->down(kMirror + kManifest);
  host->redirect(kRepo + kManifest, "https://objects.test/latest.json");
  host->serve("https://objects.test/latest.json", signedRelease(text));
  host->redirect(kRepo + assetPath("2.0.0"), "https://objects.test/asset", 307);
  host->serve("https://objects.test/asset", bytes);
  auto u = make();
  ASSERT_FALSE(u->Check(Context()));
  EXPECT_EQ(u->Get().state, Stage::ready);

  // A way down to plain http elsewhere is not taken.
  host->redirect(kRepo + kManifest, "http://objects.test/latest.json");
  ASSERT_TRUE(u->Check(Context()));
  EXPECT_EQ(u->Get().error, "没能检查更新：发布地址返回 HTTP 302");
}

TEST_F(UpdaterTest, AFailedInstallSaysSoAndKeepsTheDownload) {
  publish(kMirror, "2.0.0");
  installError = err("disk full");
  auto u = make();
  EXPECT_TRUE(u->Install().is(errNotReady())) << "nothing downloaded yet";
  ASSERT_FALSE(u->Check(Context()));
  Error e = u->Install();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "disk full");
  EXPECT_EQ(failureOf(e), Failure::install);
  State s = u->Get();
  EXPECT_EQ(s.state, Stage::failed);
  EXPECT_EQ(s.reason, Failure::install);
  EXPECT_EQ(quits, 0);
  // Checking again finds the download in place and is ready to try once more.
  ASSERT_FALSE(u->Check(Context()));
  EXPECT_EQ(u->Get().state, Stage::ready);
  EXPECT_EQ(host->asked(kMirror + assetPath("2.0.0")), 1);
}

TEST(Updater, ConstructionChecksTheSettings) {
  auto base = [] {
    Options o;
    o.current = "1.0.0";
    o.repo = "vel/app";
    o.public_key = std::string(32, 'k');
    o.dir = "/tmp/x";
    return o;
  };
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    const char* refused;
  } cases[] = {
      {"bad current", [](Options& o) { o.current = "1.0"; }, "版本号 \"1.0\" 不是 1.2.3 的样子"},
      {"bad repository", [](Options& o) { o.repo = "vel"; },
       "发布仓库 \"vel\" 应该写成 owner/name"},
      {"repository with a path", [](Options& o) { o.repo = "vel/app/x"; },
       "发布仓库 \"vel/app/x\" 应该写成 owner/name"},
      {"no key", [](Options& o) { o.public_key.clear(); }, "设置了发布仓库，却没有发布者公钥"},
      {"no folder", [](Options& o) { o.dir.clear(); }, "没有放下载的地方"},
      {"http mirror", [](Options& o) { o.mirror = "http://mirror.example/"; },
       "更新镜像必须是 https 地址，例如 https://mirror.example/velloran/"},
      {"mirror with a user", [](Options& o) { o.mirror = "https://u:p@mirror.example/"; },
       "更新镜像必须是 https 地址，例如 https://mirror.example/velloran/"},
      {"loopback http mirror", [](Options& o) { o.mirror = "http://127.0.0.1:8080/m"; }, nullptr},
      {"https mirror", [](Options& o) { o.mirror = "https://mirror.example/v"; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = base();
    c.change(o);
    auto u = SelfUpdater::New(std::move(o));
    if (c.refused) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().message(), c.refused);
    } else {
      EXPECT_TRUE(u) << u.error().message();
    }
  }
  // Without a repository it is built, disabled, and refuses to check.
  Options none = base();
  none.repo.clear();
  auto u = SelfUpdater::New(std::move(none));
  ASSERT_TRUE(u);
  EXPECT_FALSE((*u)->Get().enabled);
  EXPECT_EQ((*u)->Refresh().message(), "这个版本没有设置发布地址，不能检查更新");
  EXPECT_FALSE((*u)->Check(Context()));
  EXPECT_EQ((*u)->Get().state, Stage::none);
}

// The periodic rounds leave a found version alone; a check the user asks for runs
// whatever the state.
TEST_F(UpdaterTest, PeriodicChecksAndRefresh) {
  host->serve(kRepo + kManifest, "down for maintenance", 503);
  std::string bytes = programBytes("2.0.0");
  publish(kMirror, "2.0.0");
  Options o = options();
  o.first_check = 1ms;
  o.every = 20ms;
  auto u = make(std::move(o));
  u->Start();
  ASSERT_TRUE(eventually([&] { return u->Get().state == Stage::ready; }));
  int seen = host->asked(kMirror + kManifest);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host->asked(kMirror + kManifest), seen) << "ready: the rounds skip the check";
  ASSERT_FALSE(u->Refresh());
  EXPECT_TRUE(eventually([&] { return host->asked(kMirror + kManifest) > seen; }));
  u->Close();
  u->Close();
  EXPECT_TRUE(u->Refresh().ok()) << "a closed updater ignores the ask";
}

// Close while a download hangs: the download is cancelled and Close joins the worker;
// the window's reads, asks and installs meanwhile neither block nor race.
TEST_F(UpdaterTest, ConcurrencyCloseEndsAHangingDownload) {
  std::string bytes = programBytes("2.0.0");
  publish(kMirror, "2.0.0");
  std::atomic<bool> hanging{false};
  host->on(kMirror + assetPath("2.0.0"),
           [&](const Context& ctx, const core::HttpRequest&) -> Result<core::HttpResponse> {
             hanging = true;
             while (!ctx.err()) std::this_thread::sleep_for(1ms);
             return fail(Error::make<core::HttpError>(
                 core::HttpFailure::cancelled, core::Delivery::sent, 0, "cancelled", ctx.err()));
           });
  Options o = options();
  o.first_check = 1ms;
  auto u = make(std::move(o));
  u->Start();
  std::atomic<bool> stop{false};
  std::vector<std::thread> window;
  for (int i = 0; i < 3; ++i) {
    window.emplace_back([&] {
      while (!stop) {
        State s = u->Get();
        static_cast<void>(s);
        static_cast<void>(u->Refresh());
        static_cast<void>(u->Install());  // nothing ready: refused without waiting
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return hanging.load(); }));
  EXPECT_EQ(u->Get().state, Stage::downloading);
  u->Close();
  stop = true;
  for (auto& t : window) t.join();
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("update/" + nameFor("2.0.0"))));
}

}  // namespace
}  // namespace vel::update
