/*
 * Tests that one launch per folder and name owns the instance and that later launches hand over to
 * it. InstanceLock::claim returns either the lock or a handed-over result, and an owner learns of
 * later launches through the callback it gives to listen(), which runs while the main context is
 * pumped. Separate claims in one process play the separate launches. The RuntimeDir tests cover
 * the folder meant for such files, which must be private to the user.
 */
#include "shell/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "shell/pump.h"
#include "testsupport/temp_dir.h"

namespace vel::shell {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;
using vel::testing::EnvGuard;
using vel::testing::TempDir;

constexpr char kName[] = "app.velloran.Test";

TEST(InstanceLock, LaterLaunchesHandOverAndTheOwnerIsAskedToPresentItself) {
  TempDir dir;
  auto first = InstanceLock::claim(dir.path(), kName);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_FALSE(first->handedOver());
  int presented = 0;
  first->lock->listen([&] { ++presented; });

  for (int i = 0; i < 2; ++i) {
    auto later = InstanceLock::claim(dir.path(), kName);
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_TRUE(later->handedOver());
  }
  // The callback runs from the main context, so nothing is counted until pumpUntil iterates it.
  // Two hand-overs must give two calls, not one merged call.
  EXPECT_TRUE(pumpUntil([&] { return presented == 2; }));

  struct stat st {};
  ASSERT_EQ(::stat(dir.file(std::string(kName) + ".sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // 077 selects the group and other bits: 0600 & 077 is 0 and passes, while 0755 & 077 is 055 and
  // fails.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(InstanceLock, HandOversWaitInTheBacklogUntilTheOwnerListens) {
  TempDir dir;
  auto first = InstanceLock::claim(dir.path(), kName);
  ASSERT_TRUE(first);
  // The owner is still starting up: nobody has called listen() yet.
  auto later = InstanceLock::claim(dir.path(), kName);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->handedOver());
  int presented = 0;
  first->lock->listen([&] { ++presented; });
  EXPECT_TRUE(pumpUntil([&] { return presented == 1; }));
}

TEST(InstanceLock, NextLaunchOwnsOnceTheOwnerIsGoneEvenOverADeadSocket) {
  TempDir dir;
  {
    auto first = InstanceLock::claim(dir.path(), kName);
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->handedOver());
  }
  // A crashed owner leaves its socket file behind.
  std::ofstream(dir.file(std::string(kName) + ".sock")) << "stale";
  auto next = InstanceLock::claim(dir.path(), kName);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(next->handedOver());
  int presented = 0;
  next->lock->listen([&] { ++presented; });
  // Ownership alone does not show that the stale file was dealt with. A further launch reaching
  // this owner does, because it needs a working socket at that same path.
  auto later = InstanceLock::claim(dir.path(), kName);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->handedOver());
  EXPECT_TRUE(pumpUntil([&] { return presented == 1; }));
}

// Another process's lock, held without a socket: an owner between taking the lock and
// listening, or one that hangs.
int holdLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  // A flock lock belongs to the open file description, so it also conflicts with a separate open
  // of the file in this same process. The caller must keep the descriptor open, as closing it
  // drops the lock.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  return fd;
}

TEST(InstanceLock, WaitsForAStartingOwnerAndGivesUpOnASilentOne) {
  TempDir dir;
  int held = holdLock(dir.file(std::string(kName) + ".lock"));
  auto silent = InstanceLock::claim(dir.path(), kName, 200ms);
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().message().find("does not answer"), std::string::npos);

  // The holder goes away while a launch is still trying: that launch becomes the owner.
  auto waiting =
      std::async(std::launch::async, [&] { return InstanceLock::claim(dir.path(), kName, 20s); });
  // Gives the other thread time to find the lock taken. Without the pause the file might be free
  // before the claim first tries it, and no waiting would be tested.
  std::this_thread::sleep_for(100ms);
  ::close(held);
  auto claimed = waiting.get();
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_FALSE(claimed->handedOver());
}

TEST(RuntimeDir, TakesXdgRuntimeDirElseAPrivateFolder) {
  TempDir dir;
  EnvGuard env;
  env.set("XDG_RUNTIME_DIR", dir.path());
  auto xdg = runtimeDir();
  ASSERT_TRUE(xdg);
  EXPECT_EQ(*xdg, dir.path());

  std::string uid = std::to_string(::getuid());
  auto made = privateRuntimeDir(dir.path());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, dir.file("velloran-" + uid));
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = privateRuntimeDir(dir.path());  // an existing private folder is fine
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
}

TEST(RuntimeDir, RefusesAFolderOthersCouldReachOrALink) {
  std::string uid = std::to_string(::getuid());
  {
    TempDir dir;
    // mkdir's mode is cut by the umask: under 077, a request for 0755 makes a 0700 folder, which
    // would be acceptable. The chmod that follows sets the open mode whatever the umask is.
    ASSERT_EQ(::mkdir(dir.file("velloran-" + uid).c_str(), 0755), 0);
    ::chmod(dir.file("velloran-" + uid).c_str(), 0755);
    EXPECT_FALSE(privateRuntimeDir(dir.path()));
  }
  {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("elsewhere").c_str(), 0700), 0);
    std::filesystem::create_directory_symlink(dir.file("elsewhere"), dir.file("velloran-" + uid));
    EXPECT_FALSE(privateRuntimeDir(dir.path()));
  }
}

}  // namespace
}  // namespace vel::shell
