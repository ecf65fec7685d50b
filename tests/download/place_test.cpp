/*
 * Checks how a downloaded zip becomes an installed app bundle, and which applications folder is
 * chosen. A small shell script takes the place of ditto, so real archives are unpacked and copied
 * on the test machine. After each MacApp call the tests look at what is on disk: the bundle, the
 * hidden ".new" copy beside it, and the download folder. A failed install must leave the old
 * bundle in place.
 */
#include "download/place.h"

#include <sys/stat.h>

#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/text.h"
#include "download/messages.h"
#include "standins/site/releases.h"
#include "testsupport/temp_dir.h"

namespace vel::download {
namespace {

// `ditto` as this machine can do it: "-x -k ZIP DIR" unpacks, "SRC DST" copies.
constexpr char kDitto[] =
    "#!/bin/sh\n"
    "if [ \"$1\" = -x ]; then exec unzip -q \"$3\" -d \"$4\"; fi\n"
    "exec cp -R \"$1\" \"$2\"\n";

bool exists(const std::string& p) {
  // lstat does not follow links, so a dangling symlink still counts as existing.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class MacAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string script = tmp.write("bin/ditto", kDitto);
    // The script is run as a program, so it needs its execute bit before a test calls MacApp.
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    ditto.program = script;
  }
  std::string zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    return tmp.write("dl/.download-1", standins::site::storedZip(entries));
  }
  std::string apps() const { return tmp.file("Applications"); }

  vel::testing::TempDir tmp;
  Ditto ditto;
};

TEST_F(MacAppTest, ReplacesTheOldBundleOnlyWithACompleteNewOne) {
  // This file is absent from the new archive. Finding it afterwards would mean that the new bundle
  // was merged into the old one instead of replacing it.
  tmp.write("Applications/Cherry Studio.app/Contents/old", "old");
  // Names ending in a slash are folder entries and have no content.
  std::string z = zip({{"Cherry Studio.app/", ""},
                       {"Cherry Studio.app/Contents/", ""},
                       {"Cherry Studio.app/Contents/Info.plist", "<plist/>"}});
  auto placed = MacApp(Context(), z, "Cherry Studio.app", apps(), ditto);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(*placed, apps() + "/Cherry Studio.app");
  EXPECT_TRUE(exists(*placed + "/Contents/Info.plist"));
  EXPECT_FALSE(exists(*placed + "/Contents/old"));
  // The hidden copy must be gone once the bundle stands under its final name.
  EXPECT_FALSE(exists(apps() + "/.Cherry Studio.app.new"));
  // The work folder beside the zip is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.file("dl")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(MacAppTest, FailuresKeepTheInstalledApp) {
  struct Case {
    const char* name;
    std::string archive;  // empty: not a zip at all
    std::string want_prefix;
  };
  std::vector<Case> cases = {
      {"bundle missing", standins::site::storedZip({{"Other.app/", ""}, {"Other.app/x", "1"}}),
       core::format(msg::kBundleMissing, "Cherry Studio.app")},
      {"bundle nested deeper",
       standins::site::storedZip(
           {{"dir/", ""}, {"dir/Cherry Studio.app/", ""}, {"dir/Cherry Studio.app/x", "1"}}),
       core::format(msg::kBundleMissing, "Cherry Studio.app")},
      {"not a zip", "", "解压失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vel::testing::TempDir dir;
    std::string old = dir.write("Applications/Cherry Studio.app/Contents/old", "old");
    // An empty archive field selects plain text instead of a zip, which makes the unpacking step
    // itself fail. In the other rows unpacking works, but the bundle is not at the top level.
    std::string z = dir.write("dl/.download-1", c.archive.empty() ? "garbage" : c.archive);
    auto placed = MacApp(Context(), z, "Cherry Studio.app", dir.file("Applications"), ditto);
    ASSERT_FALSE(placed);
    // Only the start is compared, because the unpacking error may carry further detail after it.
    EXPECT_TRUE(core::startsWith(placed.error().message(), c.want_prefix))
        << placed.error().message();
    EXPECT_TRUE(exists(old));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("dl")),
                            std::filesystem::directory_iterator()),
              1);  // the zip alone: the work folder is gone
    EXPECT_FALSE(exists(dir.file("Applications/.Cherry Studio.app.new")));
  }
}

TEST(ApplicationsTest, WritableSystemFolderIsUsedAndProbeRemoved) {
  vel::testing::TempDir tmp;
  std::string system = tmp.file("sys");
  // makeDirs returns an error that tests false on success, so ASSERT_FALSE means the folder was
  // made.
  ASSERT_FALSE(core::makeDirs(system, 0755));
  EXPECT_EQ(Applications("/home/u", system), system);
  // A directory iterator equal to the default-constructed end iterator means an empty folder, so
  // the write probe left nothing there.
  EXPECT_EQ(std::filesystem::directory_iterator(system), std::filesystem::directory_iterator());
}

TEST(ApplicationsTest, UnwritableSystemFolderFallsBackToHome) {
  vel::testing::TempDir tmp;
  // The system folder is never created here, so it cannot be written to and the result is the home
  // path with "/Applications" appended.
  EXPECT_EQ(Applications("/home/u", tmp.file("missing")), "/home/u/Applications");
}

}  // namespace
}  // namespace vel::download
