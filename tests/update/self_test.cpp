/*
 * Checks how a running copy is located, how its file is replaced, and how the new version is
 * started. locateSelf picks the way and the path, assetKey turns that into a download key,
 * replaceProgram swaps the file, and replaceAndRelaunch adds the start through a function such as
 * the one shellRelaunch returns. The tests use real files, scripts and child processes in
 * temporary folders, so they need a POSIX system with /bin/sh and /bin/sleep.
 */
#include "update/self.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/files.h"
#include "testsupport/temp_dir.h"
#include "update/host.h"

namespace vel::update {
namespace {

using namespace std::chrono_literals;
using testing::programBytes;

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".vellor-")) found.push_back(name);
  }
  return found;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Drops the file type bits and keeps the permission bits, so the result compares directly with
  // values such as 0751.
  return st.st_mode & 07777;
}

TEST(Self, WhereThisCopyLivesDecidesHowItIsUpdated) {
  vel::testing::TempDir tmp;
  std::string program = tmp.write("home/u/.local/bin/velloran", "program");
  std::string image = tmp.write("home/u/Apps/Velloran.AppImage", "image");
  std::string mounted = tmp.write("mount/usr/bin/velloran", "program");
  std::string listed = tmp.write("home/u/listed/velloran", "program");
  // The fake package database is a folder of .list files with one owned path per line; only
  // velloran.list names the listed copy.
  tmp.write("dpkg/coreutils.list", "/.\n/usr\n/usr/bin/env\n");
  tmp.write("dpkg/velloran.list", "/.\n" + listed + "\n");
  // The cases pass these links and expect the resolved target, so locateSelf has to follow the
  // link before it reports a path.
  auto link = [&](const std::string& name, const std::string& to) {
    std::string at = tmp.file(name);
    std::filesystem::create_symlink(to, at);
    return at;
  };
  std::string exe = link("exe", program);
  std::string exeListed = link("exe-listed", listed);
  std::string exeMounted = link("exe-mounted", mounted);

  // The four values of where are the program link, the AppImage file, its mount folder and the
  // package database. The image counts only when the program lies under the mount: exeMounted
  // gives image, while exe with the same image and mount gives program.
  struct Case {
    const char* name;
    Surroundings where;
    Way way;
    std::string path;
    bool appimage;
  } cases[] = {
      {"a copy the user put in place",
       {exe, "", "", tmp.file("dpkg")},
       Way::replace,
       program,
       false},
      {"listed by the package manager",
       {exeListed, "", "", tmp.file("dpkg")},
       Way::package,
       listed,
       false},
      {"under the system's folders",
       {"/usr/bin/env", "", "", tmp.file("none")},
       Way::download,
       "/usr/bin/env",
       false},
      {"an AppImage",
       {exeMounted, image, tmp.file("mount"), tmp.file("dpkg")},
       Way::replace,
       image,
       true},
      {"APPIMAGE inherited from another app",
       {exe, image, tmp.file("mount"), tmp.file("dpkg")},
       Way::replace,
       program,
       false},
      {"APPIMAGE without its mount",
       {exeMounted, image, "", tmp.file("dpkg")},
       Way::replace,
       mounted,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Self s = locateSelf(c.where);
    EXPECT_EQ(s.way, c.way);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.appimage, c.appimage);
  }

  // This machine's own package database, when it has one, knows its /usr/bin/env.
  if (std::filesystem::exists("/var/lib/dpkg/info/coreutils.list")) {
    // The same path came out as download above, where the database folder did not exist, so a
    // package listing outranks the folder's location.
    EXPECT_EQ(locateSelf({"/usr/bin/env", "", "", "/var/lib/dpkg/info"}).way, Way::package);
  }
  // A folder this user may not write (root may write anything).
  if (::geteuid() != 0) {
    // Comes last because the cases above need this folder writable to get replace for the same
    // program.
    ASSERT_EQ(::chmod(tmp.file("home/u/.local/bin").c_str(), 0555), 0);
    EXPECT_EQ(locateSelf({exe, "", "", tmp.file("dpkg")}).way, Way::download);
  }
}

TEST(Self, AssetKeys) {
  // A package install takes the -deb file and an AppImage its own; download shares the plain key
  // with replace.
  struct Case {
    Self self;
    const char* key;
  } cases[] = {
      {{Way::replace, "/x", false}, "linux-amd64"},
      {{Way::replace, "/x.AppImage", true}, "linux-amd64-appimage"},
      {{Way::package, "/usr/bin/velloran", false}, "linux-amd64-deb"},
      {{Way::download, "/usr/bin/velloran", false}, "linux-amd64"},
  };
  for (const auto& c : cases) EXPECT_EQ(assetKey("linux", "amd64", c.self), c.key);
}

