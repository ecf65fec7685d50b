/*
 * Follows a macOS update from finding the app bundle around a program to swapping in the new one.
 * The installer unpacks the archive into a staging folder, checks its signature against the
 * running copy, and hands both paths to a detached shell script that waits for the old process to
 * end. The installer tests mostly record that hand-over instead of running it, the swap tests run
 * the script directly on fake bundles, and one test joins both halves. Small scripts take the
 * place of ditto, codesign and the opener, and a bundle's Info.plist holds just "old" or "new" to
 * show which copy is where.
 */
#include "update/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/text.h"
#include "testsupport/temp_dir.h"
#include "update/mac.h"
#include "update/messages.h"
#include "update/platform.h"

namespace vel::update {
namespace {

using namespace std::chrono_literals;
using testing::bundleAt;
using testing::bundleZip;
using testing::Codesign;
using testing::codesignScript;
using testing::DetachRecorder;
using testing::executable;
using testing::shellQuoted;

// A folder that cannot be read gives an empty list, the same as an empty folder.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified, so the names are sorted to compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Looks at a link itself rather than its target. The mask keeps the setuid, setgid and sticky bits
// too, so a comparison with 0700 is exact.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The default text differs from what the tests write, so a missing file cannot pass for an
// expected one. Callers that treat missing as empty pass "".
std::string readOr(const std::string& path, const std::string& otherwise = "<missing>") {
  auto r = core::readFileLimited(path, 1 << 20);
  return r ? *r : otherwise;
}

// Polls for about ten seconds, 1000 tries 10 ms apart, and looks once more after the last sleep.
// It returns as soon as the condition holds, so the long limit costs time only on failure.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A process standing in for the running program, ended by the test.
struct OldProcess {
  std::unique_ptr<core::Child> child;
  OldProcess() {
    core::Command sleeper;
    sleeper.program = "/bin/sleep";
    // Sixty seconds outlasts the short waits during which a test needs this process alive.
    sleeper.args = {"60"};
    auto started = core::systemProcessRunner().start(sleeper);
    EXPECT_TRUE(started) << started.error().message();
    if (started) child = std::move(*started);
  }
  int pid() const { return child ? child->pid() : 0; }
  // Kills and then waits. Without the wait the ended child would stay a zombie that still holds
  // its process id, and a script watching that id could take it for running.
  void end() {
    ASSERT_FALSE(child->kill());
    ASSERT_TRUE(child->wait(Context()));
  }
};

// The id of a process that has ended and been reaped.
int endedPid() {
  core::Command t;
  t.program = "/bin/true";
  auto c = core::systemProcessRunner().start(t);
  EXPECT_TRUE(c);
  // The wait reaps the child, which frees its id; before that the id would still name a zombie.
  EXPECT_TRUE((*c)->wait(Context()));
  return (*c)->pid();
}

TEST(MacBundle, FindsTheBundleThatHoldsTheProgram) {
  vel::testing::TempDir tmp;
  std::string inside = bundleAt(tmp, "Apps/Velloran.app", "1.0.0") + "/Contents/MacOS/velloran";
  // The link's own path has no .app folder in it, so the bundle can be found only by following the
  // link.
  std::string link = tmp.file("bin-velloran");
  std::filesystem::create_symlink(inside, link);
  // The relative case expects an absolute answer, built from the current folder with the "./"
  // dropped. Some.app is not created here, so the lookup cannot depend on the bundle existing.
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));

