// Whole-program benchmark of serve mode (not a pass/fail test). Runs the real program
// in fixture mode, each time in a fresh temporary HOME and data directory, and prints a
// Markdown report:
//   1. start-up: from spawning the program to the page holding its secret, the way a
//      browser gets there (launch URL from stdout, /bootstrap.js, then the launch token
//      of the URL's fragment traded for the secret with POST /launch);
//   2. GET /local/update from N keep-alive clients (one thread and one connection each):
//      requests per second and latency spread over a timed run after a warm-up;
//   3. the program's memory (VmHWM, VmRSS) idle after start-up and the first page, and
//      again after the load run;
//   4. with --floor, start-up against its floor: spawn to the first answered GET /,
//      found by connecting again and again, for the program and for a minimal C server
//      started the same way, in turns; the ratio is taken pair by pair.
//
//   bench_serve --program build/velloran [--floor build/bench_floor_server] [--starts 20]
//               [--clients 8] [--warmup 1] [--duration 10]
//
// The client is a few lines of blocking sockets rather than an HTTP library, so that
// on a small machine as little as possible of the CPU goes to the measuring side.
//
// Each run gets a port that was free a moment before (--port): the listening socket
// is opened with SO_REUSEPORT, so on the default port a run could share it with
// another instance of the same user and have its requests answered by that one.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "loopback_http.h"
#include "page.h"
#include "proc_stats.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Child;
using bench::Clock;
using bench::Connection;
using bench::die;
using bench::fixed;
using bench::loadAverage;
using bench::Memory;
using bench::memoryOf;
using bench::millisBetween;
using bench::openPage;
using bench::PageSession;
using bench::Response;
using bench::TempDir;
namespace fs = std::filesystem;

// Nearest-rank percentile of sorted values: the smallest value with at least q of the
// values at or below it.
double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return NAN;
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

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

// The program in serve mode on a port that was free a moment ago, at home in dir. Its
// site address leads nowhere: serve mode reads nothing from the site before sign-in.
std::unique_ptr<Child> startProgram(const std::string& binary, const TempDir& dir) {
  return std::make_unique<Child>(
      std::vector<std::string>{binary, "--serve", "--port", std::to_string(freePort())},
      bench::isolatedProgramEnvironment(dir.path(), "http://127.0.0.1:9"),
      dir.path() / "stderr.txt");
}

// ---- 1. start-up ------------------------------------------------------------------------

struct StartupFigures {
  std::vector<double> printed, bootstrap, traded, stopped;
  int bad_exits = 0;
};

StartupFigures measureStartups(const std::string& binary, int runs) {
  StartupFigures f;
  for (int i = 0; i < runs; ++i) {
    TempDir dir("vel-bench-serve");
    auto program = startProgram(binary, dir);
    PageSession s = openPage(*program, false);
    f.printed.push_back(millisBetween(program->started(), s.printed));
    f.bootstrap.push_back(millisBetween(program->started(), s.bootstrap_at));
    f.traded.push_back(millisBetween(program->started(), s.traded_at));
    int status = 0;
    if (auto ms = program->stop(status)) {
      f.stopped.push_back(*ms);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++f.bad_exits;
    } else {
      ++f.bad_exits;
    }
  }
  for (auto* v : {&f.printed, &f.bootstrap, &f.traded, &f.stopped}) std::sort(v->begin(), v->end());
  return f;
}

// ---- 4. start-up against its floor ---------------------------------------------------

