#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/text.h"

extern char** environ;

namespace vel::core {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Everything the child needs, made before fork: after it only async-signal-safe
// calls are allowed, so no allocation happens there.
struct Prepared {
  std::string path;
  std::vector<std::string> arg_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string dir;
  int max_fd = 1024;
};

enum class Mode {
  group,    // a child leading its own process group, waited for by us
  session,  // a grandchild in a new session, parented by init
};

// What the child side reports through the status pipe before exec.
struct Report {
  int32_t kind;
  int32_t value;
};
constexpr int32_t kChdirFailed = 1;
constexpr int32_t kExecFailed = 2;
constexpr int32_t kSetupFailed = 3;
constexpr int32_t kForkFailed = 4;
constexpr int32_t kStarted = 5;  // value: the detached grandchild's pid

void report(int fd, int32_t kind, int32_t value) {
  Report r{kind, value};
  ssize_t n;
  do {
    n = ::write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
}

// Moves `from` onto `to`, leaving `to` open across exec even when they are the same.
bool moveFd(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) >= 0;
}

[[noreturn]] void becomeProgram(const Prepared& p, int in_fd, int out_fd, int status_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Dispositions this process changed (SIGPIPE ignored, handlers) must not leak
  // into the program; ignored signals would stay ignored across exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  if (!moveFd(in_fd, 0) || !moveFd(out_fd, 1) || !moveFd(out_fd, 2)) {
    report(status_fd, kSetupFailed, errno);
    _exit(127);
  }
  if (!p.dir.empty() && ::chdir(p.dir.c_str()) != 0) {
    report(status_fd, kChdirFailed, errno);
    _exit(127);
  }
  // Descriptors this process opened without O_CLOEXEC must not reach the program.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  report(status_fd, kExecFailed, errno);
  _exit(127);
}

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  bool found = false;
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      value = entry.substr(name.size() + 1);
      found = true;
    }
  }
  if (found) return value;
  const char* own = std::getenv(std::string(name).c_str());
  return own ? own : "/usr/local/bin:/usr/bin:/bin";
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> findProgram(const Command& cmd) {
  if (cmd.program.empty()) return fail(err("no program to run"));
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  for (const std::string& dir : split(envValue(cmd.env, "PATH"), ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + cmd.program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return fail(wrap("%s not found in PATH: %w", cmd.program, sysError("exec", cmd.program, ENOENT)));
}

Result<Prepared> prepare(const Command& cmd) {
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNul(cmd.program) || hasNul(cmd.dir)) return fail(err("program or folder contains NUL"));
  for (const auto& a : cmd.args) {
    if (hasNul(a)) return fail(errorf("%s: argument contains NUL", cmd.program));
  }
  for (const auto& e : cmd.env) {
    if (hasNul(e) || e.find('=') == std::string::npos) {
      return fail(errorf("%s: invalid environment entry %q", cmd.program, e));
    }
  }
  Prepared p;
  p.path = TRY(findProgram(cmd));
  p.arg_text.push_back(cmd.program);
  p.arg_text.insert(p.arg_text.end(), cmd.args.begin(), cmd.args.end());
  p.env_text = cmd.env;
  for (auto& a : p.arg_text) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env_text) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.dir = cmd.dir;
  long open_max = ::sysconf(_SC_OPEN_MAX);
  p.max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
  return p;
}

Result<Fd> openDevNull() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", "/dev/null", errno));
  return Fd(fd);
}

Error startError(const Prepared& p, const Report& r) {
  switch (r.kind) {
    case kChdirFailed:
      return wrap("start %s: %w", p.arg_text[0], sysError("chdir", p.dir, r.value));
    case kForkFailed:
      return wrap("start %s: %w", p.arg_text[0], sysError("fork", "", r.value));
    case kSetupFailed:
      return wrap("start %s: %w", p.arg_text[0], sysError("dup2", "", r.value));
    default:
      return wrap("start %s: %w", p.arg_text[0], sysError("exec", p.path, r.value));
  }
}