  // With nested bundles the innermost one counts: the helper yields Helper.app, not the
  // Velloran.app around it. A folder ending in ".apps" is no bundle, and an empty path gives an
  // empty answer.
  struct Case {
    const char* name;
    std::string exe;
    std::string bundle;
  } cases[] = {
      {"the program in its bundle", "/Applications/Velloran.app/Contents/MacOS/velloran",
       "/Applications/Velloran.app"},
      {"reached through a link", link, tmp.file("Apps/Velloran.app")},
      {"started by a relative path", "./Some.app/Contents/MacOS/v",
       core::joinPath(cwd, "Some.app")},
      {"a helper inside another bundle",
       "/Applications/Velloran.app/Contents/Helpers/Helper.app/Contents/MacOS/helper",
       "/Applications/Velloran.app/Contents/Helpers/Helper.app"},
      {"not in a bundle", "/usr/local/bin/velloran", ""},
      {"the name only looks like one", "/opt/Velloran.apps/velloran", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(appBundle(c.exe), c.bundle);
  }
}

TEST(MacBundle, ReadsTheRunningBundlesTeam) {
  // The key has to start its line, so "Authority=TeamIdentifier=FAKE" gives nothing. The value
  // ends at the first white space, which drops a carriage return and turns "not set" into "not";
  // blank values count as no team.
  struct Case {
    const char* output;
    const char* team;
  } cases[] = {
      {"Executable=/A/V\nIdentifier=app.v\nTeamIdentifier=ABCDE12345\nSealed Resources=none\n",
       "ABCDE12345"},
      {"Identifier=app.v\r\nTeamIdentifier=ABCDE12345\r\n", "ABCDE12345"},
      {"TeamIdentifier=not set\n", "not"},
      {"TeamIdentifier=\nTeamIdentifier=  \n", ""},
      {"Authority=TeamIdentifier=FAKE\n", ""},
      {"code object is not signed at all\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(teamIdentifier(c.output), c.team);
  }
}

TEST(MacBundle, SignatureCheckAsksCodesignThreeThings) {
  const std::string fresh = "/stage/Velloran.app", running = "/Applications/Velloran.app";
  // The fake codesign logs each argument in brackets, so the expected text also pins where one
  // argument ends and the next begins.
  const std::string verify = "[--verify][--deep][--strict][" + fresh + "]";
  const std::string describe = "[-dv][" + running + "]";
  // The leading "=" tells codesign that requirement text follows rather than the name of a file.
  // The team read from the running copy, ABCDE12345 here, goes inside the quotes and must match
  // the organisational unit of the new bundle's signing certificate.
  const std::string require =
      "[--verify][-R][=anchor apple generic and certificate leaf[subject.OU] = "
      "\"ABCDE12345\"][" +
      fresh + "]";
  // The questions stop at the first one that decides. A failed verify ends after one, with only
  // the first line of codesign's output in the message. A running copy without a team has nothing
  // to compare, so the new bundle is accepted after two. The team X"||1 would close the quotes and
  // add a condition of its own, so it is refused before it can reach a requirement.
  struct Case {
    const char* name;
    Codesign codesign;
    std::string error;  // empty: accepted
    std::vector<std::string> asked;
  } cases[] = {
      {"signed by the same team", {}, "", {verify, describe, require}},
      {"a broken signature",
       {.verify = 1,
        .verify_says = "/stage/Velloran.app: a sealed resource is missing or invalid\nfile "
                       "modified: x"},
       "新版本的签名不对，没有安装：/stage/Velloran.app: a sealed resource is missing or invalid",
       {verify}},
      {"another team",
       {.require = 3,
        .require_says = "/stage/Velloran.app: code failed to satisfy specified code "
                        "requirement(s)"},
       "新版本不是同一个开发者签的，没有安装：/stage/Velloran.app: code failed to satisfy "
       "specified code requirement(s)",
       {verify, describe, require}},
      {"an unsigned running copy",
       {.describe = 1, .describe_says = "/Applications/Velloran.app: code object is not signed"},
       "",
       {verify, describe}},
      {"an ad-hoc signed running copy",
       {.describe_says = "Identifier=app.v\nTeamIdentifier=not set"},
       "",
       {verify, describe}},
      {"a team that would change the requirement",
       {.describe_says = "TeamIdentifier=X\"||1"},
       "新版本不是同一个开发者签的，没有安装：TeamIdentifier=X\"||1",
       {verify, describe}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case starts the log empty, so questions from an earlier case cannot show up
    // in this one.
    vel::testing::TempDir tmp;
    std::string log = tmp.file("asked");
    MacTools tools;
    tools.codesign = executable(tmp, "bin/codesign", codesignScript(c.codesign, log));
    Error e = signatureCheck(tools)(Context(), fresh, running);
    EXPECT_EQ(e ? e.message() : "", c.error);
    std::string asked = readOr(log, "");
    // The whole log is compared, so a missing, extra or reordered question fails the case.
    EXPECT_EQ(asked, core::join(c.asked, "\n") + "\n");
  }

  // A codesign that cannot be started accepts nothing.
  MacTools missing;
  missing.codesign = "/nonexistent/codesign";
  Error e = signatureCheck(missing)(Context(), fresh, running);
  ASSERT_TRUE(e);
  // A tool that does not start is reported with the same opening words as a failed verify, since
  // that is the first question asked.
  EXPECT_TRUE(e.message().starts_with("新版本的签名不对，没有安装：")) << e.message();
}

class MacInstallTest : public ::testing::Test {
 protected:
  vel::testing::TempDir tmp;
  DetachRecorder runner;
  MacTools tools;
  // Initialised from tmp, so it must stay declared after it: members are built in the order they
  // are declared.
  std::string downloads = tmp.file("data/update");

  void SetUp() override {
    // The tools hold a pointer to the recorder, so a test can still change the recorder's hooks
    // and switches after this point.
    tools.runner = &runner;
    tools.ditto = executable(tmp, "bin/ditto", testing::kDitto);
    tools.codesign = executable(tmp, "bin/codesign", codesignScript({}, tmp.file("asked")));
    tools.opener = "/usr/bin/open";
  }
  // Writes into the folder that `downloads` names, which is why that folder is expected to hold
  // this archive once staging is gone. The name is fixed, so a later call replaces the earlier
  // archive.
  std::string archive(const std::string& bytes) {
    return tmp.write("data/update/Velloran-2.0.0-mac.zip", bytes);
  }
  // 77 is an arbitrary process id that can be recognised among the recorded arguments. The tests
  // that use this helper never get as far as a running script, so nothing waits on it.
  Error install(const std::string& zip, const std::string& bundle) {
    return installMac(Context(), zip, bundle, 77, downloads, tools, signatureCheck(tools));
  }
};

// Every path reaches the script as an argument of its own, whatever characters it
// holds; the staging folder is private and inside the updater's folder.
TEST_F(MacInstallTest, HandsTheSwapToAScriptOfItsOwn) {
  // The last case shows that the two names are independent: the running bundle may be "Velloran
  // 2.app" while the unpacked one keeps the archive's name, Velloran.app.
  struct Case {
    const char* name;
    std::string bundle;
  } cases[] = {
      {"the usual place", "Applications/Velloran.app"},
      {"a folder name a shell would read", "Apps \"$(touch x)\" 'q' ;`id`/Velloran.app"},
      {"a bundle the user renamed", "Applications/Velloran 2.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string running = bundleAt(tmp, c.bundle, "old");
    std::string zip = archive(bundleZip("Velloran.app", "new"));
    std::string seenScript;
    mode_t stagingMode = 0, scriptMode = 0;
    // Modes and contents are read at the moment of the hand-over, so they show what the script
    // would find on starting: the bundle has to be unpacked and the script written by then.
    runner.on_detach = [&](const core::Command& cmd) {
      // A failed ASSERT leaves only this lambda, not the test, so the count is checked again below
      // before the arguments are indexed.
      ASSERT_EQ(cmd.args.size(), 6u);
      std::string staging = core::parentDir(cmd.args[0]);
      stagingMode = modeOf(staging);
      scriptMode = modeOf(cmd.args[0]);
      seenScript = readOr(cmd.args[0]);
      EXPECT_EQ(readOr(cmd.args[3] + "/Contents/Info.plist"), "new");
    };
    ASSERT_FALSE(install(zip, running));

    auto detached = runner.detached();
    ASSERT_FALSE(detached.empty());
    // The recorder gathers commands across the cases, so the last one belongs to this case.
    const core::Command& cmd = detached.back();
    ASSERT_EQ(cmd.args.size(), 6u);
    std::string staging = core::parentDir(cmd.args[0]);
    EXPECT_EQ(core::parentDir(staging), downloads);
    EXPECT_TRUE(core::baseName(staging).starts_with(".vellor-update-")) << staging;
    EXPECT_EQ(cmd.program, "/bin/sh");
    // The order is the script's contract: the script itself, the process to wait for, the running
    // bundle, the new bundle, the opener and the number of tries. The swap tests below pass the
    // same order by hand.
    EXPECT_EQ(cmd.args,
              (std::vector<std::string>{staging + "/swap.sh", "77", running,
                                        staging + "/Velloran.app", "/usr/bin/open", "6000"}));
    EXPECT_EQ(stagingMode, 0700u);
    EXPECT_EQ(scriptMode, 0700u);
    // Equality with the constant shows that no path was pasted into the script text, where a shell
    // would interpret its quotes and $( ).
    EXPECT_EQ(seenScript, kSwapScript);
    // The folder now belongs to the script; the running bundle is still the old one.
    EXPECT_TRUE(std::filesystem::exists(staging + "/Velloran.app/Contents/Info.plist"));
    EXPECT_EQ(readOr(running + "/Contents/Info.plist"), "old");
    // The script was recorded, not run, so the test clears the folder the script would have
    // removed.
    std::filesystem::remove_all(staging);
  }
}

TEST_F(MacInstallTest, AFailureLeavesTheRunningBundleAndNoStaging) {
  using standins::site::storedZip;
  // The cases fail at successive stages: unpacking, finding the bundle, checking its signature and
  // starting the shell. The bundle must sit at the top of the archive under the expected name and
  // hold an Info.plist; a nested one does not count.
  struct Case {
    const char* name;
    std::string zip;
    Codesign codesign;
    std::string shell;  // empty: /bin/sh (not really started)
    std::string error;  // the message, or its beginning when it ends in "…"
  } cases[] = {
      {"not a zip", "PK but not really", {}, "", "解压新版本失败：…"},
      {"no bundle of that name",
       storedZip({{"Other.app/", ""},
                  {"Other.app/Contents/Info.plist", "x"},
                  {"Another.app/", ""},
                  {"Another.app/Contents/Info.plist", "y"}}),
       {},
       "",
       "新版本里没有 Velloran.app"},
      {"a bundle without Info.plist",
       storedZip({{"Velloran.app/", ""}, {"Velloran.app/Contents/MacOS/velloran", "p"}}),
       {},
       "",
       "新版本里没有 Velloran.app"},
      {"a bundle nested deeper",
       storedZip({{"dir/", ""},
                  {"dir/Velloran.app/", ""},
                  {"dir/Velloran.app/Contents/Info.plist", "p"}}),
       {},
       "",
       "新版本里没有 Velloran.app"},
      {"a signature that does not verify", bundleZip("Velloran.app", "new"),
       Codesign{.verify = 1,
                .verify_says = "Velloran.app: invalid signature (code or signature "
                               "have been modified)"},
       "",
       "新版本的签名不对，没有安装：Velloran.app: invalid signature (code or signature have "
       "been modified)"},
      {"another developer", bundleZip("Velloran.app", "new"),
       Codesign{.require = 3,
                .require_says = "Velloran.app: code failed to satisfy specified code "
                                "requirement(s)"},
       "",
       "新版本不是同一个开发者签的，没有安装：Velloran.app: code failed to satisfy specified "
       "code requirement(s)"},
      {"a shell that does not start",
       bundleZip("Velloran.app", "new"),
       {},
       "/nonexistent/sh",
       "没能换上新版本：…"},
  };
  // Built once for all cases, so each also starts from a bundle that the failures before it left
  // untouched.
  std::string running = bundleAt(tmp, "Applications/Velloran.app", "old");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zip = archive(c.zip);
    tools.codesign = executable(tmp, "bin/codesign", codesignScript(c.codesign, tmp.file("asked")));
    tools.shell = c.shell.empty() ? "/bin/sh" : c.shell;
    // The recorder alone would never fail to start anything, so the case with a missing shell
    // needs a real launch.
    runner.detach_for_real = !c.shell.empty();
    Error e = install(zip, running);
    ASSERT_TRUE(e);
    if (c.error.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its full length is cut off rather than one
      // character.
      std::string head = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(e.message().starts_with(head)) << e.message();
      // A message that stops at the fixed opening would give no cause, so more text must follow
      // it.
      EXPECT_GT(e.message().size(), head.size()) << "says nothing of why";
    } else {
      EXPECT_EQ(e.message(), c.error);
    }
    EXPECT_EQ(readOr(running + "/Contents/Info.plist"), "old");
    // The staging folder is gone even when the failure came after unpacking, while the downloaded
    // archive stays.
    EXPECT_EQ(entries(downloads), (std::vector<std::string>{"Velloran-2.0.0-mac.zip"}));
  }
}

// The swap script run for real by /bin/sh on fake bundles.
class SwapScriptTest : public ::testing::Test {
 protected:
  vel::testing::TempDir tmp;
  // The quotes, spaces and $(x) in the folder name would break the script if it used a path
  // unquoted. The next member repeats the name, and the two must stay the same.
  std::string apps = tmp.file("Apps 'q' $(x)");
  std::string old = bundleAt(tmp, "Apps 'q' $(x)/Velloran.app", "old");
  std::string opened = tmp.file("opened");
  // Writes its arguments to `opened`, one per line, so a test can see both whether it was called
  // and with which path. It uses `opened`, which must therefore be declared first.
  std::string opener = executable(
      tmp, "bin/open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shellQuoted(opened) + "\n");

  // A staging folder named `name` holding the new bundle and the script.
  std::string stage(const std::string& name) {
    std::string fresh = bundleAt(tmp, "update/" + name + "/Velloran.app", "new");
    tmp.write("update/" + name + "/swap.sh", kSwapScript);
    return fresh;
  }
  // Runs the script to its end and returns its exit code, so the folders can be examined straight
  // away.
  int run(const std::string& fresh, const std::string& pid, const std::string& openWith,
          const std::string& tries, std::vector<std::string> env = core::currentEnvironment()) {
    core::Command sh;
    sh.program = "/bin/sh";
    // The script is found through the parent of `fresh`, so it runs even when the new bundle
    // itself has been deleted. For the shell, the script's path becomes $0 and the process id $1.
    sh.args = {core::parentDir(fresh) + "/swap.sh", pid, old, fresh, openWith, tries};
    sh.env = std::move(env);
    sh.limit = 20s;
    auto ran = core::systemProcessRunner().run(Context(), sh);
    return ran.value.status.code;
  }
};

TEST_F(SwapScriptTest, SwapsOnceTheProcessIsGoneAndOpensTheNewBundle) {
  std::string fresh = stage(".vellor-update-a1b2c3");
  EXPECT_EQ(run(fresh, std::to_string(endedPid()), opener, "50"), 0);
  EXPECT_EQ(readOr(old + "/Contents/Info.plist"), "new");
  EXPECT_EQ(entries(apps), (std::vector<std::string>{"Velloran.app"}));  // nothing set aside
  // The script removes the whole staging folder, including its own file.
  EXPECT_EQ(entries(tmp.file("update")), std::vector<std::string>{});
  // What gets opened is the usual place, now holding the new bundle, and not the staging path.
  EXPECT_EQ(readOr(opened), old + "\n");
}

TEST_F(SwapScriptTest, WhatGoesWrongLeavesTheOldBundleInPlace) {
  // A `mv` that leaves half a bundle behind when it moves the new one.
  std::string fakeMv = executable(tmp, "fakebin/mv",
                                  "#!/bin/sh\n"
                                  "case $2 in */.vellor-update-*)\n"
                                  "  mkdir -p \"$3/Contents\" && echo half > \"$3/Contents/half\"\n"
                                  "  echo 'mv: copy cut short' >&2; exit 1 ;;\n"
                                  "esac\n"
                                  "exec /bin/mv \"$@\"\n");
  // The fake mv comes first on the PATH and fails only when its second argument is a staging path,
  // that is, when an option precedes the two paths. Other moves, such as setting the old bundle
  // aside, go on to /bin/mv by its full path, so the fake does not call itself.
  std::vector<std::string> cutShort = {"PATH=" + core::parentDir(fakeMv) + ":/usr/bin:/bin"};

  enum class Pid { ended, alive, garbage };
  // Exit codes tell the outcomes apart: 2 for a bad process id, 1 when the waiting runs out, and 0
  // when the swap failed but the old bundle was put back. Only in that last outcome is the app
  // opened again; in the other two the old bundle was never replaced.
  struct Case {
    const char* name;
    Pid pid;
    const char* tries;
    bool newMissing;
    bool withCutShortMv;
    int exit;
    bool reopened;
  } cases[] = {
      {"gives up waiting for a process that stays", Pid::alive, "3", false, false, 1, false},
      {"puts the old bundle back when the new one is not there", Pid::ended, "50", true, false, 0,
       true},
      {"clears what a cut-short move left before the old bundle returns", Pid::ended, "50", false,
       true, 0, true},
      {"refuses a process id that is not a number", Pid::garbage, "50", false, false, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folders outlive a case, so a mark left by an earlier opening would look like one from
    // this case.
    std::filesystem::remove(opened);
    std::string fresh = stage(".vellor-update-x9y8z7");
    if (c.newMissing) std::filesystem::remove_all(fresh);
    OldProcess alive;
    // The third value is not a number and also holds a shell command, so it must be refused before
    // use.
    std::string pid = c.pid == Pid::alive   ? std::to_string(alive.pid())
                      : c.pid == Pid::ended ? std::to_string(endedPid())
                                            : "1;touch x";
    auto env = c.withCutShortMv ? cutShort : core::currentEnvironment();
    EXPECT_EQ(run(fresh, pid, opener, c.tries, env), c.exit);
    alive.end();

    // If the half-made bundle were still there, mv would put the old one inside that folder, and
    // this path would not read "old".
    EXPECT_EQ(readOr(old + "/Contents/Info.plist"), "old");
    EXPECT_FALSE(std::filesystem::exists(old + "/Contents/half"));
    EXPECT_EQ(entries(apps), (std::vector<std::string>{"Velloran.app"}));
    EXPECT_EQ(entries(tmp.file("update")), std::vector<std::string>{}) << "staging left behind";
    EXPECT_EQ(readOr(opened, ""), c.reopened ? old + "\n" : "");
  }
}

TEST_F(SwapScriptTest, RemovesOnlyAStagingFolderOfItsOwnAndOpensOnlyWhenAsked) {
  // The name lacks the ".vellor-update-" prefix, so the script must not delete the folder, though
  // it still swaps the bundle.
  std::string fresh = stage("plain");
  EXPECT_EQ(run(fresh, std::to_string(endedPid()), "", "50"), 0);
  EXPECT_EQ(readOr(old + "/Contents/Info.plist"), "new");
  // The new bundle was moved out, and the script's own file is what remains.
  EXPECT_EQ(entries(tmp.file("update/plain")), std::vector<std::string>{"swap.sh"});
  EXPECT_FALSE(std::filesystem::exists(opened));
}

// The whole hand-over: unpacked, checked, and swapped by the detached script only
// after the old process has ended.
TEST_F(MacInstallTest, TheDetachedScriptSwapsAfterTheOldProcessEnds) {
  runner.detach_for_real = true;
  std::string opened = tmp.file("opened");
  tools.opener = executable(tmp, "bin/open",
                            "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shellQuoted(opened) + "\n");
  // The tries have to outlast the pause below: once they run out, the script gives up without
  // swapping.
  tools.wait = 200;
  std::string running = bundleAt(tmp, "Applications/Velloran.app", "old");
  std::string zip = archive(bundleZip("Velloran.app", "new"));
  OldProcess old;

  ASSERT_FALSE(
      installMac(Context(), zip, running, old.pid(), downloads, tools, signatureCheck(tools)));
  // Gives a script that does not wait enough time to show itself by swapping too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(readOr(running + "/Contents/Info.plist"), "old") << "swapped while it still ran";
  EXPECT_FALSE(std::filesystem::exists(opened));

  old.end();
  // Waits for the opener's mark because opening comes after the swap, so the bundle can be read at
  // once when the mark appears.
  ASSERT_TRUE(eventually([&] { return readOr(opened, "") == running + "\n"; }));
  EXPECT_EQ(readOr(running + "/Contents/Info.plist"), "new");
  EXPECT_EQ(entries(tmp.file("Applications")), std::vector<std::string>{"Velloran.app"});
  // Checked as soon as the opener has run, so the staging folder must be cleared before the
  // opening, not after it.
  EXPECT_EQ(entries(downloads), (std::vector<std::string>{"Velloran-2.0.0-mac.zip"}));
}

TEST(Platform, EachSystemPlacesItsCopyItsOwnWay) {
  vel::testing::TempDir tmp;
  DetachRecorder runner;
  std::string bundle = bundleAt(tmp, "Applications/Velloran.app", "old");
  std::string inBundle = bundle + "/Contents/MacOS/velloran";
  std::string loose = tmp.write("bin/velloran", "program");
  std::string zip = tmp.write("update/Velloran-2.0.0-mac.zip", bundleZip("Velloran.app", "new"));

  // Builds a platform that differs only in system, program path and whether to reopen. The
  // recorder is shared, so the swaps are recorded and not run.
  auto platform = [&](Os os, std::string exe, bool reopen) {
    Platform p;
    p.os = os;
    p.arch = "arm64";
    p.pid = 77;
    p.runner = &runner;
    p.where = Surroundings{std::move(exe), "", "", tmp.file("dpkg")};
    p.reopen = reopen;
    p.downloads = tmp.file("update");
    p.mac.ditto = executable(tmp, "tools/ditto", testing::kDitto);
    p.mac.codesign = executable(tmp, "tools/codesign", codesignScript({}, tmp.file("asked")));
    return p;
  };
  // On macOS the build for the processor comes first and the universal one is the fallback; Linux
  // has none here. Without a bundle, or with one whose folder does not exist, the placement still
  // names its download but offers no install. Serve mode does install, with an empty opener, so
  // the script opens nothing.
  struct Case {
    const char* name;
    Platform platform;
    std::string asset;
    std::vector<std::string> fallbacks;
    bool installs;
    std::string opener;  // what the swap opens, for an install on macOS
  } cases[] = {
      {"macOS, in a bundle, window",
       platform(Os::darwin, inBundle, true),
       "darwin-arm64",
       {"darwin-universal"},
       true,
       "/usr/bin/open"},
      {"macOS, in a bundle, serve mode",
       platform(Os::darwin, inBundle, false),
       "darwin-arm64",
       {"darwin-universal"},
       true,
       ""},
      {"macOS, not in a bundle",
       platform(Os::darwin, loose, true),
       "darwin-arm64",
       {"darwin-universal"},
       false,
       ""},
      {"macOS, a bundle in a folder that is not there",
       platform(Os::darwin, "/nonexistent-vel/Velloran.app/Contents/MacOS/velloran", true),
       "darwin-arm64",
       {"darwin-universal"},
       false,
       ""},
      {"Linux, a copy the user put in place",
       platform(Os::linux_, loose, true),
       "linux-arm64",
       {},
       true,
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Placement p = placementFor(c.platform);
    EXPECT_EQ(p.asset, c.asset);
    EXPECT_EQ(p.fallbacks, c.fallbacks);
    EXPECT_EQ(p.how, How::download);
    ASSERT_EQ(static_cast<bool>(p.install), c.installs);
    // The archive is a macOS one, so the Linux install is checked for being there but not called.
    if (!c.installs || c.platform.os != Os::darwin) continue;
    ASSERT_FALSE(p.install(Context(), zip, "2.0.0"));
    auto detached = runner.detached();
    ASSERT_FALSE(detached.empty());
    // Arguments 2 and 4 are the running bundle and the opener, in the order the script expects.
    EXPECT_EQ(detached.back().args[2], bundle);
    EXPECT_EQ(detached.back().args[4], c.opener);
    std::filesystem::remove_all(core::parentDir(detached.back().args[0]));
  }

  // A bundle in a folder this user may not write is updated by hand (root writes
  // anything).
  if (::geteuid() != 0) {
    // Mode 0555 lets the folder be listed and entered but not changed, and a swap has to rename
    // entries in it.
    ASSERT_EQ(::chmod(tmp.file("Applications").c_str(), 0555), 0);
    EXPECT_FALSE(placementFor(platform(Os::darwin, inBundle, true)).install);
    // Write permission comes back before the test ends, or the temporary folder could not be
    // emptied.
    ASSERT_EQ(::chmod(tmp.file("Applications").c_str(), 0755), 0);
  }
}

}  // namespace
}  // namespace vel::update
