// Whole-program benchmark of serve mode (not a pass/fail test). Runs the real program
// in fixture mode, each time in a fresh temporary HOME and data directory, and prints a
// Markdown report:
//   1. start-up: from spawning the program to the first answered /bootstrap.js, the way
//      a browser gets there (launch URL from stdout, token traded for the cookie, then
//      /bootstrap.js with the cookie);
//   2. GET /local/update from N keep-alive clients (one thread and one connection each):
//      requests per second and latency spread over a timed run after a warm-up;
//   3. the program's memory (VmHWM, VmRSS) idle after start-up and the first page, and
//      again after the load run.
//
//   bench_serve --program build/velloran [--starts 20] [--clients 8] [--warmup 1]
//               [--duration 10]
//
// The client is a few lines of blocking sockets rather than an HTTP library, so that
// on a small machine as little as possible of the CPU goes to the measuring side.
//
// Each run gets a port that was free a moment before (--port): the listening socket
// is opened with SO_REUSEPORT, so on the default port a run could share it with
// another instance of the same user and have its requests answered by that one.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double millisBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_serve: %s\n", message.c_str());
  std::exit(1);
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Nearest-rank percentile of sorted values: the smallest value with at least q of the
// values at or below it.
double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return NAN;
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- a temporary home for one run --------------------------------------------------

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "vel-bench-serve-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) die("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
    fs::create_directory(path_ / "home");
    fs::create_directory(path_ / "data");
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  fs::path home() const { return path_ / "home"; }
  fs::path data() const { return path_ / "data"; }
  fs::path stderrFile() const { return path_ / "stderr.txt"; }

 private:
  fs::path path_;
};

// ---- the program under test ----------------------------------------------------------

class Program {
 public:
  Program(const std::string& binary, int port, const TempRoot& root) : root_(root) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2: " + std::string(std::strerror(errno)));
    stdout_ = fds[0];

    // An explicit environment: nothing of the caller's home, session bus or keyring
    // reaches the program.
    std::string home = root.home().string();
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + home,
        "XDG_CONFIG_HOME=" + home + "/.config",
        "XDG_CACHE_HOME=" + home + "/.cache",
        "XDG_DATA_HOME=" + home + "/.local/share",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus",
        "VELLOR_FIXTURE=1",
        "VELLOR_API_URL=http://127.0.0.1:9",
        "VELLOR_DATA_DIR=" + root.data().string(),
        "LANG=C.UTF-8",
    };
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = binary, arg1 = "--serve", arg2 = "--port", arg3 = std::to_string(port);
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, root.stderrFile().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    started_ = Clock::now();
    int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) die("cannot start " + binary + ": " + std::strerror(rc));
  }

  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // The first line the program prints, or empty when none comes within the limit.
  std::string firstLine(std::chrono::milliseconds limit) {
    std::string line;
    auto deadline = Clock::now() + limit;
    while (true) {
      if (size_t nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return "";
      pollfd p{stdout_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "";
      char buf[512];
      ssize_t got = ::read(stdout_, buf, sizeof buf);
      if (got <= 0) return "";
      line.append(buf, static_cast<size_t>(got));
    }
  }

  // SIGTERM, then waits for the exit; the milliseconds it took, or nothing when the
  // program had to be killed.
  std::optional<double> stop(int& status) {
    auto t0 = Clock::now();
    ::kill(pid_, SIGTERM);
    while (millisBetween(t0, Clock::now()) < 30000) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return millisBetween(t0, Clock::now());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;  // the destructor kills it
  }

  std::string errors() const {
    std::ifstream in(root_.stderrFile());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  const TempRoot& root_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  Clock::time_point started_;
};

// A loopback port nothing listened on a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("cannot find a free port: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Memory {
  long hwmKiB = 0;
  long rssKiB = 0;
  long threads = 0;
};

Memory memoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string key;
  long value = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    fields >> key >> value;
    if (key == "VmHWM:") m.hwmKiB = value;
    if (key == "VmRSS:") m.rssKiB = value;
    if (key == "Threads:") m.threads = value;
  }
  return m;
}

struct CpuTime {
  double user = 0, system = 0;  // seconds
};

