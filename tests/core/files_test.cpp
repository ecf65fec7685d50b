/*
 * Tests the path helpers and the atomic file write. cleanPath, relPath and within are given plain
 * strings that need not exist, while canonicalPath and the write tests work in a temporary
 * directory. Both write tests look at the file's content and then list the directory, because a
 * leftover temporary file would show only there.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/temp_dir.h"

namespace vel::core {
namespace {

TEST(Files, CleanAndRel) {
  // ".." cannot climb above the root, so "/../x" becomes "/x", but a relative path keeps it. In
  // "a/../.." the first ".." cancels "a" and the second one remains.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},       {"/a/../b", "/b"}, {"a//b/./c/", "a/b/c"},
               {"/../x", "/x"}, {"../a", "../a"},  {"a/../..", ".."}};
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(relPath("/a/b", "/a/b/c/d").value(), "c/d");
  EXPECT_EQ(relPath("/a/b", "/a/x").value(), "../x");
  // A relative target has no known place under an absolute base, so there is no result.
  EXPECT_FALSE(relPath("/a", "b"));
}

TEST(Files, Within) {
  EXPECT_TRUE(within("/a/b", "/a/b"));
  EXPECT_TRUE(within("/a/b/c", "/a/b"));
  // The strings share a prefix, but the next character is not a slash: whole path components are
  // compared.
  EXPECT_FALSE(within("/a/bc", "/a/b"));
  EXPECT_FALSE(within("/a", "/a/b"));
  EXPECT_TRUE(within("/a/..b", "/a"));  // a name starting with dots is not ".."
}

TEST(Files, CanonicalPathResolvesExistingPrefixOnly) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp.file("real/sub"));
  std::filesystem::create_directory_symlink(tmp.file("real"), tmp.file("link"));
  // The temporary directory may itself lie behind a link, so expected paths are built on its
  // resolved form.
  std::string realRoot = canonicalPath(tmp.path()).value();
  EXPECT_EQ(canonicalPath(tmp.file("link/sub/not/yet")).value(), realRoot + "/real/sub/not/yet");
  EXPECT_EQ(canonicalPath(tmp.file("link/../link/sub")).value(), realRoot + "/real/sub");
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  testing::TempDir tmp;
  std::string path = tmp.file("rec.json");
  ASSERT_FALSE(writeFileAtomic(path, "old"));
  ASSERT_FALSE(writeFileAtomic(path, "new"));
  EXPECT_EQ(tmp.read("rec.json"), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename(), "rec.json");
  }
}

// The write fails half-way (a file-size limit makes write() fail with EFBIG, even
// for root): the old file stays as it was and the temporary file is gone.
TEST(Files, FailedWriteKeepsOldFile) {
  testing::TempDir tmp;
  std::string path = tmp.file("rec.json");
  ASSERT_FALSE(writeFileAtomic(path, "old"));
  pid_t pid = ::fork();
  // The size limit applies to a whole process, so a child takes it on. It leaves through _exit,
  // which skips destructors; otherwise the child would run the clean-up of the directory the
  // parent still checks.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Eight bytes, as soft and hard limit, are far below the 4096 written. SIGXFSZ is ignored
    // because by default it would kill the child before write() could report the error.
    struct rlimit limit {
      8, 8
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Error e = writeFileAtomic(path, std::string(4096, 'n'));
    ::_exit(e ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child exits with 0 when the write failed as intended, and with 1 when it succeeded.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write should have failed";
  EXPECT_EQ(tmp.read("rec.json"), "old");
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename(), "rec.json");
  }
}

}  // namespace
}  // namespace vel::core
