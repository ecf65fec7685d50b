#include "localstate/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "core/json.h"
#include "testsupport/temp_dir.h"

namespace vel::localstate {
namespace {

// The tuple from fields() drives the JSON conversion, and its order is the order in the file: id
// comes before values in the text the round-trip test compares.
struct Rec {
  std::string id;
  std::vector<int64_t> values;
  static constexpr auto fields() {
    return std::tuple{field("id", &Rec::id), field("values", &Rec::values)};
  }
};

// A crash between a write's temporary file and its rename leaves the file behind;
// the next owner removes it. Only the store's own pattern, only regular files, only
// older than the lock: everything else stays.
TEST(Store, OpenRemovesStaleTemporaryFiles) {
  testing::TempDir tmp;
  std::string dir = tmp.file("d");
  std::filesystem::create_directories(dir);
  tmp.write("outside", "keep");
  // The lock is taken at about the present time, so one hour back is clearly older than it and one
  // hour ahead clearly newer, whatever the file system's time resolution.
  const timespec hourAgo{::time(nullptr) - 3600, 0};
  const timespec hourAhead{::time(nullptr) + 3600, 0};
  struct Case {
    const char* name;
    enum { file, directory, link } kind;
    bool old;
    bool removed;
  };
  const Case cases[] = {
      {".journal-0123456789abcdef", Case::file, true, true},
      {".journal-fedcba9876543210", Case::file, true, true},
      {".journal-0011223344556677", Case::file, false, false},  // newer than the lock
      {".journal-0123456789ABCDEF", Case::file, true, false},   // not the store's digits
      {".journal-0123456789abcde", Case::file, true, false},    // one digit short
      {".journal-0123456789abcdef0", Case::file, true, false},  // one digit more
      {".journal-notours", Case::file, true, false},
      {"x.journal-0123456789abcdef", Case::file, true, false},
      {"device.json", Case::file, true, false},
      {".journal-aaaaaaaaaaaaaaaa", Case::directory, true, false},
      {".journal-bbbbbbbbbbbbbbbb", Case::link, true, false},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/" + c.name;
    if (c.kind == Case::file) tmp.write(std::string("d/") + c.name, "{\"half\":");
    if (c.kind == Case::directory) std::filesystem::create_directory(path);
    if (c.kind == Case::link) std::filesystem::create_symlink(tmp.file("outside"), path);
    timespec times[2] = {c.old ? hourAgo : hourAhead, c.old ? hourAgo : hourAhead};
    // Times are set after creation, which would otherwise stamp them with the present.
    // AT_SYMLINK_NOFOLLOW ages the link itself rather than its target, so the link case is old too
    // and survives just because it is not a regular file.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
  }
  auto store = Store::Open(dir);
  ASSERT_TRUE(store) << store.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the entry without following it, so a link counts as present by
    // itself and not by way of its target.
    EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(dir + "/" + c.name)),
              c.removed);
  }
  EXPECT_EQ(tmp.read("outside"), "keep");
  EXPECT_FALSE(store->Write("rec", Rec{"a", {1}}));
}

TEST(Store, OpenRules) {
  EXPECT_EQ(Store::Open("relative/dir").error().message(), "本地数据目录必须是绝对路径");
  testing::TempDir tmp;
  // Neither a nor b exists yet, so Open must create the parent as well, and the mode check below
  // wants the last directory closed to group and others.
  std::string dir = tmp.file("a/b");
  auto first = Store::Open(dir);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second descriptor in this same process is refused like another process.
  auto second = Store::Open(dir);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(errInUse()));
  EXPECT_EQ(second.error().message(), "此数据目录已被另一个Velloran进程使用");
  // Closing twice is no error, and the lock is free afterwards, as the last Open shows.
  EXPECT_FALSE(first->Close());
  EXPECT_FALSE(first->Close());
  EXPECT_TRUE(Store::Open(dir));
}