TEST(Self, ReplacesTheProgramInOneRenameOrNotAtAll) {
  vel::testing::TempDir tmp;
  auto& runner = core::systemProcessRunner();
  std::string target = tmp.write("bin/velloran", programBytes("1.0.0"));
  // 0751 differs from the usual 0755, so the later check can tell a kept mode from a default one.
  ASSERT_EQ(::chmod(target.c_str(), 0751), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  struct Case {
    const char* name;
    std::string bytes;
    std::string refused;
  } refusals[] = {
      {"another version", programBytes("1.9.9"),
       "下载的程序自称 \"Velloran 1.9.9\"，不是 Velloran 2.0.0，没有安装"},
      {"not a program",
       "\x7f"
       "ELF but not really",
       "新版本在这台电脑上运行不了，没有安装："},
      {"a program that fails", "#!/bin/sh\necho broken >&2\nexit 3\n",
       "新版本在这台电脑上运行不了，没有安装：broken"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    std::string file = tmp.write("download/new", c.bytes);
    Error e = replaceProgram(Context(), file, target, "2.0.0", runner);
    ASSERT_TRUE(e);
    // Only the start is compared, since the text after the colon can vary with how the system
    // fails to run the file.
    EXPECT_TRUE(e.message().starts_with(c.refused)) << e.message();
    EXPECT_EQ(tmp.read("bin/velloran"), programBytes("1.0.0"));
    EXPECT_TRUE(leftovers(tmp.file("bin")).empty());
  }

  // What an install cut short left beside the program goes with the next one.
  tmp.write("bin/.vellor-update-x1y2z3", "half a program");
  std::string file = tmp.write("download/new", programBytes("2.0.0", "padding"));
  ASSERT_FALSE(replaceProgram(Context(), file, target, "2.0.0", runner));
  EXPECT_EQ(tmp.read("bin/velloran"), programBytes("2.0.0", "padding"));
  EXPECT_EQ(modeOf(target), 0751u);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // A write in place would keep the inode number; a new one shows that another file was put under
  // the name.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_TRUE(leftovers(tmp.file("bin")).empty());

  // A place with no program yet gets one with the usual mode.
  std::string fresh = tmp.file("bin/fresh");
  // Uses the same download again, which works only if the first install left it where it was.
  ASSERT_FALSE(replaceProgram(Context(), file, fresh, "2.0.0", runner));
  EXPECT_EQ(modeOf(fresh), 0755u);
}

// The real starter waits until this process (here: a child standing in for it) has
// ended, and only then starts the new version with the arguments it was given.
TEST(Self, RelaunchWaitsForTheOldProcessToEnd) {
  vel::testing::TempDir tmp;
  auto& runner = core::systemProcessRunner();
  std::string log = tmp.file("started");
  std::string program = tmp.write("velloran", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log + "'\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  core::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto old = runner.start(sleeper);
  ASSERT_TRUE(old) << old.error().message();

  Relaunch relaunch = shellRelaunch(runner, (*old)->pid());
  ASSERT_FALSE(relaunch(program, {"--serve", "--port", "5"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(log)) << "started while the old process still ran";

  ASSERT_FALSE((*old)->kill());
  // Killing is not enough: until wait collects the child, its pid remains as a zombie, and a check
  // on the pid would still find it.
  ASSERT_TRUE((*old)->wait(Context()));
  for (int i = 0; i < 500 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(10ms);
  // The shell creates log before printf fills it, so its existence is not yet enough. The first
  // loop allows about 5 s, this one about 1 s more.
  for (int i = 0; i < 100 && tmp.read("started").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tmp.read("started"), "--serve\n--port\n5\n");
}

TEST(Self, ReplaceAndRelaunchStartsTheReplacedFile) {
  vel::testing::TempDir tmp;
  std::string target = tmp.write("velloran", programBytes("1.0.0"));
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  std::string file = tmp.write("new", programBytes("2.0.0"));
  std::vector<std::string> started;
  auto install =
      replaceAndRelaunch(Self{Way::replace, target, false}, core::systemProcessRunner(),
                         [&](const std::string& program, const std::vector<std::string>& args) {
                           started.push_back(program);
                           started.insert(started.end(), args.begin(), args.end());
                           // started holds two entries at this point, target and -x, so 2 > 10 is
                           // false and the starter reports the error.
                           return started.size() > 10 ? Error() : err("no shell");
                         },
                         {"-x"});
  Error e = install(Context(), file, "2.0.0");
  EXPECT_EQ(e.message(), "新版本已经装好，但没能重新打开 Velloran，请手动打开：no shell");
  // The failed start does not undo the replacement, which was finished before it.
  EXPECT_EQ(tmp.read("velloran"), programBytes("2.0.0"));
  EXPECT_EQ(started, (std::vector<std::string>{target, "-x"}));

  // Without a starter (serve mode, fixture runs) the replacement is all there is.
  auto quiet =
      replaceAndRelaunch(Self{Way::replace, target, false}, core::systemProcessRunner(), {}, {});
  EXPECT_FALSE(quiet(Context(), file, "2.0.0"));
}

}  // namespace
}  // namespace vel::update
