/*
 * Lets tests drive an App while its process calls are captured and its files stay in temporary
 * folders. EngineTest::isolated hands the fixture's runner_ to the App, so what the App runs,
 * starts or detaches through that runner lands in calls_ under mu_; runsOf and commandLines later
 * filter copies of that list. ranWith and notStarted build outcomes for the runner's answer hook,
 * and httpResponse builds text for LoopbackServer, which serves connections one at a time on its
 * own thread. Both classes clean up in their destructors: the runner ends detached processes, the
 * server joins its thread.
 */
#include "magpie/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace vel::magpie::test {

using namespace std::chrono_literals;

std::string standin() {
  return testing::builtProgram("velloran-standin-magpie");
}

// Polls the process's stat file under /proc. A file that cannot be read means the process is gone;
// a zombie still has one until its parent reaps it, so states Z and X count as gone too.
bool eventuallyGone(int pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(core::format("/proc/%d/stat", pid));
    std::string stat;
    if (!std::getline(in, stat)) return true;
    // The program name sits in parentheses and may itself hold spaces or a ')', so the state is
    // looked up from the last ')'. In "42 (a) b) Z 1" that is the one after b, and the letter two
    // places on is Z.
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) {
      char state = stat[close + 2];
      if (state == 'Z' || state == 'X') return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

RecordingRunner::~RecordingRunner() {
  // A detached program leads no group of its own (its session's leader has exited),
  // so it is signalled by its process id.
  for (int pid : detached_) {
    ::kill(pid, SIGTERM);
    // SIGKILL follows only when the process outlives the whole wait after SIGTERM.
    if (!eventuallyGone(pid)) ::kill(pid, SIGKILL);
  }
}

Outcome<core::RunOutput> RecordingRunner::run(const Context& ctx, const core::Command& cmd) {
  {
    // The lock covers only the recording. The answer hook and the real run happen outside it, so a
    // slow program does not block other calls and the hook may itself call calls().
    std::lock_guard lock(mu_);
    calls_.push_back({"run", cmd});
  }
  if (answer) {
    if (auto canned = answer(cmd)) return *canned;
  }
  return core::systemProcessRunner().run(ctx, cmd);
}

Result<std::unique_ptr<core::Child>> RecordingRunner::start(const core::Command& cmd) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back({"start", cmd});
  }
  return core::systemProcessRunner().start(cmd);
}

// Here the lock is held throughout, as detached_ is written after the real detach. A faked detach
// returns 1 without adding it to detached_; otherwise the destructor would signal process 1.
Result<int> RecordingRunner::detach(const core::Command& cmd) {
  std::lock_guard lock(mu_);
  calls_.push_back({"detach", cmd});
  if (fake_detach) return 1;
  auto pid = core::systemProcessRunner().detach(cmd);
  if (pid) detached_.push_back(*pid);
  return pid;
}

std::vector<RecordingRunner::Call> RecordingRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Takes no lock itself: calls() locks mu_, which is not recursive, and returns a copy to walk.
std::vector<RecordingRunner::Call> RecordingRunner::callsOf(const std::string& name) const {
  std::vector<Call> out;
  for (auto& c : calls()) {
    if (core::baseName(c.cmd.program) == name) out.push_back(c);
  }
  return out;
}

// A non-zero code yields both the output and an ExitError, so the caller can still read what the
// program printed.
Outcome<core::RunOutput> ranWith(const std::string& output, int code) {
  core::RunOutput out;
  out.output = output;
  out.status.code = code;
  Error e;
  if (code != 0) e = Error::make<core::ExitError>("program", out.status);
  return {out, e};
}

Outcome<core::RunOutput> notStarted(const std::string& program) {
  return {core::RunOutput{},
          wrap("start %s: %w", program, core::sysError("exec", program, ENOENT))};
}