TEST(Store, OwnerLockHoldsAgainstAnotherProcess) {
  testing::TempDir tmp;
  auto store = Store::Open(tmp.path()).value();
  pid_t pid = ::fork();
  // The child leaves through _exit, which skips destructors and the test framework's own shutdown;
  // a normal return would delete the temporary directory under the parent.
  if (pid == 0) {
    auto other = Store::Open(tmp.path());
    ::_exit(!other && other.error().is(errInUse()) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Store, RecordNames) {
  testing::TempDir tmp;
  auto store = Store::Open(tmp.path()).value();
  for (const char* bad : {"a/b", "..", ".", "", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(store.Write(bad, Rec{}).message(), "无效的本地记录名称");
    Rec r;
    EXPECT_EQ(store.Read(bad, r).message(), "无效的本地记录名称");
    EXPECT_EQ(store.Remove(bad).message(), "无效的本地记录名称");
  }
  // A leading dot alone is no reason to refuse a name; just the exact names . and .. are.
  EXPECT_FALSE(store.Write(".hidden", Rec{"x", {1}}));
}

TEST(Store, ReadRules) {
  testing::TempDir tmp;
  auto store = Store::Open(tmp.path()).value();
  // Trailing blanks are accepted but a second value is not. The big record is well-formed JSON,
  // yet its 7 bytes before and 2 after the padding make it 9 bytes longer than kMaxRecordBytes.
  struct Case {
    const char* name;
    std::string content;
    const char* want;  // empty: reads fine
  } cases[] = {
      {"two.json", "{}{}", "本地操作记录包含多余内容"},
      {"blanks.json", "{}  \n\t", ""},
      {"empty.json", "", "本地操作记录损坏，未继续写入"},
      {"bad.json", "{\"id\":", "本地操作记录损坏，未继续写入"},
      {"type.json", "{\"id\":5}", "本地操作记录损坏，未继续写入"},
      {"big.json", "{\"id\":\"" + std::string(kMaxRecordBytes, 'x') + "\"}",
       "本地操作记录损坏，未继续写入"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmp.write(c.name, c.content);
    Rec r;
    EXPECT_EQ(store.Read(c.name, r).message(), c.want);
  }
  Rec r;
  // A missing record is told apart from a damaged one, so callers can treat it as a first use;
  // removing it counts as success.
  Error missing = store.Read("missing.json", r);
  EXPECT_TRUE(core::notExist(missing)) << missing.message();
  EXPECT_FALSE(store.Remove("missing.json"));
}

TEST(Store, WriteRoundTripLeavesNoJournal) {
  testing::TempDir tmp;
  auto store = Store::Open(tmp.path()).value();
  ASSERT_FALSE(store.Write("rec.json", Rec{"a", {1, 2}}));
  EXPECT_EQ(tmp.read("rec.json"), R"({"id":"a","values":[1,2]})");
  Rec r;
  ASSERT_FALSE(store.Read("rec.json", r));
  EXPECT_EQ(r.values.size(), 2u);
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".journal-"));
  }
  ASSERT_FALSE(store.Remove("rec.json"));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("rec.json")));
}

// Once the owner lock is given up the directory may belong to another process: a late
// write or removal through the old store changes nothing there.
TEST(Store, ClosedStoreWritesNothing) {
  testing::TempDir tmp;
  auto store = Store::Open(tmp.path()).value();
  ASSERT_FALSE(store.Write("rec.json", Rec{"a", {1}}));
  ASSERT_FALSE(store.Close());
  auto next = Store::Open(tmp.path()).value();
  EXPECT_TRUE(store.Write("rec.json", Rec{"late", {2}}));
  EXPECT_TRUE(store.Write("new.json", Rec{"late", {3}}));
  EXPECT_TRUE(store.Remove("rec.json"));
  EXPECT_EQ(tmp.read("rec.json"), R"({"id":"a","values":[1]})");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("new.json")));
  Rec r;
  EXPECT_FALSE(next.Read("rec.json", r));
  EXPECT_EQ(r.id, "a");
}

// A child rewrites one record as fast as it can and is killed at a random moment;
// every read afterwards must see one whole record, never a mixture or a torn file.
TEST(Store, SurvivesKillDuringWrites) {
  testing::TempDir tmp;
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto store = Store::Open(tmp.path());
      if (!store) ::_exit(2);
      for (int64_t i = 0;; ++i) {
        // Value and length are tied together so that a mixture shows: i = 5 gives 205 copies of 5,
        // and i = 300 gives 200 copies of 300.
        Rec r{"round", std::vector<int64_t>(200 + i % 300, i)};
        if (store->Write("rec.json", r)) ::_exit(3);
      }
    }
    ::usleep(2000 + rng() % 20000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only the kill ends the writer; an exit means it could not open or write.
    ASSERT_FALSE(WIFEXITED(status)) << "writer exited with " << WEXITSTATUS(status);
    // The kernel drops the dead writer's lock, so the parent can open the directory. This store is
    // destroyed at the end of the round, before the next child needs the lock.
    auto store = Store::Open(tmp.path());
    ASSERT_TRUE(store) << store.error().message();
    Rec r;
    Error e = store->Read("rec.json", r);
    if (core::notExist(e)) continue;  // killed before the first rename
    ASSERT_FALSE(e) << e.message();
    ASSERT_FALSE(r.values.empty());
    for (int64_t v : r.values) ASSERT_EQ(v, r.values.front());
    // Equal values alone would not reveal a shortened list; a first value of 7 also demands
    // exactly 207 entries.
    EXPECT_EQ(r.values.size(), static_cast<size_t>(200 + r.values.front() % 300));
  }
}

}  // namespace
}  // namespace vel::localstate
