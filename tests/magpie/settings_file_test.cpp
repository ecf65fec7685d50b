// The image model in settings.json on disk: read, written with a backup first, never
// written when the file does not parse.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "engine/engine.h"
#include "magpie/messages.h"
#include "magpie/settings_edit.h"
#include "testsupport/temp_dir.h"

namespace vel::magpie {
namespace {

namespace fs = std::filesystem;

// stat follows links, so for a linked file this describes the target. If the call fails, the test
// is marked as failed but goes on with a zeroed struct.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// st_mode also carries the file type; the mask leaves only the permission bits, so 0100640 becomes
// 0640.
unsigned modeOf(const std::string& path) {
  return statOf(path).st_mode & 07777;
}

// Each test gets a new fixture object and with it a temporary folder of its own, so no settings
// file or backup carries over from one test to the next.
class MagpieSettingsFile : public ::testing::Test {
 protected:
  // The mode is set by chmod after writing because a mode given at creation would be narrowed by
  // the umask of whoever runs the tests.
  std::string write(const std::string& text, unsigned mode = 0600) {
    std::string path = dir_.write("magpie/settings.json", text);
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string file() const { return dir_.file("magpie/settings.json"); }
  std::string backup() const { return dir_.file("magpie/settings.json.vellor-backup"); }
  std::string read() const { return dir_.read("magpie/settings.json"); }

  testing::TempDir dir_;
};

// No file, a blank one, a missing member, null and an empty string all read as "no model", which
// is a success with an empty string. A value of another type or a document that is refused is an
// error.
TEST_F(MagpieSettingsFile, ReadingTheImageModel) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    std::string want;
  } cases[] = {
      {"no file", std::nullopt, ""},
      {"blank file", " \n", ""},
      {"no member", R"({"port": 3425})", ""},
      {"a model", R"({"imageGen": "p/m"})", "p/m"},
      {"trimmed", R"({"imageGen": " \tp/m\n"})", "p/m"},
      {"escapes resolved", R"({"imageGen": "p\/m\u002dx"})", "p/m-x"},
      {"null", R"({"imageGen": null})", ""},
      {"empty", R"({"imageGen": ""})", ""},
      {"the last of two", R"({"imageGen": "a/1", "imageGen": "b/2"})", "b/2"},
      {"after a byte-order mark", "\xEF\xBB\xBF{\"imageGen\": \"p/m\"}", "p/m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder makes a row without text read a file that is really missing, not what
    // the row before it left.
    fs::remove_all(dir_.file("magpie"));
    if (c.text) write(*c.text);
    auto got = imageGen(file());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The last entry is one byte over the limit and consists of spaces. A short blank file reads as
  // no model, so here the size alone causes the refusal.
  for (std::string bad : std::vector<std::string>{
           R"({"imageGen": 7})", R"({"imageGen": {"model": "p/m"}})", R"({"imageGen": "p/m",})",
           "[]", std::string(kSettingsLimit + 1, ' ')}) {
    SCOPED_TRACE(bad.substr(0, 40));
    write(bad);
    auto got = imageGen(file());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(errSettingsJSON())) << got.error().message();
  }
  // A folder where the file should be is an error of its own, not "no model".
  fs::remove_all(dir_.file("magpie"));
  fs::create_directories(file());
  auto folder = imageGen(file());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().is(errSettingsJSON()));
}

TEST_F(MagpieSettingsFile, ChangesAreBackedUpFirstAndKeepThePermissions) {
  const std::string before = "{\n\t\"port\": 3425,\n\t\"theme\": \"dark\"\n}\n";
  // 0640 here and 0604 below both differ from the 0600 a newly made settings file gets, so finding
  // them afterwards shows that they were carried over.
  write(before, 0640);
  ASSERT_FALSE(setImageGen(file(), "vellor-u7-g3-k9/gpt-image-1"));
  EXPECT_EQ(read(),
            "{\n\t\"port\": 3425,\n\t\"theme\": \"dark\",\n\t\"imageGen\": "
            "\"vellor-u7-g3-k9/gpt-image-1\"\n}\n");
  EXPECT_EQ(modeOf(file()), 0640u);
  EXPECT_EQ(dir_.read("magpie/settings.json.vellor-backup"), before);
  EXPECT_EQ(modeOf(backup()), 0640u);

  // The next change backs up the bytes it replaces.
  std::string second = read();
  ::chmod(file().c_str(), 0604);
  // The backup left by the first change still has mode 0640. This second change must replace both
  // its bytes and its mode with those of the current file.
  ASSERT_FALSE(setImageGen(file(), ""));
  EXPECT_EQ(read(), before);
  EXPECT_EQ(dir_.read("magpie/settings.json.vellor-backup"), second);
  EXPECT_EQ(modeOf(backup()), 0604u);
  EXPECT_EQ(modeOf(file()), 0604u);
  // No temporary files are left beside them.
  size_t entries = 0;
  // Each entry that is not a directory adds one. The two expected are the settings file and its
  // backup.
  for (const auto& e : fs::directory_iterator(dir_.file("magpie"))) entries += !e.is_directory();
  EXPECT_EQ(entries, 2u);
}

TEST_F(MagpieSettingsFile, TheSameModelWritesNothing) {
  write(R"({"imageGen": "p/m"})");
  // Replacing a file by renaming another over it leaves a different inode, even when the content
  // is the same. Comparing inodes therefore catches a rewrite that comparing text would miss.
  auto inode = statOf(file()).st_ino;
  ASSERT_FALSE(setImageGen(file(), "p/m"));
  EXPECT_EQ(statOf(file()).st_ino, inode) << "the file was replaced";
  EXPECT_FALSE(fs::exists(backup()));
  // Removing a model that is not there writes nothing either.
  write(R"({"port": 1})");
  // Read again, because the fixture's own write may have changed the file's identity.
  inode = statOf(file()).st_ino;
  ASSERT_FALSE(setImageGen(file(), ""));
  EXPECT_EQ(statOf(file()).st_ino, inode);
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(MagpieSettingsFile, AFileThatDoesNotParseIsLeftByteForByte) {
  for (std::string bad :
       std::vector<std::string>{"{\"port\": 3425,}\n", "{\"a\": 1} // mine\n", "[\"imageGen\"]",
                                std::string("{\"a\": \"\xC3\x28\"}")}) {
    SCOPED_TRACE(bad);
    write(bad, 0644);
    auto inode = statOf(file()).st_ino;
    // Removing must be refused just like setting: with an unreadable file nobody can tell whether
    // the member is there.
    for (const char* value : {"p/m", ""}) {
      Error e = setImageGen(file(), value);
      ASSERT_TRUE(e);
      EXPECT_TRUE(e.is(errSettingsJSON())) << e.message();
      EXPECT_EQ(e.message(), "读不懂 Magpie 的设置文件 settings.json，没有改它");
    }
    EXPECT_EQ(read(), bad);
    EXPECT_EQ(statOf(file()).st_ino, inode);
    EXPECT_FALSE(fs::exists(backup()));
  }
}

TEST_F(MagpieSettingsFile, AMissingFileIsMadeOnlyForAModel) {
  // With no file there is nothing to remove, and not even the folder is made. Setting a model
  // makes both, open to the owner only.
  ASSERT_FALSE(setImageGen(file(), ""));
  EXPECT_FALSE(fs::exists(dir_.file("magpie"))) << "removing from nothing makes nothing";

  ASSERT_FALSE(setImageGen(file(), "p/m"));
  EXPECT_EQ(read(), "{\n  \"imageGen\": \"p/m\"\n}\n");
  EXPECT_EQ(modeOf(dir_.file("magpie")), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_FALSE(fs::exists(backup())) << "there were no bytes to keep";
}

// The new content has to go to the file behind the link. A rename onto the link's own path would
// turn it into a plain file and leave the real one unchanged. The backup stays beside the link,
// not beside the target.
TEST_F(MagpieSettingsFile, ALinkedSettingsFileChangesWhereItPoints) {
  std::string real = dir_.write("dotfiles/magpie.json", R"({"port": 1})");
  ::chmod(real.c_str(), 0640);
  fs::create_directories(dir_.file("magpie"));
  fs::create_symlink(real, file());
  ASSERT_FALSE(setImageGen(file(), "p/m"));
  EXPECT_TRUE(fs::is_symlink(file())) << "the link stays a link";
  EXPECT_EQ(dir_.read("dotfiles/magpie.json"), R"({"port": 1, "imageGen": "p/m"})");
  EXPECT_EQ(modeOf(real), 0640u);
  EXPECT_EQ(dir_.read("magpie/settings.json.vellor-backup"), R"({"port": 1})");
}

TEST_F(MagpieSettingsFile, ABackupThatCannotBeWrittenStopsTheChange) {
  write(R"({"port": 1})");
  // A folder with something in it now occupies the backup's path, so no file can be written or
  // renamed there. The settings must then stay as they are, which holds only if the backup comes
  // before the write.
  fs::create_directories(backup() + "/in-the-way");
  Error e = setImageGen(file(), "p/m");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("没能先备份 Magpie 的设置：")) << e.message();
  EXPECT_EQ(read(), R"({"port": 1})");
}

// The window says why the file was not changed by what kept it: a file it cannot read,
// a backup it could not make, or the new bytes that could not be written.
TEST_F(MagpieSettingsFile, EachFailureToChangeTheFileSaysWhatKeptIt) {
  // Each row pairs a state on disk with the trouble it must be reported as. In the last one the
  // magpie folder is a link to nowhere: there is no file to read and none to back up, so the
  // failure comes only when the new file is to be written.
  struct Case {
    const char* name;
    std::function<void()> setup;
    engine::Trouble trouble;
  } cases[] = {
      {"not one object", [&] { write("[]"); }, engine::Trouble::settings_unreadable},
      {"a folder where the file should be", [&] { fs::create_directories(file()); },
       engine::Trouble::settings_unreadable},
      {"a backup in the way",
       [&] {
         write(R"({"port": 1})");
         fs::create_directories(backup() + "/in-the-way");
       },
       engine::Trouble::backup_failed},
      {"a settings folder that cannot be made",
       [&] { fs::create_symlink(dir_.file("nowhere"), dir_.file("magpie")); },
       engine::Trouble::settings_not_written},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symbolic link itself and does not follow it, so the dangling link can
    // be cleared like an ordinary folder.
    fs::remove_all(dir_.file("magpie"));
    c.setup();
    Error e = setImageGen(file(), "p/m");
    ASSERT_TRUE(e);
    auto* f = e.as<engine::Failure>();
    ASSERT_TRUE(f) << e.message();
    EXPECT_EQ(f->trouble(), c.trouble) << e.message();
    EXPECT_EQ(f->line(), "") << "nothing of Magpie's own to quote";
  }
}

}  // namespace
}  // namespace vel::magpie
