/*
 * Runs real programs through the system process runner and checks what comes back: output, exit
 * status, errors, and which processes are left behind. Three ways of starting are covered: run,
 * which waits and collects output; start, which hands back a child to wait for, interrupt or kill;
 * and detach, which yields just a pid. Scripts write pids to files or to their output, and helpers
 * look those up in /proc, so the tests depend on Linux. Several scripts leave a long sleep in the
 * background to show whether a whole process group ends or just its shell.
 */
#include "core/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/text.h"
#include "testsupport/temp_dir.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using core::Command;
using core::ExitError;
using core::TimeLimitError;

core::ProcessRunner& runner() {
  return core::systemProcessRunner();
}

// Children get no environment beyond what the command lists, so PATH has to be given here for
// scripts and commands that name sleep, seq or cat without a folder.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

// No time limit is set here; tests that need one assign cmd.limit on the result.
Command shell(std::string script) {
  return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .env = kEnv};
}

// The state letter and parent of a process from /proc, or nullopt when it is gone.
struct ProcInfo {
  char state;
  int ppid;
};
std::optional<ProcInfo> procInfo(int pid) {
  std::ifstream in(core::format("/proc/%d/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The line reads "pid (name) state ppid ...", and the name may itself hold spaces or
  // parentheses. Searching for the last ')' copes with that: in "42 (a) b) S 7" it finds the one
  // before S, and skipping two characters leaves "S 7".
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  ProcInfo info{};
  rest >> info.state >> info.ppid;
  return info;
}

// Dead counts as gone even while nobody has reaped it yet.
bool gone(int pid) {
  auto info = procInfo(pid);
  // Z is a zombie, ended but not yet reaped; X is dead.
  return !info || info->state == 'Z' || info->state == 'X';
}

// Waits (bounded) for a process that was killed to disappear.
bool eventuallyGone(int pid) {
  // 500 tries 20 ms apart give about 10 seconds before giving up.
  for (int i = 0; i < 500; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Waits (bounded) for a file that a child writes, and reads the number in it.
int readPidFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    int pid = 0;
    // The shell creates the file before echo writes into it, so an existing file may still be
    // empty. Polling goes on until a positive number can be read; 0 is returned after about 10
    // seconds without one.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// Lists children of this test process that ended without being reaped. Tests use it to show that
// the runner leaves none behind.
std::vector<int> zombieChildren() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    int pid = std::atoi(e->d_name);
    // Entries of /proc that are not processes, such as "self", turn into 0 here and are skipped. A
    // process that vanishes before procInfo reads it gives nullopt and is skipped below.
    if (pid <= 0) continue;
    auto info = procInfo(pid);
    if (info && info->ppid == ::getpid() && info->state == 'Z') out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}

TEST(Process, RunCollectsOutputAndStatus) {
  struct Case {
    const char* script;
    std::string output;
    int code;
    int signal;
  } cases[] = {
      {"echo out; echo err >&2; echo out again", "out\nerr\nout again\n", 0, 0},
      {"printf abc; exit 3", "abc", 3, 0},
      {"echo dying; kill -TERM $$", "dying\n", -1, SIGTERM},
      {"read line; echo \"[$line]\"", "[]\n", 0, 0},  // standard input is empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = runner().run(Context::background(), shell(c.script));
    // Output and status are checked before looking at the error, because run fills them in even
    // when the program fails. Both output streams end up in one string, and a program ended by a
    // signal has code -1 with the signal number beside it.
    EXPECT_EQ(r.value.output, c.output);
    EXPECT_EQ(r.value.omitted, 0u);
    EXPECT_EQ(r.value.status.code, c.code);
    EXPECT_EQ(r.value.status.signal, c.signal);
    if (c.code == 0) {
      EXPECT_FALSE(r.error) << r.error.message();
    } else {
      auto* e = r.error.as<ExitError>();
      ASSERT_NE(e, nullptr) << r.error.message();
      EXPECT_EQ(e->status().code, c.code);
    }
  }
  EXPECT_EQ((core::ExitStatus{.code = 3}).text(), "exit status 3");
  EXPECT_EQ((core::ExitStatus{.code = -1, .signal = SIGKILL}).text(), "signal: killed");
}

TEST(Process, ChildSeesOnlyTheGivenEnvironment) {
  testing::EnvGuard guard;
  // Set in the test process itself, so it would show up in the exact outputs below if children
  // inherited the environment.
  guard.set("VEL_PARENT_ONLY", "leak");
  struct Case {
    const char* name;
    Command cmd;
    std::string output;
  } cases[] = {
      {"explicit",
       {.program = "/usr/bin/env", .env = {"A=1", "B=two words"}},
       "A=1\nB=two words\n"},
      {"empty", {.program = "/usr/bin/env"}, ""},
      {"found through its PATH",
       {.program = "env", .env = {"PATH=/usr/bin", "C=3"}},
       "PATH=/usr/bin\nC=3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner().run(Context::background(), c.cmd);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.value.output, c.output);
  }
  // Passing the parent's variables on is an explicit step: the caller copies them, may add more,
  // and hands over the list.
  auto env = core::currentEnvironment();
  env.push_back("VEL_ADDED=1");
  auto passed = runner().run(Context::background(), {.program = "/usr/bin/env", .env = env});
  EXPECT_NE(passed.value.output.find("VEL_PARENT_ONLY=leak\n"), std::string::npos);
  EXPECT_NE(passed.value.output.find("VEL_ADDED=1\n"), std::string::npos);
}

TEST(Process, RunsInTheGivenFolder) {
  testing::TempDir dir;
  auto r = runner().run(Context::background(),
                        {.program = "/bin/pwd", .args = {"-P"}, .env = kEnv, .dir = dir.path()});
  ASSERT_FALSE(r.error) << r.error.message();
  // pwd -P prints the path with symbolic links resolved, so the expected path must be resolved as
  // well.
  EXPECT_EQ(r.value.output, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, StartFailuresAreErrors) {
  struct Case {
    const char* name;
    Command cmd;
    bool missing;
  } cases[] = {
      {"no such path", {.program = "/nonexistent/prog", .env = kEnv}, true},
      {"not in PATH", {.program = "vel-no-such-program", .env = kEnv}, true},
      {"no such folder", {.program = "/bin/true", .env = kEnv, .dir = "/nonexistent/dir"}, true},
      {"a folder", {.program = "/tmp", .env = kEnv}, false},
      {"bad environment entry", {.program = "/bin/true", .env = {"NOEQUALS"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner().run(Context::background(), c.cmd);
    ASSERT_TRUE(r.error);
    // An ExitError would mean that the program ran and then failed; here it never started. The
    // missing flag separates paths that do not exist from things that exist but cannot be run,
    // such as a folder.
    EXPECT_EQ(r.error.as<ExitError>(), nullptr);
    EXPECT_EQ(core::notExist(r.error), c.missing) << r.error.message();
    EXPECT_FALSE(runner().start(c.cmd));
    EXPECT_FALSE(runner().detach(c.cmd));
  }
  // Any child created on the way to a failed start must have been reaped by now.
  EXPECT_TRUE(zombieChildren().empty());
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  testing::TempDir dir;
  std::string pidfile = dir.file("grandchild");
  // The shell starts a sleep, records its pid from $! and then waits, so both are alive when the
  // limit strikes. Killing the shell alone would leave the sleep running for ten minutes.
  Command cmd = shell("sleep 600 & echo $! > " + pidfile + "; wait");
  cmd.limit = 1s;
  auto r = runner().run(Context::background(), cmd);
  ASSERT_NE(r.error.as<TimeLimitError>(), nullptr) << r.error.message();
  // Running out of time and being cancelled by the caller are told apart.
  EXPECT_FALSE(r.error.cancelled());
  EXPECT_EQ(r.value.status.signal, SIGKILL);
  int grandchild = readPidFile(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventuallyGone(grandchild));
}

TEST(Process, DescendantsHoldingTheOutputDoNotDelayTheResult) {
  // The background sleep keeps the output pipe open long after the shell exited;
  // only the shell's own end counts. The limit is far away, so a run that waited
  // for the pipe would end in a time-limit error instead.
  Command cmd = shell("sleep 600 & echo $!");
  cmd.limit = 120s;
  auto r = runner().run(Context::background(), cmd);
  ASSERT_FALSE(r.error) << r.error.message();
  int sleeper = std::atoi(r.value.output.c_str());
  ASSERT_GT(sleeper, 0);
  // A normal end of the shell leaves its background processes running, so the test has to kill
  // this one itself.
  EXPECT_FALSE(gone(sleeper));
  ::kill(sleeper, SIGKILL);
}

TEST(Process, OutputKeepsTheFirstAndTheLastPart) {
  std::string all;
  for (int i = 1; i <= 100000; ++i) all += std::to_string(i) + "\n";
  auto r =
      runner().run(Context::background(),
                   {.program = "seq", .args = {"1", "100000"}, .env = kEnv, .output_limit = 1000});
  ASSERT_FALSE(r.error) << r.error.message();
  // The limit of 1000 is split into the first 500 and the last 500 bytes, joined with no marker
  // between them. The numbers take 588895 bytes with their newlines, so omitted is 587895.
  EXPECT_EQ(r.value.output, all.substr(0, 500) + all.substr(all.size() - 500));
  EXPECT_EQ(r.value.omitted, all.size() - 1000);
}

// What gets removed is ESC, '[', digits and semicolons, then a letter; anything else stays as it
// was. In "\x1b[\x1b[0mx" the first ESC[ is followed by another ESC and is kept, while the
// complete "\x1b[0m" after it goes. The remaining "\x1b[x" is not scanned again.
TEST(Process, StripAnsi) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[1;32;40mbold\x1b[m done", "bold done"},
      {"cursor\x1b[2K\x1b[1A up", "cursor up"},
      {"\x1b[?25lhidden", "\x1b[?25lhidden"},  // not digits and semicolons
      {"cut \x1b[12", "cut \x1b[12"},
      {"lone \x1b escape", "lone \x1b escape"},
      {"\x1b[\x1b[0mx", "\x1b[x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Quoted so that escape characters are readable in a failure message.
    SCOPED_TRACE(core::quote(c.in));
    EXPECT_EQ(core::stripAnsi(c.in), c.out);
  }
}

TEST(Process, KeptChildIsInterruptedAndWaitedFor) {
  auto child = runner().start({.program = "sleep", .args = {"600"}, .env = kEnv});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_GT((*child)->pid(), 0);
  EXPECT_FALSE((*child)->exited());
  // A false result means no error: the signal was sent.
  EXPECT_FALSE((*child)->interrupt());
  // Bounds the wait, so a child that missed the interrupt fails the test instead of holding it for
  // the full sleep.
  auto [ctx, cancel] = withTimeout(Context::background(), 60s);
  auto status = (*child)->wait(ctx);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->signal, SIGINT);
  EXPECT_TRUE((*child)->exited());
  EXPECT_FALSE((*child)->interrupt());  // already reaped: nothing to signal
  // Waiting again after the child was reaped gives the same status.
  EXPECT_EQ((*child)->wait(Context::background())->signal, SIGINT);
}

TEST(Process, KeptChildThatIgnoresInterruptIsKilled) {
  // What closing the gateway does: interrupt, wait a little, then kill.
  testing::TempDir dir;
  // The trap is set before the file is written, so once the file holds a pid the interrupt cannot
  // arrive too early. An ignored signal stays ignored in programs the shell starts, so the sleep
  // survives it too.
  auto child = runner().start(shell("trap '' INT; echo $$ > " + dir.file("ready") + "; sleep 600"));
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_GT(readPidFile(dir.file("ready")), 0);
  EXPECT_FALSE((*child)->interrupt());
  auto [ctx, cancel] = withTimeout(Context::background(), 300ms);
  auto early = (*child)->wait(ctx);
  ASSERT_FALSE(early);
  // A wait that runs out of time leaves the child alone, and it can be killed and waited for
  // afterwards.
  EXPECT_TRUE(early.error().is(core::deadlineExceeded()));
  EXPECT_FALSE((*child)->exited());
  EXPECT_FALSE((*child)->kill());
  auto status = (*child)->wait(Context::background());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Process, KeptChildExitingByItself) {
  auto child = runner().start(shell("exit 7"));
  ASSERT_TRUE(child) << child.error().message();
  // Unlike run, which reports a non-zero exit as an error, wait succeeds and carries the 7 in the
  // status.
  auto status = (*child)->wait(Context::background());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  EXPECT_TRUE((*child)->exited());
}

TEST(Process, DroppingAKeptChildEndsItsGroup) {
  testing::TempDir dir;
  std::string pidfile = dir.file("grandchild");
  int pid = 0;
  {
    auto child = runner().start(shell("sleep 600 & echo $! > " + pidfile + "; wait"));
    ASSERT_TRUE(child) << child.error().message();
    pid = (*child)->pid();
    // The grandchild must exist before the scope ends, or the test would show nothing about the
    // group.
    ASSERT_GT(readPidFile(pidfile), 0);
  }
  // No polling here: by the time the child object is destroyed, the shell itself must have ended.
  // The grandchild is not a child of this process, so its end is polled for.
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(eventuallyGone(readPidFile(pidfile)));
  EXPECT_TRUE(zombieChildren().empty());
}

TEST(Process, DetachedStartLeavesNoZombie) {
  auto pid = runner().detach({.program = "sleep", .args = {"600"}, .env = kEnv});
  ASSERT_TRUE(pid) << pid.error().message();
  auto info = procInfo(*pid);
  ASSERT_TRUE(info);
  // The detached program has a different parent and its own session, so this process never has to
  // reap it.
  EXPECT_NE(info->ppid, ::getpid());
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  EXPECT_TRUE(zombieChildren().empty());
  ::kill(*pid, SIGKILL);

  // A program that ends at once would soon show up as a zombie if it were a direct child of the
  // test.
  auto quick = runner().detach({.program = "/bin/true", .env = kEnv});
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_TRUE(eventuallyGone(*quick));
  EXPECT_TRUE(zombieChildren().empty());
}

TEST(Process, CancelledContextStartsNothing) {
  testing::TempDir dir;
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  // The file would be the trace of a script that ran in spite of the cancelled context.
  auto r = runner().run(ctx, shell("touch " + dir.file("ran")));
  EXPECT_TRUE(r.error.is(core::canceled()));
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

TEST(ProcessConcurrency, CancelFromAnotherThreadKillsTheGroup) {
  testing::TempDir dir;
  std::string pidfile = dir.file("grandchild");
  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread canceller([&, c = cancel] {
    // Cancelling waits until the grandchild's pid is on file, so there is a group to kill. If the
    // pid never appears, the helper gives up after about 10 seconds and the cancellation still
    // happens.
    readPidFile(pidfile);
    c();
  });
  Command cmd = shell("sleep 600 & echo $! > " + pidfile + "; echo before; wait");
  cmd.limit = 120s;  // far away: only the cancellation can end the run
  auto r = runner().run(ctx, cmd);
  EXPECT_TRUE(r.error.is(core::canceled())) << r.error.message();
  EXPECT_EQ(r.value.output, "before\n");
  EXPECT_TRUE(eventuallyGone(readPidFile(pidfile)));
}

// Five threads use one child at the same time: three wait, one polls exited(), and the test's own
// thread kills. All three waiters must learn of the same SIGKILL.
TEST(ProcessConcurrency, SeveralWaitersOneKiller) {
  auto child = runner().start({.program = "sleep", .args = {"600"}, .env = kEnv});
  ASSERT_TRUE(child) << child.error().message();
  std::atomic<int> killed{0};
  {
    // The kill comes once every waiter is on its way; a waiter that comes after the
    // end still hears how the child ended.
    std::latch started(3);
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        started.count_down();
        auto s = (*child)->wait(Context::background());
        if (s && s->signal == SIGKILL) ++killed;
      });
    }
    // This thread is not counted by the latch; it reads exited() while the others wait and the
    // kill comes in.
    waiters.emplace_back([&] {
      while (!(*child)->exited()) std::this_thread::sleep_for(5ms);
    });
    started.wait();
    EXPECT_FALSE((*child)->kill());
  }
  // The block above has joined its threads by now, so the count is final.
  EXPECT_EQ(killed.load(), 3);
}

TEST(ProcessConcurrency, RunsSideBySide) {
  // The children of one round stand in a ring of pipes: each writes to its own pipe
  // and reads its neighbour's, and opening a pipe waits for the other end. A round
  // therefore ends only when all its children run at once; children run one after
  // another would wait for each other until their time limit.
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  testing::TempDir dir;
  // Names differ by round as well as by thread, so a thread that is already in the next round
  // cannot meet one still in the last.
  auto pipe = [&](int round, int t) { return dir.file(core::format("r%d-t%d", round, t)); };
  for (int i = 0; i < kRounds; ++i) {
    // All pipes are made before any thread starts: if one were missing, the shell's redirection
    // would create an ordinary file, and nobody would wait for anybody.
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(::mkfifo(pipe(i, t).c_str(), 0600), 0);
  }
  std::atomic<int> right{0};
  // One slot per thread, sized beforehand, so the threads write to separate strings and need no
  // lock.
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          std::string word = core::format("t%d-%d", t, i);
          // The remainder closes the ring: with four threads, thread 3 reads the pipe of thread 0.
          // The cat runs in the background because opening either end blocks; done one after the
          // other, all children could be stuck on their first open.
          Command cmd = shell(core::format("cat < '%s' > /dev/null & echo x > '%s'; wait; echo %s",
                                           pipe(i, (t + 1) % kThreads), pipe(i, t), word));
          cmd.limit = 20s;  // only reached when the others never come
          auto r = runner().run(Context::background(), cmd);
          if (!r.error && r.value.output == word + "\n") {
            ++right;
          } else if (failures[t].empty()) {
            // Keeps the first failure of a thread, since later rounds may fail as a result of it.
            failures[t] = word + ": " + r.error.message() + " " + r.value.output;
          }
        }
      });
    }
  }
  // Four threads with three rounds each make 12 correct runs.
  EXPECT_EQ(right.load(), kThreads * kRounds);
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace vel
