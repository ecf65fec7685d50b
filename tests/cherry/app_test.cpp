#include "cherry/app.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cherry/messages.h"
#include "core/files.h"
#include "core/text.h"
#include "download/messages.h"
#include "standins/site/server.h"
#include "testsupport/temp_dir.h"

namespace vel::cherry {
namespace {

using namespace std::chrono_literals;
using standins::site::ReleaseFault;
using standins::site::ReleaseFaultKind;

// Covers two ways of calling ditto: with -x it unpacks the archive in the third argument into the
// fourth, otherwise it copies the first to the second. Because of exec, the exit status is that of
// unzip or cp, so their failures reach the App.
constexpr char kDitto[] =
    "#!/bin/sh\n"
    "if [ \"$1\" = -x ]; then exec unzip -q \"$3\" -d \"$4\"; fi\n"
    "exec cp -R \"$1\" \"$2\"\n";

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Sorted because directory iteration has no fixed order. A missing directory gives an empty list,
// and hidden files are included, so leftovers of a download would show up.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file that can't be read gives an empty string, so a comparison with expected content fails
// instead of crashing.
std::string read(const std::string& p) {
  auto r = core::readFileLimited(p, 16 << 20);
  return r ? *r : std::string();
}

// The server is static and started once for the suite; the other members are made anew for each
// test. Tests must therefore leave nothing behind on the server.
class CherryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new standins::site::Server();
    standins::site::Options o;
    o.log = false;
    ASSERT_TRUE(site_->Start(o));
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  // Faults live on the shared server, so one that a test didn't use up would otherwise break the
  // next test's download.
  void TearDown() override { site_->ClearReleaseFaults(); }

  std::string home() const { return tmp.file("home"); }
  std::string apps() const { return tmp.file("home/Applications"); }
  std::string entryPath() const {
    return tmp.file("home/.local/share/applications/cherrystudio.desktop");
  }

  Options linuxOptions() {
    Options o;
    o.system = System::linux_desktop;
    o.arch = Arch::amd64;
    o.home = home();
    o.feed = site_->CherryFeed() + "/";
    // Looks at the member when called, so a test may set the handler after building the options.
    o.handler = [this] { return handler; };
    // Records the link instead of opening it. The empty Error means success, which is why the
    // tests below use ASSERT_FALSE on calls that should work.
    o.open = [this](const std::string& url) {
      opened.push_back(url);
      return Error();
    };
    return o;
  }

  static standins::site::Server* site_;
  vel::testing::TempDir tmp;
  Handler handler;
  std::vector<std::string> opened;
};
standins::site::Server* CherryTest::site_ = nullptr;

TEST_F(CherryTest, LinuxInstallPlacesAVerifiedExecutableAndRegistersTheLinkScheme) {
  App app(linuxOptions());
  // Asking first puts a miss on record. The App keeps a miss for three seconds, so the install has
  // to override it for the status below to be right.
  ASSERT_FALSE(app.status(Context()).installed);

  ASSERT_FALSE(app.Install(Context()));
  download::Progress p = app.InstallProgress();
  EXPECT_EQ(p.state, download::State::done);
  EXPECT_EQ(p.version, "1.5.3");
  EXPECT_GT(p.done, 0);
  EXPECT_EQ(p.done, p.total);

  std::string image = apps() + "/Cherry-Studio.AppImage";
  // Compares the whole folder, so a partial download left beside the program would fail the test.
  EXPECT_EQ(names(apps()), std::vector<std::string>{"Cherry-Studio.AppImage"});
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(core::startsWith(read(image), "#!/bin/sh\n"));

  std::string entry = read(entryPath());
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/cherrystudio;\n"), std::string::npos) << entry;
  // The program named in the entry must be the installed file, so that links lead to this copy.
  EXPECT_EQ(entryProgram(entry), image);

  // Found at once after the install, with the version the entry records.
  imageapp::Status s = app.status(Context());
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.path, image);
  EXPECT_EQ(s.version, "1.5.3");
}

TEST_F(CherryTest, DesktopEntryOfAnotherWorkingCopyIsKept) {
  std::string other = tmp.write("opt/cherry-studio", "#!/bin/sh\n");
  // The execute bit makes this a working copy; its entry then has to survive the install byte for
  // byte.
  ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
  std::string mine = "[Desktop Entry]\nType=Application\nExec=" + other + " %U\n";
  tmp.write("home/.local/share/applications/cherrystudio.desktop", mine);

  App app(linuxOptions());
  ASSERT_FALSE(app.Install(Context()));
  EXPECT_EQ(read(entryPath()), mine);
  EXPECT_TRUE(exists(apps() + "/Cherry-Studio.AppImage"));
}