CpuTime cpuTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields we want follow its closing parenthesis.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(all.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

// ---- a minimal HTTP/1.1 client -------------------------------------------------------

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Connection {
 public:
  explicit Connection(int port) : port_(port) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open() {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close();
      return false;
    }
    buffer_.clear();
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool isOpen() const { return fd_ >= 0; }

  // Sends a prepared request and reads one answer; false on any transport failure or
  // an answer this client does not understand.
  bool exchange(const std::string& request, Response& out) {
    if (!sendAll(request)) return false;
    out.status = 0;
    out.headers.clear();
    out.body.clear();

    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    if (!parseHead(std::string_view(buffer_).substr(0, end), out)) return false;
    buffer_.erase(0, end + 4);

    if (!out.header("transfer-encoding").empty()) return false;  // not needed here
    std::string length = out.header("content-length");
    if (length.empty()) {
      // No length: the body runs to the end of the connection.
      while (fill()) {
      }
      out.body = std::move(buffer_);
      buffer_.clear();
      close();
      return true;
    }
    size_t want = std::strtoul(length.c_str(), nullptr, 10);
    while (buffer_.size() < want) {
      if (!fill()) return false;
    }
    out.body.assign(buffer_, 0, want);
    buffer_.erase(0, want);
    if (out.header("connection") == "close") close();
    return true;
  }

 private:
  bool sendAll(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  bool fill() {
    char chunk[16384];
    while (true) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  static bool parseHead(std::string_view head, Response& out) {
    size_t eol = head.find("\r\n");
    std::string_view status = head.substr(0, eol);
    if (!status.starts_with("HTTP/1.1 ") || status.size() < 12) return false;
    out.status = std::atoi(std::string(status.substr(9, 3)).c_str());
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      out.headers[name] = std::string(value);
    }
    return true;
  }

  int port_;
  int fd_ = -1;
  std::string buffer_;  // bytes read past the previous answer
};

std::string getRequest(const std::string& target, int port, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "\r\n";
}

// ---- the page's way in -----------------------------------------------------------------

struct Launch {
  int port = 0;
  std::string token;
};

std::optional<Launch> parseLaunchLine(const std::string& line) {
  const std::string prefix = "Velloran is serving at http://127.0.0.1:";
  if (!line.starts_with(prefix)) return std::nullopt;
  Launch l;
  l.port = std::atoi(line.c_str() + prefix.size());
  size_t at = line.find("?launch=");
  if (l.port <= 0 || at == std::string::npos) return std::nullopt;
  l.token = line.substr(at + 8);
  return l;
}

struct PageSession {
  Launch launch;
  std::string cookie;   // "vellor_launch=..."
  std::string session;  // the per-run secret from /bootstrap.js
  Clock::time_point printed, cookieAt, bootstrapAt;
};

// Start-up as a browser sees it: the launch line, the token for the cookie, then
// /bootstrap.js. With `page`, the index page is fetched too (between the cookie and
// /bootstrap.js, where a browser fetches it).
PageSession openPage(Program& program, bool page) {
  PageSession s;
  std::string line = program.firstLine(std::chrono::seconds(30));
  s.printed = Clock::now();
  auto launch = parseLaunchLine(line);
  if (!launch)
    die("no launch URL in the first line (\"" + line + "\"); stderr:\n" + program.errors());
  s.launch = *launch;

  Connection c(s.launch.port);
  if (!c.open()) die("cannot connect to port " + std::to_string(s.launch.port));
  Response r;
  if (!c.exchange(getRequest("/?launch=" + s.launch.token, s.launch.port), r) || r.status != 303) {
    die("the launch URL did not answer 303 (status " + std::to_string(r.status) + ")");
  }
  std::string setCookie = r.header("set-cookie");
  s.cookie = setCookie.substr(0, setCookie.find(';'));
  if (!s.cookie.starts_with("vellor_launch=")) die("no launch cookie: " + setCookie);
  s.cookieAt = Clock::now();
  if (!c.isOpen() && !c.open()) die("cannot reconnect");

  if (page) {
    if (!c.exchange(getRequest("/", s.launch.port, "Cookie: " + s.cookie + "\r\n"), r) ||
        r.status != 200) {
      die("the index page did not answer 200 (status " + std::to_string(r.status) + ")");
    }
    if (!c.isOpen() && !c.open()) die("cannot reconnect");
  }

  if (!c.exchange(getRequest("/bootstrap.js", s.launch.port, "Cookie: " + s.cookie + "\r\n"), r) ||
      r.status != 200) {
    die("/bootstrap.js did not answer 200 (status " + std::to_string(r.status) + ")");
  }
  s.bootstrapAt = Clock::now();
  const std::string key = "\"session\":\"";
  size_t at = r.body.find(key);
  if (at == std::string::npos) die("no session in /bootstrap.js: " + r.body);
  s.session = r.body.substr(at + key.size(), 64);
  return s;
}

// ---- 1. start-up ------------------------------------------------------------------------

struct StartupFigures {
  std::vector<double> printed, cookie, bootstrap, stopped;
  int badExits = 0;
};

StartupFigures measureStartups(const std::string& binary, int runs) {
  StartupFigures f;
  for (int i = 0; i < runs; ++i) {
    TempRoot root;
    Program program(binary, freePort(), root);
    PageSession s = openPage(program, false);
    f.printed.push_back(millisBetween(program.started(), s.printed));
    f.cookie.push_back(millisBetween(program.started(), s.cookieAt));
    f.bootstrap.push_back(millisBetween(program.started(), s.bootstrapAt));
    int status = 0;
    if (auto ms = program.stop(status)) {
      f.stopped.push_back(*ms);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++f.badExits;
    } else {
      ++f.badExits;
    }
  }
  for (auto* v : {&f.printed, &f.cookie, &f.bootstrap, &f.stopped}) std::sort(v->begin(), v->end());
  return f;
}

// ---- 2. load -----------------------------------------------------------------------------

struct LoadFigures {
  int clients = 0;
  double warmup = 0, seconds = 0;
  size_t requests = 0;
  size_t errors = 0;
  size_t reconnects = 0;
  std::vector<double> micros;  // sorted
  CpuTime serverCpu;
  double driverCpuSeconds = 0;
};

double ownCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

LoadFigures measureLoad(pid_t pid, const PageSession& s, int clients, double warmup,
                        double seconds) {
  const std::string request =
      getRequest("/local/update", s.launch.port, "X-Vellor-Session: " + s.session + "\r\n");

  struct PerClient {
    std::vector<double> micros;
    size_t errors = 0;
    size_t reconnects = 0;
  };
  std::vector<PerClient> per(static_cast<size_t>(clients));
  std::atomic<Clock::rep> measureFrom{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<Clock::rep> measureUntil{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> stop{false};

  auto client = [&](PerClient& mine) {
    mine.micros.reserve(1 << 20);
    Connection c(s.launch.port);
    Response r;
    while (!stop.load(std::memory_order_relaxed)) {
      if (!c.isOpen()) {
        if (!c.open()) {
          ++mine.errors;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
      }
      auto t0 = Clock::now();
      bool ok = c.exchange(request, r);
      auto t1 = Clock::now();
      bool wasClosed = !c.isOpen();
      // Only answers wholly inside the measured window count.
      bool counted = t0.time_since_epoch().count() >= measureFrom.load(std::memory_order_relaxed) &&
                     t1.time_since_epoch().count() <= measureUntil.load(std::memory_order_relaxed);
      if (!ok || r.status != 200 || !r.body.starts_with("{\"data\":")) {
        if (counted) ++mine.errors;
        c.close();
        continue;
      }
      if (wasClosed && counted) ++mine.reconnects;
      if (counted)
        mine.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  };

  std::vector<std::thread> threads;
  for (auto& p : per) threads.emplace_back(client, std::ref(p));

  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  LoadFigures f;
  f.clients = clients;
  f.warmup = warmup;
  CpuTime serverCpu0 = cpuTimeOf(pid);
  double ownCpu0 = ownCpuSeconds();
  auto from = Clock::now();
  measureFrom = from.time_since_epoch().count();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto until = Clock::now();
  measureUntil = until.time_since_epoch().count();
  CpuTime serverCpu1 = cpuTimeOf(pid);
  f.serverCpu = {serverCpu1.user - serverCpu0.user, serverCpu1.system - serverCpu0.system};
  f.driverCpuSeconds = ownCpuSeconds() - ownCpu0;
  stop = true;
  for (auto& t : threads) t.join();

  f.seconds = millisBetween(from, until) / 1000;
  for (auto& p : per) {
    f.requests += p.micros.size();
    f.errors += p.errors;
    f.reconnects += p.reconnects;
    f.micros.insert(f.micros.end(), p.micros.begin(), p.micros.end());
  }
  std::sort(f.micros.begin(), f.micros.end());
  return f;
}

// ---- the report ------------------------------------------------------------------------

struct Options {
  std::string program;
  int starts = 20;
  int clients = 8;
  double warmup = 1;
  double duration = 10;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--program") {
      o.program = value();
    } else if (a == "--starts") {
      o.starts = std::atoi(value().c_str());
    } else if (a == "--clients") {
      o.clients = std::atoi(value().c_str());
    } else if (a == "--warmup") {
      o.warmup = std::atof(value().c_str());
    } else if (a == "--duration") {
      o.duration = std::atof(value().c_str());
    } else {
      die("unknown argument " + a +
          "\nusage: bench_serve --program PATH [--starts N] [--clients N] [--warmup S] "
          "[--duration S]");
    }
  }
  if (o.program.empty()) die("--program is required");
  if (o.starts < 1 || o.clients < 1 || o.duration <= 0 || o.warmup < 0) die("bad numbers");
  return o;
}

std::string mib(long kib) {
  return fixed(static_cast<double>(kib) / 1024, 1);
}

void spreadRow(const char* name, const std::vector<double>& v) {
  std::printf("| %s | %s | %s | %s | %s |\n", name, fixed(percentile(v, 0), 1).c_str(),
              fixed(percentile(v, 0.5), 1).c_str(), fixed(percentile(v, 0.9), 1).c_str(),
              fixed(v.empty() ? NAN : v.back(), 1).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::string loadBefore = loadAverage();
  StartupFigures startup = measureStartups(o.program, o.starts);
  std::string loadAfterStartups = loadAverage();

  TempRoot root;
  Program program(o.program, freePort(), root);
  PageSession session = openPage(program, true);
  // Let the start-up's own threads settle before reading the idle figures.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Memory idle = memoryOf(program.pid());
  std::string loadBeforeRun = loadAverage();
  LoadFigures load = measureLoad(program.pid(), session, o.clients, o.warmup, o.duration);
  std::string loadAfterRun = loadAverage();
  Memory loaded = memoryOf(program.pid());
  int status = 0;
  auto stopped = program.stop(status);

  std::printf("## Serve mode\n\n");
  std::printf(
      "Program `%s`, fixture mode, fresh temporary HOME and data directory per run; "
      "%ld CPUs.\n",
      o.program.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "Load average (1, 5, 15 min): %s at the start, %s after the start-ups, "
      "%s before the load run, %s after it.\n\n",
      loadBefore.c_str(), loadAfterStartups.c_str(), loadBeforeRun.c_str(), loadAfterRun.c_str());

  std::printf("### Start-up, %d runs (ms from spawn; nearest-rank percentiles)\n\n", o.starts);
  std::printf("| step | min | median | p90 | max |\n|---|---:|---:|---:|---:|\n");
  spreadRow("launch URL printed", startup.printed);
  spreadRow("cookie set (303)", startup.cookie);
  spreadRow("first /bootstrap.js answered", startup.bootstrap);
  spreadRow("SIGTERM to exit (ms from the signal)", startup.stopped);
  if (startup.badExits) std::printf("\n%d runs did not exit cleanly.\n", startup.badExits);

  std::printf(
      "\n### GET /local/update, %d keep-alive clients (one thread and connection each)"
      "\n\n",
      load.clients);
  std::printf(
      "| warm-up s | measured s | requests | errors | server closes | req/s | p50 us | p90 us "
      "| p99 us | max us |\n|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::printf("| %s | %s | %zu | %zu | %zu | %s | %s | %s | %s | %s |\n",
              fixed(load.warmup, 1).c_str(), fixed(load.seconds, 2).c_str(), load.requests,
              load.errors, load.reconnects,
              fixed(static_cast<double>(load.requests) / load.seconds, 0).c_str(),
              fixed(percentile(load.micros, 0.5), 0).c_str(),
              fixed(percentile(load.micros, 0.9), 0).c_str(),
              fixed(percentile(load.micros, 0.99), 0).c_str(),
              fixed(load.micros.empty() ? NAN : load.micros.back(), 0).c_str());
  std::printf(
      "\nLatency: from sending a request to the whole answer read, answers wholly "
      "inside the measured window. Server closes: answers that ended their "
      "connection (the client reconnects).\n");
  // CPU per answered request over the measured window; the program's includes whatever
  // its other threads did meanwhile.
  double perReq = load.requests ? 1e6 / static_cast<double>(load.requests) : NAN;
  std::printf("\nCPU per request, us: program %s user + %s system; driver %s.\n",
              fixed(load.serverCpu.user * perReq, 1).c_str(),
              fixed(load.serverCpu.system * perReq, 1).c_str(),
              fixed(load.driverCpuSeconds * perReq, 1).c_str());

  std::printf("\n### Memory of the program (/proc/PID/status)\n\n");
  std::printf("| when | VmHWM MiB | VmRSS MiB | threads |\n|---|---:|---:|---:|\n");
  std::printf("| idle after start-up and the first page (/, /bootstrap.js) | %s | %s | %ld |\n",
              mib(idle.hwmKiB).c_str(), mib(idle.rssKiB).c_str(), idle.threads);
  std::printf("| after the load run | %s | %s | %ld |\n", mib(loaded.hwmKiB).c_str(),
              mib(loaded.rssKiB).c_str(), loaded.threads);

  if (!stopped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("\nThe program did not exit cleanly after the load run.\n");
    return 1;
  }
  std::printf("\nSIGTERM to exit after the load run: %s ms.\n", fixed(*stopped, 1).c_str());
  return startup.badExits ? 1 : 0;
}