// The port in addr stays 0, so the system picks a free one and getsockname reads it back. The
// thread starts last, once the listening socket and port_ are set.
LoopbackServer::LoopbackServer(std::string response) : response_(std::move(response)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Set before the shutdown that wakes accept4, so that serve() sees the flag and returns instead
  // of looping. The descriptor is closed only after the join, when the thread no longer uses it.
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

void LoopbackServer::serve() {
  while (!stopping_) {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (stopping_) return;
      continue;
    }
    std::string request;
    char buf[4096];
    // Reads to the blank line that ends the headers; a request body is not waited for.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    if (response_.empty()) {
      // Silent: hold the connection until the client gives up.
      while (!stopping_ && ::read(conn, buf, sizeof buf) > 0) {
      }
    }
    size_t done = 0;
    while (done < response_.size()) {
      // A send may take only part of the data, hence the loop over done. MSG_NOSIGNAL turns a
      // client that hung up into an error instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(conn, response_.data() + done, response_.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(conn);
  }
}

// Each line in extraHeaders must bring its own "\r\n", since "Connection: close" follows directly.
std::string httpResponse(int status, const std::string& body, const std::string& extraHeaders) {
  return core::format("HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n",
                      status, body.size()) +
         extraHeaders + "Connection: close\r\n\r\n" + body;
}

std::vector<std::string> isolatedEnvironment(const std::string& home,
                                             const std::map<std::string, std::string>& knobs) {
  std::vector<std::string> env = {"HOME=" + home, "USERPROFILE=" + home,
                                  "XDG_CONFIG_HOME=" + home + "/.config"};
  for (const auto& [k, v] : knobs) env.push_back(k + "=" + v);
  return env;
}

std::vector<std::string> plainEnvironment() {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
}

engine::Provider sampleProvider() {
  engine::Provider p;
  p.id = "vellor-u7-g3-k9";
  p.name = "Relay (group 3)";
  p.api_key = "sk-test-7f3a9c";
  p.endpoints.chat = "https://api.relay.example/v1/chat/completions";
  p.endpoints.messages = "https://api.relay.example";
  p.models = {"gpt-5", "claude-sonnet-4"};
  return p;
}

std::string writeScript(const testing::TempDir& dir, const std::string& name,
                        const std::string& body) {
  std::string path = dir.write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A file holding the JSON value null gives the same result as a missing one, and so does a file
// the 16 MiB read limit rejects.
json::Value readJSON(const std::string& path) {
  auto text = core::readFileLimited(path, 16 << 20);
  if (!text) return nullptr;
  auto v = json::parse(*text);
  return v ? *v : json::Value(nullptr);
}

std::unique_ptr<App> EngineTest::isolated(const std::string& binary, const Knobs& knobs,
                                          Hooks hooks) {
  Options options;
  options.binary = binary;
  options.environment = isolatedEnvironment(home_.path(), knobs);
  // The runner is replaced even when the caller's hooks bring one, or runsOf and commandLines
  // would see nothing. The environment and temporary folder are filled in only where the caller
  // left them empty.
  hooks.runner = runner_;
  if (!hooks.environ) hooks.environ = plainEnvironment;
  if (hooks.temp_dir.empty()) hooks.temp_dir = tmp_.path();
  return std::make_unique<App>(std::move(options), std::move(hooks));
}

std::vector<RecordingRunner::Call> EngineTest::runsOf(const std::string& word) const {
  std::vector<RecordingRunner::Call> out;
  for (const auto& c : runner_->calls()) {
    if (c.kind == "run" && !c.cmd.args.empty() && c.cmd.args[0] == word) out.push_back(c);
  }
  return out;
}

std::vector<std::string> EngineTest::commandLines() const {
  std::vector<std::string> out;
  for (const auto& c : runner_->calls()) {
    if (c.kind == "run") out.push_back(core::join(c.cmd.args, " "));
  }
  return out;
}

void EngineTest::install(const std::string& folder) const {
  // makeDirs gives back an error that is false on success, hence EXPECT_FALSE.
  EXPECT_FALSE(core::makeDirs(home_.file(folder), 0700));
}

}  // namespace vel::magpie::test
