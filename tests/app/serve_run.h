#pragma once
// `velloran --serve` as a child process for tests that kill it: started with its
// standard output on a pipe so that the launch address can be read, its launch token
// traded for the bridge secret, and bridge calls posted to it. Also the small helpers
// such tests need: a file's text, whether a process has ended, waiting for a condition,
// and KillTest, the fixture that kills the program while a Magpie command is held.

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <future>

#include "core/json.h"
#include "standins/site/server.h"
#include "testsupport/temp_dir.h"

namespace vel::app::testing {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the process has ended (a zombie nobody reaped counts as ended).
inline bool gone(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// One run of `velloran --serve`: started with its standard output on a pipe, so that
// the launch address can be read, and signed in to the stand-in site.
class Serve {
 public:
  explicit Serve(const std::vector<std::string>& env) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string program = vel::testing::builtProgram("velloran");
    std::vector<std::string> args = {program, "--serve"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The first line: "Velloran is serving at http://127.0.0.1:<port>/#launch=<token>".
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    size_t at = line.find("http://127.0.0.1:");
    size_t launch = line.find("#launch=");
    if (at == std::string::npos || launch == std::string::npos) return;
    port_ = std::stoi(line.substr(at + 17));
    std::string token = line.substr(launch + 8);
    auto traded = client().Post("/launch", "{\"launch\":\"" + token + "\"}", "application/json");
    if (!traded || traded->status != 200) return;
    auto v = json::parse(traded->body);
    if (v && v->contains("session")) secret_ = (*v)["session"].get<std::string>();
  }
  ~Serve() { stop(SIGTERM); }

  bool ready() const { return pid_ > 0 && !secret_.empty(); }
  int pid() const { return pid_; }

  // The envelope of a bridge call; nullopt when no answer came (the program died).
  std::optional<json::Value> post(const std::string& path, const std::string& body) {
    httplib::Headers h{{"X-Vellor-Session", secret_}, {"Sec-Fetch-Site", "same-origin"}};
    auto res = client().Post(path, h, body, "application/json");
    if (!res) return std::nullopt;
    auto v = json::parse(res->body);
    if (!v) return std::nullopt;
    return *v;
  }

  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(180, 0);
    return c;
  }
  pid_t pid_ = -1;
  int port_ = 0;
  std::string secret_;
};

// Ends, by their ids, the processes whose environment holds `entry` exactly (such as
// the HOME a test gave them): what a killed program left running.
inline void killByEnvironment(const std::string& entry) {
  for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
    const std::string name = dir.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = readFile(dir.path().string() + "/environ");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (env.compare(at, end - at, entry) == 0) {
        ::kill(std::stoi(name), SIGKILL);
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
}

// The program over the stand-in site and the stand-in Magpie, killed while one of
// Magpie's commands is held at its start: the fixture of the tests that look at the
// user's files after a kill.
class KillTest : public ::testing::Test {
 protected:
  standins::site::Server site;
  vel::testing::TempDir tmp;
  std::string data;  // the program's data folder
  std::string hold;  // the file the held command writes its id to

  void SetUp() override {
    standins::site::Options o;
    o.log = false;
    ASSERT_TRUE(site.Start(o));
    data = tmp.file("data");
    hold = tmp.file("held");
  }
  void TearDown() override {
    // The gateway that a killed program left running, and any held command.
    killByEnvironment("HOME=" + engineHome());
    site.Stop();
  }

  std::string engineHome() const { return data + "/engine-home"; }

  // `velloran --serve` signed in to the demo account, with Magpie's command `holding`
  // (when given) held at its start; `extra` adds to its environment.
  std::unique_ptr<Serve> start(const std::string& holding = "",
                               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {
        "HOME=" + tmp.file("home"),
        "PATH=/usr/bin:/bin",
        "LANG=C.UTF-8",
        "VELLOR_FIXTURE=1",
        "VELLOR_API_URL=" + site.baseUrl(),
        "VELLOR_DATA_DIR=" + data,
        "VELLOR_MAGPIE_BINARY=" + vel::testing::builtProgram("velloran-standin-magpie"),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + tmp.file("no-bus"),
    };
    env.insert(env.end(), extra.begin(), extra.end());
    if (!holding.empty()) {
      env.push_back("VELLOR_STANDIN_MAGPIE_HOLD=" + holding);
      env.push_back("VELLOR_STANDIN_MAGPIE_HOLD_FILE=" + hold);
    }
    auto serve = std::make_unique<Serve>(env);
    if (!serve->ready()) {
      ADD_FAILURE() << "velloran --serve did not start";
      return serve;
    }
    auto login = serve->post("/local/session", R"({"action":"login","email":"demo@velloran.test",)"
                                               R"("password":"velloran-demo","remember":false})");
    EXPECT_TRUE(login && !login->contains("error")) << (login ? login->dump() : "no answer");
    return serve;
  }

  // Runs `post` on a program started with the Magpie command `holding` held at its
  // start, kills the program there, then kills the held command (`release` false) or
  // lets it run on.
  void killDuring(const std::function<std::optional<json::Value>(Serve&)>& post,
                  const std::string& holding, bool release,
                  std::chrono::milliseconds limit = std::chrono::seconds(60),
                  const std::vector<std::string>& extra = {}) {
    using namespace std::chrono_literals;
    auto serve = start(holding, extra);
    ASSERT_TRUE(serve->ready());
    auto answer = std::async(std::launch::async, [&] { return post(*serve); });
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(hold); }, limit))
        << "nothing ran " << holding;
    std::this_thread::sleep_for(50ms);
    const int held = std::stoi(readFile(hold));
    serve->stop(SIGKILL);
    EXPECT_FALSE(answer.get().has_value()) << "the program answered before it was killed";
    if (release) {
      std::filesystem::remove(hold);
      EXPECT_TRUE(waitFor([&] { return gone(held); }, 30s));
    } else {
      ::kill(held, SIGKILL);
      EXPECT_TRUE(waitFor([&] { return gone(held); }, 10s));
      std::filesystem::remove(hold);
    }
  }
};

}  // namespace vel::app::testing
