/*
 * Checks how a Finder looks for a magpie binary, using temporary folder trees and made-up
 * variables in place of the host's. find() tries its sources in order and returns the first usable
 * file as a canonical path: desktop entries on Linux come before the known folders, then PATH,
 * then Spotlight on macOS. The helpers behind these sources are also tested by themselves, with a
 * recorded runner or small shell scripts standing in for the real programs.
 */
#include "magpie/locate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/files.h"
#include "magpie/app.h"
#include "magpie/support.h"

namespace vel::magpie {
namespace {

using test::RecordingRunner;
using test::writeScript;
using Vars = std::map<std::string, std::string>;

// A finder over a temporary tree: every folder it knows lies inside `root`.
Finder finderIn(const testing::TempDir& root, std::string_view goos, Vars vars = {}) {
  Finder f;
  f.goos = enumFrom<Os>(goos).value();
  f.home = root.file("home");
  // The lambda keeps its own copy of vars, because the finder is used after this parameter is
  // gone. A name not in the map reads as empty.
  f.env = [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
  if (goos == "darwin") {
    f.apps = {root.file("Applications")};
    f.system = {root.file("opt/homebrew/bin"), root.file("usr/local/bin")};
  } else {
    f.system = {root.file("usr/local/bin"), root.file("usr/bin")};
  }
  return f;
}

std::string executableAt(const testing::TempDir& root, const std::string& rel) {
  return writeScript(root, rel, "echo magpie 0.1.1300\n");
}

TEST(MagpieLocate, OverrideIsReturnedWithoutLookingAtTheDisk) {
  testing::EnvGuard env;
  env.set("VELLOR_MAGPIE_BINARY", "/nowhere/magpie-that-does-not-exist");
  RecordingRunner runner;
  EXPECT_EQ(locateInstalled(Os::darwin, runner), "/nowhere/magpie-that-does-not-exist");
  EXPECT_TRUE(runner.calls().empty());
}

TEST(MagpieLocate, MacBundleWinsOverHomebrew) {
  testing::TempDir root;
  std::string bundled = executableAt(root, "Applications/magpie.app/Contents/MacOS/magpie");
  executableAt(root, "opt/homebrew/bin/magpie");
  std::string found = finderIn(root, "darwin").find();
  // find() resolves links, and the temporary folder may itself lie behind one, so the expected
  // path has to be made canonical before comparing.
  EXPECT_EQ(found, std::filesystem::canonical(bundled).string());
  EXPECT_EQ(bundleOf(found),
            std::filesystem::canonical(root.file("Applications")).string() + "/magpie.app");
}

TEST(MagpieLocate, LinkIntoABundleResolvesToTheBundle) {
  testing::TempDir root;
  std::string inside = executableAt(root, "Elsewhere/magpie.app/Contents/MacOS/magpie");
  std::filesystem::create_directories(root.file("usr/local/bin"));
  // Elsewhere is in no folder the finder knows, so this link is the one way in. Its own path holds
  // no .app folder; bundleOf needs the resolved target.
  std::filesystem::create_symlink(inside, root.file("usr/local/bin/magpie"));
  std::string found = finderIn(root, "darwin").find();
  EXPECT_EQ(found, std::filesystem::canonical(inside).string());
  EXPECT_FALSE(bundleOf(found).empty());
}

TEST(MagpieLocate, CandidatesMustBeUsableExecutables) {
  testing::TempDir root;
  Finder f = finderIn(root, "linux");
  root.write("plain/magpie", "not executable");
  std::filesystem::create_directories(root.file("folder/magpie"));  // a folder named magpie
  std::string good = std::filesystem::canonical(executableAt(root, "good/magpie")).string();
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {"relative and empty skipped", {"", "good/magpie", good}, good},
      {"no execute bit", {root.file("plain/magpie")}, ""},
      {"a folder stands for the names inside", {root.file("good")}, good},
      {"a folder whose magpie is a folder", {root.file("folder")}, ""},
      {"missing", {root.file("missing/magpie")}, ""},
      {"first usable wins", {root.file("plain/magpie"), root.file("good"), "/bin/sh"}, good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the last row the plain file is passed over for want of an execute bit, the folder good is
    // read as good/magpie, and the search stops before /bin/sh.
    EXPECT_EQ(f.first(c.paths), c.want);
  }
}

TEST(MagpieLocate, KnownFoldersTable) {
  testing::TempDir root;
  std::string h = root.file("home");
  struct Case {
    const char* name;
    std::string goos;
    Vars vars;
    std::vector<std::string> want;
  } cases[] = {
      {"linux defaults",
       "linux",
       {},
       {h + "/.local/bin", h + "/.linuxbrew/bin", root.file("usr/local/bin"), root.file("usr/bin"),
        h + "/bin", h + "/go/bin"}},
      {"macOS has no linuxbrew",
       "darwin",
       {},
       {h + "/.local/bin", root.file("opt/homebrew/bin"), root.file("usr/local/bin"), h + "/bin",
        h + "/go/bin"}},
      {"relative MAGPIE_BIN_DIR ignored, duplicates once, GOPATH entries",
       "linux",
       {{"MAGPIE_BIN_DIR", "rel/dir"}, {"GOBIN", h + "/bin"}, {"GOPATH", "/g1:rel:/g2"}},
       {h + "/.local/bin", h + "/.linuxbrew/bin", root.file("usr/local/bin"), root.file("usr/bin"),
        h + "/bin", "/g1/bin", "/g2/bin"}},
      {"MAGPIE_BIN_DIR first, Termux prefix",
       "linux",
       {{"MAGPIE_BIN_DIR", "/opt/magpie"}, {"PREFIX", "/data/data/com.termux/files/usr"}},
       {"/opt/magpie", h + "/.local/bin", "/data/data/com.termux/files/usr/bin",
        h + "/.linuxbrew/bin", root.file("usr/local/bin"), root.file("usr/bin"), h + "/bin",
        h + "/go/bin"}},
      {"another PREFIX is no Termux",
       "linux",
       {{"PREFIX", "/usr"}},
       {h + "/.local/bin", h + "/.linuxbrew/bin", root.file("usr/local/bin"), root.file("usr/bin"),
        h + "/bin", h + "/go/bin"}},
      {"windows",
       "windows",
       {{"LOCALAPPDATA", "/lad"}},
       {"/lad/Programs/magpie", "/lad/magpie", h + "/.local/bin", h + "/magpie", h + "/Desktop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These folders are not created first, so dirs() lists places to try, not folders that exist.
    // With GOPATH=/g1:rel:/g2 the relative entry is dropped, the others get /bin, and home's
    // go/bin goes away. The windows row has no system folders although finderIn fills them in.
    EXPECT_EQ(finderIn(root, c.goos, c.vars).dirs(), c.want);
  }
}

TEST(MagpieLocate, LinuxDesktopEntryComesFirst) {
  testing::TempDir root;
  std::string spaced = executableAt(root, "My Apps/magpie");
  executableAt(root, "usr/local/bin/magpie");
  // Two traps surround the right line: an Exec in an action section before it and a second Exec
  // after it. The space in the path tests that the quotes are honoured.
  root.write("data/applications/magpie.desktop",
             "[Desktop Action New]\nExec=/wrong/magpie\n\n[Desktop Entry]\nName=magpie\nExec=\"" +
                 spaced + "\" --flag %u\nExec=/second/magpie\n");
  // By the XDG specification an unset XDG_DATA_DIRS stands for the system's share folders. Naming
  // a folder that is not there keeps the host's own desktop entries out.
  Finder f = finderIn(root, "linux",
                      {{"XDG_DATA_HOME", root.file("data")}, {"XDG_DATA_DIRS", root.file("none")}});
  EXPECT_EQ(f.desktopEntries(), std::vector<std::string>{spaced});
  EXPECT_EQ(f.find(), std::filesystem::canonical(spaced).string());
}

TEST(MagpieLocate, DesktopExecAndFirstWordTable) {
  struct Case {
    const char* entry;
    const char* want;
  } cases[] = {
      {"[Desktop Entry]\nExec=/usr/bin/magpie %u\n", "/usr/bin/magpie"},
      {"[Desktop Entry]\n  Exec=  \"/opt/My Apps/magpie\" gui  \n", "/opt/My Apps/magpie"},
      {"[Desktop Entry]\nExec=\"/unterminated\n", ""},
      {"Exec=/outside/any/section\n[Desktop Entry]\nName=x\n", ""},
      {"[Desktop Action gui]\nExec=/action\n", ""},
      {"[Desktop Entry]\nName=x\n[Desktop Action a]\nExec=/action\n[Desktop Entry]\nExec=/again\n",
       "/again"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The section header decides whether an Exec line counts, and a second [Desktop Entry] header
    // opens the section again, hence /again. An unclosed quote gives an empty result.
    EXPECT_EQ(desktopExec(c.entry), c.want);
  }
  EXPECT_EQ(firstWord("/a/b c d"), "/a/b");
  EXPECT_EQ(firstWord("\"/a b\" c"), "/a b");
  EXPECT_EQ(firstWord("single"), "single");
}

TEST(MagpieLocate, PathSourceAfterKnownFolders) {
  testing::TempDir root;
  std::string onPath = executableAt(root, "custom/bin/magpie");
  Finder f = finderIn(
      root, "linux",
      {{"PATH", "relative:" + root.file("custom/bin")}, {"XDG_DATA_DIRS", root.file("none")}});
  EXPECT_EQ(f.find(), std::filesystem::canonical(onPath).string());
  // The same finder is asked again after a file appears in a known folder. It has to look at the
  // disk anew, and the new file must win over PATH.
  std::string known = executableAt(root, "home/.local/bin/magpie");
  EXPECT_EQ(f.find(), std::filesystem::canonical(known).string());
}

TEST(MagpieLocate, SpotlightAsksForTheBundleIdentifier) {
  RecordingRunner runner;
  runner.answer = [](const core::Command&) {
    return test::ranWith("/Volumes/Apps/magpie.app\n/Users/me/notes.txt\n/Apps/Old Magpie.app\n");
  };
  auto found = spotlight(runner, {"PATH=/usr/bin"});
  // Output is split by line, so the space in Old Magpie.app does no harm. The text file is
  // dropped, and the inner path is appended without checking that the bundle exists.
  EXPECT_EQ(found, (std::vector<std::string>{"/Volumes/Apps/magpie.app/Contents/MacOS/magpie",
                                             "/Apps/Old Magpie.app/Contents/MacOS/magpie"}));
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cmd.program, "mdfind");
  EXPECT_EQ(
      calls[0].cmd.args,
      std::vector<std::string>{std::string("kMDItemCFBundleIdentifier == '") + kBundleID + "'"});
  EXPECT_EQ(calls[0].cmd.limit, std::chrono::seconds(3));

  runner.answer = [](const core::Command&) { return test::ranWith("/A/magpie.app\n", 1); };
  EXPECT_TRUE(spotlight(runner, {}).empty());
}

TEST(MagpieLocate, SpotlightIsTheMacSourceAfterPath) {
  testing::TempDir root;
  std::string found = executableAt(root, "Volumes/X/magpie.app/Contents/MacOS/magpie");
  Finder f = finderIn(root, "darwin");
  int asked = 0;
  // With no variables PATH is empty and the known folders hold nothing, so the search gets as far
  // as Spotlight. The counter shows that one search asks once.
  f.spotlight = [&] {
    ++asked;
    return std::vector<std::string>{root.file("Volumes/X/magpie.app/Contents/MacOS/magpie")};
  };
  f.shell_path = [] { return std::vector<std::string>{"/should/not/be/asked"}; };
  EXPECT_EQ(f.find(), std::filesystem::canonical(found).string());
  EXPECT_EQ(asked, 1);
}

TEST(MagpieLocate, LoginShellPathSurvivesBannersAndRetriesWithoutInteractive) {
  testing::TempDir dir;
  // Called with -ilc this shell prints no markers, which forces the second attempt. That one runs
  // the command in $2 after changing PATH, amid greetings and noise on stderr; the answer must be
  // the changed PATH, not the /usr/bin:/bin passed in.
  std::string shell = writeScript(dir, "fake-shell",
                                  "if [ \"$1\" = \"-ilc\" ]; then echo 'interactive: no path'; "
                                  "exit 0; fi\n"
                                  "echo 'Welcome!'\n"
                                  "PATH=/opt/one:/opt/two\n"
                                  "eval \"$2\"\n"
                                  "echo 'bye'; echo 'noise' >&2\n");
  core::SystemProcessRunner real;
  EXPECT_EQ(loginShellPath(real, shell, {"PATH=/usr/bin:/bin"}),
            (std::vector<std::string>{"/opt/one", "/opt/two"}));

  std::string silent = writeScript(dir, "silent-shell", "exit 0\n");
  EXPECT_TRUE(loginShellPath(real, silent, {"PATH=/usr/bin:/bin"}).empty());
}

TEST(MagpieLocate, BetweenTable) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"hi __vellor_path__/a:/b__vellor_path__ bye", "/a:/b"},
      {"__vellor_path__ /a __vellor_path____vellor_path__/x__vellor_path__", "/a"},
      {"__vellor_path__/a:/b", ""},
      {"no markers", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The first pair of markers wins: the second row yields /a with its spaces trimmed and ignores
    // /x. An opening marker alone gives an empty string.
    EXPECT_EQ(between(c.text), c.want);
  }
}

TEST(MagpieLocate, WindowsLaunchersAndDownloads) {
  testing::TempDir root;
  Finder f = finderIn(root, "windows");
  std::string exe = root.write("tools/magpie-windows-amd64.exe", "MZ");
  root.write("tools/magpie.cmd", "@echo off");
  root.write("lonely/magpie.cmd", "@echo off");
  root.write("tools/readme.txt", "x");
  // A .cmd launcher stands for the .exe beside it, here one with a longer name, and is no use by
  // itself. These files have no execute bit, so the extension decides.
  EXPECT_EQ(f.usable(root.file("tools/magpie.cmd")), std::filesystem::canonical(exe).string());
  EXPECT_EQ(f.usable(root.file("lonely/magpie.cmd")), "");
  EXPECT_EQ(f.usable(root.file("tools/readme.txt")), "");

  std::string older = root.write("home/Downloads/magpie-0.1.exe", "MZ");
  std::string newer = root.write("home/Downloads/magpie-0.2.exe", "MZ");
  root.write("home/Downloads/other.exe", "MZ");
  auto t = std::filesystem::last_write_time(newer);
  // Files written one after the other may carry the same time, so the older one is set back by an
  // hour. Newest first is also the reverse of the order by name.
  std::filesystem::last_write_time(older, t - std::chrono::hours(1));
  EXPECT_EQ(f.downloads(), (std::vector<std::string>{newer, older}));
}

}  // namespace
}  // namespace vel::magpie
