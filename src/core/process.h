#pragma once
// Running other programs: a command run to its end with a time limit and its
// combined output, a kept child that can be signalled and waited for, and a
// detached start. Programs are started directly (never through a shell) with an
// explicit environment: nothing of this process's environment reaches a child
// unless the caller passes it on (currentEnvironment()).
//
// Every child of run() and start() leads its own process group, so that ending it
// ends whatever it started as well. Callers hold a ProcessRunner, so that tests can
// stand in for programs this machine does not have.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace vel::core {

struct Command {
  // A path, or a name looked up in the PATH of `env` (this process's PATH when
  // `env` has none). A relative path with a slash counts from `dir`.
  std::string program;
  std::vector<std::string> args;  // the arguments after the program's name
  // The child's whole environment, as NAME=value entries.
  std::vector<std::string> env;
  std::string dir;  // working directory; empty for this process's
  // run() only: the child's group is killed when this runs out; zero for no limit
  // (the context still bounds it).
  Clock::duration limit{};
  // run() only: at most this many bytes of output are kept, the first and the last
  // half of them.
  size_t output_limit = 1 << 20;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  bool success() const { return code == 0; }
  // "exit status 3" or "signal: killed".
  std::string text() const;
};

struct RunOutput {
  // Standard output and error as they were written, interleaved.
  std::string output;
  // Bytes left out of the middle when the output passed Command::output_limit.
  uint64_t omitted = 0;
  ExitStatus status;
};

// The child ran and ended unsuccessfully.
class ExitError : public ErrorNode {
 public:
  ExitError(std::string program, ExitStatus status)
      : program_(std::move(program)), status_(status) {}
  std::string message() const override;
  const ExitStatus& status() const { return status_; }

 private:
  std::string program_;
  ExitStatus status_;
};

// The command's own time limit ran out (a context that ends is reported with the
// context's error instead).
class TimeLimitError : public ErrorNode {
 public:
  TimeLimitError(std::string program, Clock::duration limit)
      : program_(std::move(program)), limit_(limit) {}
  std::string message() const override;

 private:
  std::string program_;
  Clock::duration limit_;
};

// A child kept by its starter.
class Child {
 public:
  virtual ~Child() = default;
  virtual int pid() const = 0;
  // SIGINT to the child's process group. Nothing happens once the child has been
  // waited for.
  virtual Error interrupt() = 0;
  // SIGKILL to the child's process group; nothing once waited for.
  virtual Error kill() = 0;
  // Waits until the child exits or the context ends (the child then keeps running).
  // Several threads may wait at once; every one learns the same status.
  virtual Result<ExitStatus> wait(const Context& ctx) = 0;
  // True once the child has exited (it is reaped then).
  virtual bool exited() = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs the command to its end. The value holds what the child wrote whatever
  // happened; the error is empty only for exit status 0. When the time limit runs
  // out (TimeLimitError) or the context ends (the context's error) the child's
  // whole process group is killed. Output that descendants write after the child
  // itself exited is not waited for.
  virtual Outcome<RunOutput> run(const Context& ctx, const Command& cmd) = 0;

  // Starts a child in its own process group, with standard input and output on
  // /dev/null, and keeps it. Destroying the Child while it runs kills its group.
  virtual Result<std::unique_ptr<Child>> start(const Command& cmd) = 0;

  // Starts the command in a session of its own and lets it go: nobody waits for
  // it and it leaves no zombie behind. Gives its process id.
  virtual Result<int> detach(const Command& cmd) = 0;
};

// The real thing: fork and exec.
class SystemProcessRunner final : public ProcessRunner {
 public:
  Outcome<RunOutput> run(const Context& ctx, const Command& cmd) override;
  Result<std::unique_ptr<Child>> start(const Command& cmd) override;
  Result<int> detach(const Command& cmd) override;
};

// The process's shared SystemProcessRunner.
ProcessRunner& systemProcessRunner();

// A copy of this process's environment, for callers that pass it on.
std::vector<std::string> currentEnvironment();

// Removes terminal escape sequences of the form ESC '[' digits-and-semicolons
// letter (colours, cursor movement); anything else stays.
std::string stripAnsi(std::string_view text);

}  // namespace vel::core
