#pragma once
// Child processes and temporary folders for the benchmark drivers.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// Prints "DRIVER: message" on stderr and ends the driver with status 1.
[[noreturn]] void die(const std::string& message);

// The whole text of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& stem);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The environment for the program under test, with home, configuration, caches and data
// inside `dir` and no session bus, so nothing of the caller's home or keyring reaches it.
// Fixture mode against the site at siteUrl.
std::vector<std::string> isolatedProgramEnvironment(const std::filesystem::path& dir,
                                                    const std::string& siteUrl);

// A started program with exactly the given arguments and environment: stdin from
// /dev/null, stdout into a pipe the driver reads, stderr into a file. Killed on
// destruction unless it was stopped.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::filesystem::path& stderrFile);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  // The first line the child prints, or empty when none comes within the limit.
  std::string firstLine(std::chrono::milliseconds limit);

  // SIGTERM, then waits up to 30 s for the exit and stores its status; the milliseconds
  // it took, or nothing when it did not end (the destructor kills it).
  std::optional<double> stop(int& status);

  // What the child wrote on stderr so far.
  std::string errors() const { return readFile(stderr_); }

 private:
  std::filesystem::path stderr_;
  std::chrono::steady_clock::time_point started_;
  pid_t pid_ = -1;
  int stdout_ = -1;
};

}  // namespace bench