// Starts the prepared program with standard input on `in_fd` and standard output
// and error on `out_fd`. Returns once the program runs (its exec succeeded) or
// failed to start. For Mode::group the pid is our child's; for Mode::session it is
// the grandchild's, and the middle process has been reaped already.
Result<int> spawn(const Prepared& p, Mode mode, int in_fd, int out_fd) {
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
  Fd status_read(status[0]);
  Fd status_write(status[1]);

  pid_t pid = ::fork();
  if (pid < 0) return fail(wrap("start %s: %w", p.arg_text[0], sysError("fork", "", errno)));
  if (pid == 0) {
    if (mode == Mode::group) {
      ::setpgid(0, 0);
      becomeProgram(p, in_fd, out_fd, status[1]);
    }
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      report(status[1], kForkFailed, errno);
      _exit(1);
    }
    if (grandchild == 0) becomeProgram(p, in_fd, out_fd, status[1]);
    report(status[1], kStarted, grandchild);
    _exit(0);
  }
  status_write.reset();

  // The pipe reaches end of file once every copy of its write end is gone: closed
  // by a successful exec, or by the exit of whichever process failed.
  std::optional<Report> failure;
  int started = pid;
  Report r{};
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(status_read.get(), reinterpret_cast<char*>(&r) + have, sizeof r - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have < sizeof r) continue;
    have = 0;
    if (r.kind == kStarted) {
      started = r.value;
    } else {
      failure = r;
    }
  }
  if (mode == Mode::session || failure) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
  if (failure) return fail(startError(p, *failure));
  return started;
}

ExitStatus statusOf(int wait_status) {
  ExitStatus s;
  if (WIFEXITED(wait_status)) {
    s.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    s.signal = WTERMSIG(wait_status);
  }
  return s;
}

ExitStatus reap(int pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return statusOf(st);
}

// Wakes a poll() from another thread: the context's stop callback writes to it.
Result<Fd> wakeFd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(sysError("eventfd", "", errno));
  return Fd(fd);
}

void poke(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// Milliseconds until the earlier of two optional moments, for poll(); -1 for never.
int pollTimeout(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  std::optional<Clock::time_point> t = a;
  if (b && (!t || *b < *t)) t = b;
  if (!t) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
}

// Keeps the first and the last part of a stream that may be longer than we care for.
class OutputKeeper {
 public:
  explicit OutputKeeper(size_t limit) : head_limit_(limit - limit / 2), tail_limit_(limit / 2) {}

  void add(std::string_view data) {
    total_ += data.size();
    size_t to_head = std::min(data.size(), head_limit_ - head_.size());
    head_.append(data.substr(0, to_head));
    data.remove_prefix(to_head);
    if (data.empty() || tail_limit_ == 0) return;
    tail_.append(data);
    if (tail_.size() > 2 * tail_limit_) tail_.erase(0, tail_.size() - tail_limit_);
  }

  void finish(RunOutput& out) {
    if (tail_.size() > tail_limit_) tail_.erase(0, tail_.size() - tail_limit_);
    out.output = head_ + tail_;
    out.omitted = total_ - out.output.size();
  }

 private:
  size_t head_limit_, tail_limit_;
  std::string head_, tail_;
  uint64_t total_ = 0;
};

// Reads what the pipe holds now; returns false at end of file or on an error.
bool drain(int fd, OutputKeeper& keeper) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      keeper.add(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

Result<Fd> openPidFd(int pid) {
  // Called through syscall(): this glibc's <sys/pidfd.h> declares pidfd_open
  // without C linkage.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return fail(sysError("pidfd_open", "", errno));
  return Fd(fd);
}

class SystemChild final : public Child {
 public:
  SystemChild(int pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ~SystemChild() override {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    status_ = reap(pid_);
  }

  int pid() const override { return pid_; }
  Error interrupt() override { return signal(SIGINT); }
  Error kill() override { return signal(SIGKILL); }

  Result<ExitStatus> wait(const Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      if (reaped_) return status_;
    }
    Fd wake = TRY(wakeFd());
    std::stop_callback on_cancel(ctx.stopToken(), [fd = wake.get()] { poke(fd); });
    for (;;) {
      if (Error e = ctx.err()) return fail(e);
      pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, pollTimeout(ctx.deadline(), std::nullopt));
      if (n < 0 && errno != EINTR) return fail(sysError("poll", "", errno));
      if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        std::lock_guard lock(mu_);
        if (!reaped_) {
          status_ = reap(pid_);
          reaped_ = true;
        }
        return status_;
      }
    }
  }

  bool exited() override {
    std::lock_guard lock(mu_);
    if (reaped_) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    status_ = statusOf(st);
    reaped_ = true;
    return true;
  }

 private:
  // Under mu_, so that the group is never signalled after the leader was reaped and
  // its id could belong to somebody else.
  Error signal(int sig) {
    std::lock_guard lock(mu_);
    if (reaped_) return {};
    if (::kill(-pid_, sig) != 0 && errno != ESRCH) {
      return sysError("kill", std::to_string(pid_), errno);
    }
    return {};
  }

  const int pid_;
  const Fd pidfd_;
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  ExitStatus status_;    // guarded by mu_
};

}  // namespace