// Milliseconds from spawning `args` (a server on `port`) to its first answer to GET /.
double firstAnswerMillis(std::vector<std::string> args, int port, const TempDir& dir) {
  const std::string request = bench::httpRequest("GET", "/", port);
  Child child(args, bench::isolatedProgramEnvironment(dir.path(), "http://127.0.0.1:9"),
              dir.path() / "stderr.txt");
  for (;;) {
    Connection c(port, 5);
    Response r;
    if (c.open() && c.exchange(request, r) && r.status > 0) {
      double ms = millisBetween(child.started(), Clock::now());
      int status = 0;
      static_cast<void>(child.stop(status));
      return ms;
    }
    if (millisBetween(child.started(), Clock::now()) > 30000) {
      die(args[0] + " never answered: " + child.errors());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

struct FloorFigures {
  std::vector<double> program, floor, ratio;  // sorted
};

FloorFigures measureAgainstFloor(const std::string& binary, const std::string& floorBinary,
                                 int runs) {
  FloorFigures f;
  for (int i = 0; i < runs; ++i) {
    TempDir dir("vel-bench-floor");
    int port = freePort();
    double a = firstAnswerMillis({binary, "--serve", "--port", std::to_string(port)}, port, dir);
    port = freePort();
    double b = firstAnswerMillis({floorBinary, "--port", std::to_string(port)}, port, dir);
    f.program.push_back(a);
    f.floor.push_back(b);
    f.ratio.push_back(a / b);
  }
  for (auto* v : {&f.program, &f.floor, &f.ratio}) std::sort(v->begin(), v->end());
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
  double server_user_seconds = 0, server_system_seconds = 0;
  double driver_cpu_seconds = 0;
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
      bench::httpRequest("GET", "/local/update", s.port, "X-Vellor-Session: " + s.session + "\r\n");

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
    Connection c(s.port);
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
  bench::CpuTicks serverCpu0, serverCpu1;
  if (!bench::cpuTicksOf(pid, serverCpu0)) die("the program ended before the load run");
  double ownCpu0 = ownCpuSeconds();
  auto from = Clock::now();
  measureFrom = from.time_since_epoch().count();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto until = Clock::now();
  measureUntil = until.time_since_epoch().count();
  if (!bench::cpuTicksOf(pid, serverCpu1)) die("the program ended during the load run");
  f.server_user_seconds = bench::ticksToSeconds(double(serverCpu1.user - serverCpu0.user));
  f.server_system_seconds = bench::ticksToSeconds(double(serverCpu1.system - serverCpu0.system));
  f.driver_cpu_seconds = ownCpuSeconds() - ownCpu0;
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
  std::string floor;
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
    } else if (a == "--floor") {
      o.floor = value();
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
          "\nusage: bench_serve --program PATH [--floor PATH] [--starts N] [--clients N] [--warmup "
          "S] "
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

  TempDir dir("vel-bench-serve");
  auto program = startProgram(o.program, dir);
  PageSession session = openPage(*program, true);
  // Let the start-up's own threads settle before reading the idle figures.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Memory idle = memoryOf(program->pid());
  std::string loadBeforeRun = loadAverage();
  LoadFigures load = measureLoad(program->pid(), session, o.clients, o.warmup, o.duration);
  std::string loadAfterRun = loadAverage();
  Memory loaded = memoryOf(program->pid());
  int status = 0;
  auto stopped = program->stop(status);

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
  spreadRow("first /bootstrap.js answered", startup.bootstrap);
  spreadRow("secret traded (POST /launch)", startup.traded);
  spreadRow("SIGTERM to exit (ms from the signal)", startup.stopped);
  if (startup.bad_exits) std::printf("\n%d runs did not exit cleanly.\n", startup.bad_exits);

  if (!o.floor.empty()) {
    FloorFigures ff = measureAgainstFloor(o.program, o.floor, o.starts);
    std::printf(
        "\n### Start-up against its floor, %d pairs (ms from spawn to the first answered "
        "GET /)\n\n",
        o.starts);
    std::printf("| what | min | median | p90 | max |\n|---|---:|---:|---:|---:|\n");
    spreadRow("the program", ff.program);
    spreadRow("minimal C server (floor)", ff.floor);
    spreadRow("ratio, pair by pair", ff.ratio);
  }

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
              fixed(load.server_user_seconds * perReq, 1).c_str(),
              fixed(load.server_system_seconds * perReq, 1).c_str(),
              fixed(load.driver_cpu_seconds * perReq, 1).c_str());

  std::printf("\n### Memory of the program (/proc/PID/status)\n\n");
  std::printf("| when | VmHWM MiB | VmRSS MiB | threads |\n|---|---:|---:|---:|\n");
  std::printf("| idle after start-up and the first page (/, /bootstrap.js) | %s | %s | %ld |\n",
              mib(idle.hwm_ki_b).c_str(), mib(idle.rss_ki_b).c_str(), idle.threads);
  std::printf("| after the load run | %s | %s | %ld |\n", mib(loaded.hwm_ki_b).c_str(),
              mib(loaded.rss_ki_b).c_str(), loaded.threads);

  if (!stopped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("\nThe program did not exit cleanly after the load run.\n");
    return 1;
  }
  std::printf("\nSIGTERM to exit after the load run: %s ms.\n", fixed(*stopped, 1).c_str());
  return startup.bad_exits ? 1 : 0;
}
