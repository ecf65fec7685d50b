/*
 * Starts a program with a fixed environment, reads its first output line and ends it, with helpers
 * for scratch folders and fatal errors. The Child constructor spawns the process and keeps the
 * read end of its stdout pipe, firstLine consumes bytes from that pipe, and stop signals and reaps
 * the process. They share pid_, which is positive while a child still has to be reaped and -1
 * afterwards; stop and the destructor act only on a positive value.
 */
#include "child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "proc_stats.h"

namespace fs = std::filesystem;

namespace bench {

void die(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
  std::exit(1);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TempDir::TempDir(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and pattern
  // then holds the real folder name.
  if (!::mkdtemp(pattern.data())) die("mkdtemp: " + std::string(std::strerror(errno)));
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code a failed removal is not thrown; an exception leaving a destructor would
  // terminate the driver.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> isolatedProgramEnvironment(const fs::path& dir,
                                                    const std::string& siteUrl) {
  fs::path home = dir / "home";
  fs::path data = dir / "data";
  fs::create_directories(home);
  fs::create_directories(data);
  std::string h = home.string();
  return {"PATH=/usr/local/bin:/usr/bin:/bin",
          "HOME=" + h,
          "XDG_CONFIG_HOME=" + h + "/.config",
          "XDG_CACHE_HOME=" + h + "/.cache",
          "XDG_DATA_HOME=" + h + "/.local/share",
          "XDG_STATE_HOME=" + h + "/.local/state",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + h + "/no-bus",
          "VELLOR_FIXTURE=1",
          "VELLOR_API_URL=" + siteUrl,
          "VELLOR_DATA_DIR=" + data.string(),
          "LANG=C.UTF-8"};
}

Child::Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const fs::path& stderrFile)
    : stderr_(stderrFile) {
  if (args.empty()) die("no program to start");
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the program. The dup2 copy on its stdout does not
  // carry the flag and survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2: " + std::string(std::strerror(errno)));
  stdout_ = fds[0];
  // posix_spawn wants null-terminated arrays of mutable char pointers. These copies own the text
  // and must outlive the call.
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : e) envp.push_back(x.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  started_ = Clock::now();
  // args[0] is taken as a path, with no PATH search. The error comes back as the return value,
  // hence strerror(rc) below.
  int rc = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    die("cannot start " + args[0] + ": " + std::strerror(rc));
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdout_ >= 0) ::close(stdout_);
}

std::string Child::firstLine(std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = Clock::now() + limit;
  while (true) {
    if (size_t nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    // Recomputed each round, so interrupted polls and partial lines do not extend the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return "";
    pollfd p{stdout_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    char buf[512];
    ssize_t got = ::read(stdout_, buf, sizeof buf);
    // End of output before a newline gives an empty result, even if part of a line had arrived.
    if (got <= 0) return "";
    line.append(buf, static_cast<size_t>(got));
  }
}

std::optional<double> Child::stop(int& status) {
  if (pid_ <= 0) return std::nullopt;
  auto t0 = Clock::now();
  ::kill(pid_, SIGTERM);
  while (millisBetween(t0, Clock::now()) < 30000) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the number may be reused by the kernel, so the destructor must no longer
      // signal it.
      pid_ = -1;
      return millisBetween(t0, Clock::now());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace bench