TEST_F(CherryTest, DesktopEntryOfAMissingCopyIsReplaced) {
  // The program named here doesn't exist, which is the difference from the entry that was kept
  // above.
  tmp.write("home/.local/share/applications/cherrystudio.desktop",
            "[Desktop Entry]\nExec=/nowhere/cherry %U\n");
  App app(linuxOptions());
  ASSERT_FALSE(app.Install(Context()));
  EXPECT_EQ(entryProgram(read(entryPath())), apps() + "/Cherry-Studio.AppImage");
}

TEST_F(CherryTest, FailedInstallKeepsTheInstalledCopyAndLeavesNothing) {
  std::string old = tmp.write("home/Applications/Cherry-Studio.AppImage", "#!/bin/sh\n# old\n");
  // Made executable so that it counts as installed before the failing attempt.
  ASSERT_EQ(::chmod(old.c_str(), 0755), 0);
  App app(linuxOptions());
  ASSERT_TRUE(app.status(Context()).installed);

  // The download itself completes but its checksum doesn't match, so the failure comes after the
  // data has arrived and before the old copy may be replaced.
  site_->AddReleaseFault({.kind = ReleaseFaultKind::wrong_sum});
  Error e = app.Install(Context());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), download::msg::kWrongSum);
  download::Progress p = app.InstallProgress();
  EXPECT_EQ(p.state, download::State::failed);
  EXPECT_EQ(p.error, download::msg::kWrongSum);

  EXPECT_EQ(read(old), "#!/bin/sh\n# old\n");
  EXPECT_EQ(names(apps()), std::vector<std::string>{"Cherry-Studio.AppImage"});
  // The desktop entry belongs to a finished install, so a failed one must not write it.
  EXPECT_FALSE(exists(entryPath()));
  EXPECT_TRUE(app.status(Context()).installed);
}

TEST_F(CherryTest, InstallFailuresBeforeTheDownload) {
  struct Case {
    const char* name;
    // Changes a fresh copy of the Linux options, so no case sees another's settings.
    std::function<void(Options&)> setup;
    std::string want;
  };
  std::vector<Case> cases = {
      {"installs refused", [](Options& o) { o.no_install = true; }, msg::kNoInstall},
      {"no feed file", [](Options& o) { o.feed += "missing"; },
       "读不到 Cherry Studio 的最新版本：HTTP 404"},
      {"feed without a usable file",
       [](Options& o) {
         o.arch = Arch::arm64;
         o.system = System::mac;
         o.feed += "/../cherry/x";
       },
       "读不到 Cherry Studio 的最新版本：HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = linuxOptions();
    c.setup(o);
    App app(o);
    Error e = app.Install(Context());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), c.want);
    // Not even the folder may be created when the install ends before the download.
    EXPECT_FALSE(exists(apps()));
  }
}

TEST_F(CherryTest, MacInstallPlacesTheBundleWithItsVersion) {
  std::string ditto = tmp.write("bin/ditto", kDitto);
  ASSERT_EQ(::chmod(ditto.c_str(), 0755), 0);
  Options o = linuxOptions();
  o.system = System::mac;
  o.arch = Arch::arm64;
  o.apps = apps();
  o.ditto.program = ditto;
  // A path with no program, so the bundle has to be found in the applications folder and not by a
  // Spotlight search on the test machine.
  o.mdfind = "/nonexistent/mdfind";
  App app(o);
  ASSERT_FALSE(app.Install(Context()));
  EXPECT_EQ(names(apps()), std::vector<std::string>{"Cherry Studio.app"});
  imageapp::Status s = app.status(Context());
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.path, apps() + "/Cherry Studio.app");
  EXPECT_EQ(s.version, "1.5.3");
}

TEST_F(CherryTest, MacSearchAsksSpotlightForBothEditions) {
  std::string bundle = tmp.file("found/Cherry Studio.app");
  // The spaces around the version are there on purpose; the status must report it without them.
  tmp.write("found/Cherry Studio.app/Contents/Info.plist",
            "<key>CFBundleShortVersionString</key>\n\t<string> 2.0.1 </string>");
  // Stores its first argument, the query, in a file beside itself and then prints two paths. The
  // first is a text file, so the App has to pass over results that aren't the bundle.
  std::string script = tmp.write("bin/mdfind",
                                 "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/query\"\n"
                                 "printf '/x/readme.txt\\n" +
                                     bundle + "\\n'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  Options o = linuxOptions();
  o.system = System::mac;
  o.mdfind = script;
  o.bundle_ids = {"test.cherry.global", "test.cherry.cn"};
  App app(o);
  imageapp::Status s = app.status(Context());
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.path, bundle);
  EXPECT_EQ(s.version, "2.0.1");
  // Both ids go into a single query joined by ||, so one run of the tool covers both editions.
  EXPECT_EQ(read(tmp.file("bin/query")),
            "kMDItemCFBundleIdentifier == 'test.cherry.global' || "
            "kMDItemCFBundleIdentifier == 'test.cherry.cn'");
}