std::string ExitStatus::text() const {
  if (signal == 0) return format("exit status %d", code);
  const char* d = ::sigdescr_np(signal);
  if (!d) return format("signal %d", signal);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return "signal: " + s;
}

std::string ExitError::message() const {
  return program_ + ": " + status_.text();
}

std::string TimeLimitError::message() const {
  double seconds = std::chrono::duration<double>(limit_).count();
  return format("%s: time limit of %ss ran out", program_, formatFloat(seconds));
}

Outcome<RunOutput> SystemProcessRunner::run(const Context& ctx, const Command& cmd) {
  RunOutput out;
  // 1. Prepare everything the child needs and start it.
  if (Error e = ctx.err()) return {out, wrap("%s: %w", cmd.program, e)};
  auto prepared = prepare(cmd);
  if (!prepared) return {out, prepared.error()};
  auto devnull = openDevNull();
  if (!devnull) return {out, devnull.error()};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {out, sysError("pipe", "", errno)};
  Fd output(pipe_fds[0]);
  Fd output_write(pipe_fds[1]);
  ::fcntl(output.get(), F_SETFL, O_NONBLOCK);
  auto pid = spawn(*prepared, Mode::group, devnull->get(), output_write.get());
  output_write.reset();
  if (!pid) return {out, pid.error()};
  auto pidfd = openPidFd(*pid);
  if (!pidfd) {
    ::kill(-*pid, SIGKILL);
    out.status = reap(*pid);
    return {out, pidfd.error()};
  }
  auto wake = wakeFd();
  if (!wake) {
    ::kill(-*pid, SIGKILL);
    out.status = reap(*pid);
    return {out, wake.error()};
  }

  // 2. Collect output until the child exits, its limit runs out or the context ends.
  OutputKeeper keeper(cmd.output_limit);
  std::optional<Clock::time_point> limit_at;
  if (cmd.limit > Clock::duration::zero()) limit_at = Clock::now() + cmd.limit;
  enum class End { exited, limit, context, failed } end = End::exited;
  Error ctx_error;
  {
    std::stop_callback on_cancel(ctx.stopToken(), [fd = wake->get()] { poke(fd); });
    for (;;) {
      pollfd fds[3] = {
          {pidfd->get(), POLLIN, 0}, {wake->get(), POLLIN, 0}, {output.get(), POLLIN, 0}};
      int count = output ? 3 : 2;
      int n = ::poll(fds, count, pollTimeout(limit_at, ctx.deadline()));
      if (n < 0 && errno != EINTR) {
        ctx_error = sysError("poll", "", errno);
        end = End::failed;
        break;
      }
      if (n > 0 && count == 3 && fds[2].revents != 0 && !drain(output.get(), keeper)) {
        output.reset();
      }
      if (n > 0 && fds[0].revents != 0) break;
      if ((ctx_error = ctx.err())) {
        end = End::context;
        break;
      }
      if (limit_at && Clock::now() >= *limit_at) {
        end = End::limit;
        break;
      }
    }
  }

  // 3. End the group if it has to go, reap the child and take what it wrote last.
  //    Descendants that keep the pipe open are not waited for.
  if (end != End::exited) ::kill(-*pid, SIGKILL);
  out.status = reap(*pid);
  if (output) drain(output.get(), keeper);
  keeper.finish(out);
  switch (end) {
    case End::limit:
      return {std::move(out), Error::make<TimeLimitError>(cmd.program, cmd.limit)};
    case End::context:
    case End::failed:
      return {std::move(out), wrap("%s: %w", cmd.program, ctx_error)};
    case End::exited:
      break;
  }
  if (!out.status.success())
    return {std::move(out), Error::make<ExitError>(cmd.program, out.status)};
  return {std::move(out), Error()};
}

Result<std::unique_ptr<Child>> SystemProcessRunner::start(const Command& cmd) {
  Prepared p = TRY(prepare(cmd));
  Fd devnull = TRY(openDevNull());
  int pid = TRY(spawn(p, Mode::group, devnull.get(), devnull.get()));
  auto pidfd = openPidFd(pid);
  if (!pidfd) {
    ::kill(-pid, SIGKILL);
    reap(pid);
    return fail(pidfd.error());
  }
  return std::unique_ptr<Child>(std::make_unique<SystemChild>(pid, std::move(*pidfd)));
}

Result<int> SystemProcessRunner::detach(const Command& cmd) {
  Prepared p = TRY(prepare(cmd));
  Fd devnull = TRY(openDevNull());
  return spawn(p, Mode::session, devnull.get(), devnull.get());
}

ProcessRunner& systemProcessRunner() {
  static SystemProcessRunner runner;
  return runner;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string stripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() &&
          ((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace vel::core