TEST_F(CherryTest, FoundStaysFoundAndMissingIsLookedForAgainAfterThreeSeconds) {
  core::Clock::time_point now{};
  Options o = linuxOptions();
  // Captures the variable by reference, so the test moves the App's clock by adding to it.
  o.now = [&] { return now; };
  App app(o);
  ASSERT_FALSE(app.status(Context()).installed);

  std::string image =
      tmp.write("home/Applications/Cherry-Studio-2.1.0-x86_64.AppImage", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(image.c_str(), 0755), 0);
  // Two seconds after the miss the old answer still stands although the file is already there; one
  // more second reaches the limit and the folder is searched again.
  now += 2s;
  EXPECT_FALSE(app.status(Context()).installed);
  now += 1s;
  imageapp::Status s = app.status(Context());
  EXPECT_TRUE(s.installed);
  // No desktop entry exists here, so the version comes from the file name.
  EXPECT_EQ(s.version, "2.1.0");

  // Removed by the user: still reported for the rest of the run.
  std::filesystem::remove(image);
  now += 1h;
  EXPECT_TRUE(app.status(Context()).installed);
}

TEST_F(CherryTest, TheLinkSchemeHandlerComesFirst) {
  std::string program = tmp.write("opt/cherry-studio", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // The program lies outside the applications folder, and the version comes from the handler,
  // since neither the path nor the script holds one.
  handler = {program, "1.9.0"};
  App app(linuxOptions());
  imageapp::Status s = app.status(Context());
  EXPECT_EQ(s.path, program);
  EXPECT_EQ(s.version, "1.9.0");
}

TEST_F(CherryTest, HandOver) {
  imageapp::Provider p{.id = "a", .name = "b", .type = "openai", .base_url = "c", .api_key = "d"};
  {
    // Each stage builds its own App, so the miss recorded here can't hide the image written
    // afterwards.
    App app(linuxOptions());
    Error e = app.importProvider(Context(), p);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), msg::kNotFound);
  }
  std::string image = tmp.write("home/Applications/Cherry-Studio.AppImage", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(image.c_str(), 0755), 0);
  {
    Options o = linuxOptions();
    // The app is found this time, so the missing opener is the only thing left to fail on.
    o.open = nullptr;
    App app(o);
    Error e = app.importProvider(Context(), p);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), msg::kNoOpener);
  }
  App app(linuxOptions());
  ASSERT_FALSE(app.importProvider(Context(), p));
  // Comparing the whole list also shows that the two failed attempts opened nothing.
  EXPECT_EQ(opened, std::vector<std::string>{importLink(p)});
}

// A fixture run's stand-in app gets the link itself; the system's opener never does.
TEST_F(CherryTest, HandOverToTheAppItself) {
  imageapp::Provider p{.id = "a", .name = "b", .type = "openai", .base_url = "c", .api_key = "d"};
  std::string log = tmp.file("handed.txt");
  // Writes every argument on a line of its own, so the exact comparison below shows that the link
  // arrived as one argument, unsplit and with nothing added.
  std::string image = tmp.write("home/Applications/Cherry-Studio.AppImage",
                                "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log + "'\n");
  ASSERT_EQ(::chmod(image.c_str(), 0755), 0);
  Options o = linuxOptions();
  o.hand_to_app = true;
  App app(o);
  ASSERT_FALSE(app.importProvider(Context(), p));
  std::string got;
  // The script may still be running when importProvider returns, so the log is polled, for up to
  // 100 × 50 ms, about five seconds.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    got = core::readFileLimited(log, 1 << 16).value_or("");
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(got, importLink(p) + "\n");
  EXPECT_TRUE(opened.empty());
}

TEST_F(CherryTest, InstallableNeedsAFeedAndPermission) {
  Options o = linuxOptions();
  EXPECT_TRUE(App(o).Installable());
  // The only change between the two checks, so the different answer is down to this flag.
  o.no_install = true;
  EXPECT_FALSE(App(o).Installable());
}

}  // namespace
}  // namespace vel::cherry
