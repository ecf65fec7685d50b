// Crash and soak runs of the whole program (not pass/fail tests; bench/crash/run.sh).
//
//   bench_crash kill --program build/velloran --magpie build/velloran-standin-magpie
//                    [--kills 1000] [--seed N]
//     Starts the program in serve mode against the stand-in site (in this process)
//     and the stand-in Magpie, signs the page in, sends one operation that writes
//     (sign-in, sign-out, connect, model choice, payment, update later) and kills the
//     program with SIGKILL at a random moment of it; again and again over the same
//     data directory. After each kill every stored record must read as one JSON value;
//     after each start no temporary file older than the start may remain; at the end
//     the site must hold at most one key per group and at most one order per payment
//     request id, and a last start must work.
//
//   bench_crash soak --program ... --magpie ... [--minutes 60] [--seed N]
//     One program for the whole run: a page polling as the shell does (the snapshot,
//     the update state, the installs) beside random operations (connect, models,
//     wallet, usage, sign-out and sign-in), while the site injects random faults.
//     Counts answers by status and error code; a call that does not answer within
//     its deadline (120 s, plus 15 s of slack) is a hang. Samples memory, open
//     descriptors and threads every minute.
//
// Exits 2 when a check fails.

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "core/json.h"
#include "loopback_http.h"
#include "page.h"
#include "proc_stats.h"
#include "standins/site/server.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
namespace fs = std::filesystem;
namespace json = vel::core::json;
namespace site = vel::standins::site;

const char kEmail[] = "demo@velloran.test";
const char kPassword[] = "velloran-demo";

struct Args {
  std::string mode, program, magpie;
  int kills = 1000;
  double minutes = 60;
  unsigned seed = 1;
};

Args parse(int argc, char** argv) {
  Args a;
  if (argc < 2) bench::die("usage: bench_crash kill|soak --program P --magpie M [...]");
  a.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--program")
      a.program = v;
    else if (k == "--magpie")
      a.magpie = v;
    else if (k == "--kills")
      a.kills = std::stoi(v);
    else if (k == "--minutes")
      a.minutes = std::stod(v);
    else if (k == "--seed")
      a.seed = static_cast<unsigned>(std::stoul(v));
    else
      bench::die("unknown option " + k);
  }
  if (a.program.empty() || a.magpie.empty()) bench::die("--program and --magpie are needed");
  return a;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) bench::die("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<std::string> environment(const fs::path& dir, const std::string& siteUrl,
                                     const std::string& magpie) {
  auto env = bench::isolatedProgramEnvironment(dir, siteUrl);
  env.push_back("VELLOR_MAGPIE_BINARY=" + magpie);
  env.push_back("VELLOR_PREVIEW_UPDATE=ready");
  // A sanitizer build of the program takes its options from the driver's.
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// One call of the page; status 0 when no answer came within the limit.
bench::Response call(int port, const std::string& session, const std::string& method,
                     const std::string& target, const std::string& body = "",
                     int limitSeconds = 135) {
  bench::Connection c(port, limitSeconds);
  bench::Response r;
  if (!c.open()) return r;
  std::string headers = "X-Vellor-Session: " + session + "\r\nSec-Fetch-Site: same-origin\r\n";
  if (!c.exchange(bench::httpRequest(method, target, port, headers, body), r)) r.status = 0;
  return r;
}

std::string codeOf(const bench::Response& r) {
  auto v = json::parse(r.body);
  if (!v || !v->is_object() || !v->contains("error")) return "";
  const auto& e = (*v)["error"];
  return e.is_object() && e.contains("code") && e["code"].is_string() ? e["code"].get<std::string>()
                                                                      : "?";
}

// Every file of the data directory, recursively, with its modification time.
struct Entry {
  fs::path path;
  fs::file_time_type mtime;
};
std::vector<Entry> filesOf(const fs::path& dir) {
  std::vector<Entry> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) out.push_back({it->path(), it->last_write_time(ec)});
  }
  return out;
}

bool isTemp(const fs::path& p) {
  std::string name = p.filename().string();
  return name.starts_with(".journal-") || name.ends_with(".tmp") || name.starts_with(".tmp");
}

// ---- the site, seen from outside --------------------------------------------------

std::string siteToken(int port) {
  bench::Connection c(port, 10);
  bench::Response r;
  std::string body =
      std::string(R"({"email":")") + kEmail + R"(","password":")" + kPassword + "\"}";
  if (!c.open() || !c.exchange(bench::httpRequest("POST", "/api/v1/auth/login", port, "", body), r))
    bench::die("site sign-in failed");
  auto v = json::parse(r.body);
  if (!v) bench::die("site sign-in answer: " + r.body);
  return (*v)["data"]["access_token"].get<std::string>();
}

json::Value siteGet(int port, const std::string& token, const std::string& path) {
  bench::Connection c(port, 10);
  bench::Response r;
  if (!c.open() ||
      !c.exchange(bench::httpRequest("GET", path, port, "Authorization: Bearer " + token + "\r\n"),
                  r))
    bench::die("site GET " + path + " failed");
  auto v = json::parse(r.body);
  if (!v) bench::die("site answer of " + path + ": " + r.body);
  return (*v)["data"];
}

// ---- kill -----------------------------------------------------------------------

int killRun(const Args& a) {
  site::Server s;
  auto port = s.Start({.control = true, .log = false});
  if (!port) bench::die("stand-in site: " + port.error().message());
  // Orders stay pending: a payment request is then the only thing that makes one.
  s.Control("POST", "/__control/settings", R"({"paid_after_seconds":0})");
  bench::TempDir dir("bench-crash-kill");
  fs::path data = dir.path() / "data";
  auto env = environment(dir.path(), s.baseUrl(), a.magpie);
  std::mt19937 rng(a.seed);

  enum Op { signin, signout, connect, models, payment, later, kOps };
  const char* names[] = {"sign-in",      "sign-out", "connect",
                         "model choice", "payment",  "update later"};
  // The moment of the kill is drawn from the operation's own length (microseconds):
  // after an answer came in time, the length it took; after a kill that came first,
  // half as long again, so that every moment of the operation gets its share.
  double reach[] = {1000, 1000, 1000, 1000, 1000, 1000};
  std::map<std::string, int> perOp;
  std::set<std::string> requestIds;
  int broken = 0, orphans = 0, failedStarts = 0, answeredBeforeKill = 0, tempsLeft = 0;
  std::mutex outcomesMu;
  std::map<std::string, int> outcomes;  // guarded by outcomesMu: answers that came in time
  std::string token0 = siteToken(*port);
  auto ordersOf = [&](const std::string& token) {
    json::Value mine = siteGet(*port, token, "/api/v1/payment/orders/my?page=1&page_size=100");
    if (mine.is_array()) return static_cast<int64_t>(mine.size());
    if (mine.is_object() && mine.contains("items"))
      return static_cast<int64_t>(mine["items"].size());
    return int64_t{0};
  };
  const int64_t ordersBefore = ordersOf(token0);
  auto startedAll = Clock::now();

  for (int i = 0; i <= a.kills; ++i) {
    auto before = fs::file_time_type::clock::now();
    int programPort = freePort();
    bench::Child program({a.program, "--serve", "--port", std::to_string(programPort)}, env,
                         dir.path() / "program.err");
    bench::PageSession page = bench::openPage(program, false, 20);
    // The start is done once the page has its session: nothing older may remain.
    bench::Response state = call(page.port, page.session, "GET", "/local/state");
    if (state.status != 200) {
      ++failedStarts;
      std::fprintf(stderr, "start %d: GET /local/state answered %d: %s\n", i, state.status,
                   state.body.c_str());
    }
    for (const auto& f : filesOf(data)) {
      if (isTemp(f.path) && f.mtime < before) {
        ++orphans;
        std::fprintf(stderr, "start %d: temporary file survived: %s\n", i, f.path.c_str());
      }
    }
    if (i == a.kills) {  // the last start only checks
      int status = 0;
      program.stop(status);
      break;
    }

    Op op = static_cast<Op>(rng() % kOps);
    std::string group = std::to_string(1 + rng() % 4);
    std::string body, target;
    if (op != signin) {
      bench::Response in = call(page.port, page.session, "POST", "/local/session",
                                std::string(R"({"action":"login","email":")") + kEmail +
                                    R"(","password":")" + kPassword + R"(","remember":false})");
      if (in.status != 200)
        std::fprintf(stderr, "sign-in before %s: %d %s\n", names[op], in.status, in.body.c_str());
    }
    switch (op) {
      case signin:
        target = "/local/session";
        body = std::string(R"({"action":"login","email":")") + kEmail + R"(","password":")" +
               kPassword + R"(","remember":false})";
        break;
      case signout:
        target = "/local/session";
        body = R"({"action":"logout"})";
        break;
      case connect:
        target = "/local/connect";
        body = R"({"group_id":)" + group + "}";
        break;
      case models:
        target = "/local/models";
        body = R"({"group_id":)" + group + R"(,"off":["m-)" + std::to_string(rng() % 5) + R"("]})";
        break;
      case payment: {
        // Each request id is sent about three times over the run, as a page retries.
        std::string id = "crash-request-id-" + std::to_string(rng() % std::max(1, a.kills / 18));
        requestIds.insert(id);
        target = "/local/payment";
        body = R"({"request_id":")" + id + R"(","amount":"10","method":"alipay"})";
        break;
      }
      default:
        target = "/local/update";
        body = R"({"action":"later","version":"0.2.)" + std::to_string(rng() % 100) + R"("})";
        break;
    }
    ++perOp[names[op]];
    // The request goes out; the program dies at a random moment of it.
    std::atomic<bool> answered{false};
    std::string outcome;
    auto sent = Clock::now();
    double took = 0;
    std::thread caller([&] {
      bench::Response r = call(page.port, page.session, "POST", target, body, 30);
      answered = r.status != 0;
      took = bench::millisBetween(sent, Clock::now()) * 1000;
      outcome = std::to_string(r.status) + " " + codeOf(r);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(
        static_cast<long>(std::uniform_real_distribution<double>(0, reach[op] * 1.1)(rng))));
    ::kill(program.pid(), SIGKILL);
    caller.join();
    if (!answered) reach[op] = std::min(reach[op] * 1.5, 30e6);
    if (answered) {
      ++answeredBeforeKill;
      reach[op] = took;
      std::lock_guard lock(outcomesMu);
      ++outcomes[std::string(names[op]) + ": " + outcome];
    }
    int status = 0;
    program.stop(status);

    for (const auto& f : filesOf(data)) {
      std::string name = f.path.filename().string();
      if (isTemp(f.path)) ++tempsLeft;
      if (isTemp(f.path) || name == ".owner.lock" || f.path.extension() != ".json") continue;
      auto text = bench::readFile(f.path);
      if (!json::parse(text)) {
        ++broken;
        std::fprintf(stderr, "kill %d (%s): %s does not read: %s\n", i, names[op], f.path.c_str(),
                     text.c_str());
      }
    }
    if ((i + 1) % 100 == 0) {
      std::fprintf(stderr, "%d kills, %.0f s\n", i + 1,
                   bench::millisBetween(startedAll, Clock::now()) / 1000);
    }
  }

  // What the site holds.
  std::string token = siteToken(*port);
  std::map<std::string, int> keyNames;
  for (int p = 1;; ++p) {
    json::Value keys =
        siteGet(*port, token, "/api/v1/keys?page=" + std::to_string(p) + "&page_size=100");
    for (const auto& k : keys["items"]) ++keyNames[k["name"].get<std::string>()];
    if (!keys.contains("pages") || p >= keys["pages"].get<int>()) break;
  }
  int duplicateKeys = 0;
  for (const auto& [name, n] : keyNames) {
    if (n > 1) {
      duplicateKeys += n - 1;
      std::fprintf(stderr, "key %s made %d times\n", name.c_str(), n);
    }
  }
  int64_t orders = s.Count("POST /api/v1/payment/orders");
  int64_t ordersMade = ordersOf(token) - ordersBefore;
  // A request id is journalled as attempted before its order leaves, and never sent
  // again after that: more orders at the site than attempted journals would be a
  // request sent twice.
  int files = 0, attempted = 0;
  for (const auto& f : filesOf(data)) {
    if (f.path.extension() != ".json") continue;
    ++files;
    if (!f.path.filename().string().starts_with("payment-u")) continue;
    auto v = json::parse(bench::readFile(f.path));
    if (v && v->is_object() && v->value("attempted", false)) ++attempted;
  }

  std::printf("## Kill run\n\n");
  std::printf("| | |\n|---|---|\n");
  std::printf("| kills | %d |\n", a.kills);
  for (const auto& [name, n] : perOp) std::printf("| kills during %s | %d |\n", name.c_str(), n);
  std::printf("| calls answered before the kill | %d |\n", answeredBeforeKill);
  for (const auto& [what, n] : outcomes)
    std::printf("| answered in time: %s | %d |\n", what.c_str(), n);
  std::printf("| stored records at the end | %d |\n", files);
  std::printf("| records that did not read | %d |\n", broken);
  std::printf("| temporary files a kill left behind | %d |\n", tempsLeft);
  std::printf("| temporary files surviving the next start | %d |\n", orphans);
  std::printf("| starts that did not work | %d |\n", failedStarts);
  std::printf("| keys at the site / duplicated | %zu / %d |\n", keyNames.size(), duplicateKeys);
  std::printf(
      "| payment request ids / journalled as sent / order requests at the site / orders made | "
      "%zu / %d / %lld / %lld |\n",
      requestIds.size(), attempted, static_cast<long long>(orders),
      static_cast<long long>(ordersMade));
  std::printf("| minutes | %.1f |\n", bench::millisBetween(startedAll, Clock::now()) / 60000);
  bool ok = broken == 0 && orphans == 0 && failedStarts == 0 && duplicateKeys == 0 &&
            orders <= attempted && ordersMade == orders;
  std::printf("\n%s\n", ok ? "kill run: every check held" : "kill run: CHECKS FAILED");
  s.Stop();
  return ok ? 0 : 2;
}

// ---- soak -----------------------------------------------------------------------

int openDescriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

int soakRun(const Args& a) {
  site::Server s;
  auto port = s.Start({.control = true, .log = false});
  if (!port) bench::die("stand-in site: " + port.error().message());
  bench::TempDir dir("bench-crash-soak");
  auto env = environment(dir.path(), s.baseUrl(), a.magpie);
  bench::Child program({a.program, "--serve", "--port", std::to_string(freePort())}, env,
                       dir.path() / "program.err");
  bench::PageSession page = bench::openPage(program, false, 20);
  const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(a.minutes * 60000));

  std::mutex mu;
  std::map<std::string, int64_t> answers;   // guarded by mu: "route status code" -> count
  std::map<std::string, std::string> said;  // guarded by mu: the first message of each
  std::atomic<int64_t> hangs{0}, calls{0};
  std::atomic<bool> gone{false};
  auto record = [&](const std::string& what, const bench::Response& r) {
    ++calls;
    if (r.status == 0) {
      ++hangs;
      std::fprintf(stderr, "no answer within the deadline: %s\n", what.c_str());
    }
    std::string key = what + " " + std::to_string(r.status);
    if (std::string code = codeOf(r); !code.empty()) key += " " + code;
    std::lock_guard lock(mu);
    if (++answers[key] == 1 && r.status >= 400) {
      auto v = json::parse(r.body);
      if (v && v->is_object() && v->contains("error"))
        said[key] = (*v)["error"].value("message", "");
    }
  };
  auto alive = [&] { return !gone && Clock::now() < until; };
  auto nap = [&](std::chrono::milliseconds d) {
    for (auto end = Clock::now() + d; alive() && Clock::now() < end;)
      std::this_thread::sleep_for(50ms);
  };
  const std::string signIn = std::string(R"({"action":"login","email":")") + kEmail +
                             R"(","password":")" + kPassword + R"(","remember":false})";
  record("POST /local/session", call(page.port, page.session, "POST", "/local/session", signIn));

  std::vector<std::thread> threads;
  // The page: the snapshot now and then, the update state every 5 s, the installs.
  threads.emplace_back([&] {
    for (int tick = 0; alive(); ++tick) {
      if (tick % 8 == 0)
        record("GET /local/state",
               call(page.port, page.session, "GET", "/local/state?part=account"));
      if (tick % 8 == 4)
        record("GET /local/state", call(page.port, page.session, "GET", "/local/state"));
      if (tick % 8 == 0)
        record("GET /local/update", call(page.port, page.session, "GET", "/local/update"));
      record("GET /local/install", call(page.port, page.session, "GET", "/local/install"));
      nap(600ms);
    }
  });
  // Random operations, two at a time as a user clicking on while one runs.
  for (unsigned worker = 0; worker < 2; ++worker) {
    threads.emplace_back([&, worker] {
      std::mt19937 rng(a.seed * 7 + worker);
      while (alive()) {
        std::string g = std::to_string(1 + rng() % 9);
        switch (rng() % 9) {
          case 0:
            record("POST /local/connect", call(page.port, page.session, "POST", "/local/connect",
                                               R"({"group_id":)" + g + "}"));
            break;
          case 1:
            record("GET /local/models",
                   call(page.port, page.session, "GET", "/local/models?group_id=" + g));
            break;
          case 2:
            record("POST /local/models", call(page.port, page.session, "POST", "/local/models",
                                              R"({"group_id":)" + g + R"(,"off":[]})"));
            break;
          case 3:
          case 4:
            record("GET /local/wallet", call(page.port, page.session, "GET", "/local/wallet"));
            break;
          case 5:
            record("GET /local/usage", call(page.port, page.session, "GET",
                                            "/local/"
                                            "usage?part=requests&start_date=2026-12-01&end_date="
                                            "2026-12-31&timezone=Asia%2FShanghai&limit=20"));
            break;
          case 6:
            record("GET /local/usage",
                   call(page.port, page.session, "GET", "/local/usage?part=stats"));
            break;
          case 7:
            record("POST /local/session", call(page.port, page.session, "POST", "/local/session",
                                               R"({"action":"logout"})"));
            [[fallthrough]];
          default:
            record("POST /local/session",
                   call(page.port, page.session, "POST", "/local/session", signIn));
            break;
        }
        nap(std::chrono::milliseconds(500 + rng() % 2500));
      }
    });
  }
  // The site's faults: one at a time, for a few calls, then gone again.
  threads.emplace_back([&] {
    std::mt19937 rng(a.seed * 13);
    const char* routes[] = {"*",
                            "/api/v1/auth/*",
                            "/api/v1/keys",
                            "/api/v1/groups/available",
                            "/api/v1/user/profile",
                            "/api/v1/usage*",
                            "/v1/models",
                            "/api/v1/payment/*"};
    const char* kinds[] = {"delay", "status", "rate_limit", "redirect", "html", "no_code", "close"};
    while (alive()) {
      s.ClearFaults();
      std::string kind = kinds[rng() % std::size(kinds)];
      std::string body = std::string(R"({"route":")") + routes[rng() % std::size(routes)] +
                         R"(","kind":")" + kind + R"(","count":)" + std::to_string(1 + rng() % 5) +
                         R"(,"status":)" + (rng() % 2 ? "500" : "503") +
                         (kind == "delay" ? R"(,"delay_ms":)" + std::to_string(rng() % 5000) : "") +
                         "}";
      s.Control("POST", "/__control/faults", body);
      nap(std::chrono::milliseconds(3000 + rng() % 7000));
    }
  });
  // Samples once a minute; the program must stay up.
  struct Sample {
    double minute;
    long rss, threads;
    int fds;
  };
  std::vector<Sample> samples;
  auto started = Clock::now();
  while (alive()) {
    bench::Memory m = bench::memoryOf(program.pid());
    samples.push_back({bench::millisBetween(started, Clock::now()) / 60000, m.rss_ki_b, m.threads,
                       openDescriptors(program.pid())});
    int status = 0;
    if (::waitpid(program.pid(), &status, WNOHANG) == program.pid()) {
      gone = true;
      std::fprintf(stderr, "the program ended: status %d\n%s\n", status, program.errors().c_str());
      break;
    }
    nap(60s);
  }
  for (auto& t : threads) t.join();
  bench::Memory m = bench::memoryOf(program.pid());
  samples.push_back({bench::millisBetween(started, Clock::now()) / 60000, m.rss_ki_b, m.threads,
                     openDescriptors(program.pid())});
  int status = 0;
  bool stopped = !gone && program.stop(status).has_value();

  std::printf(
      "## Soak run\n\n| minute | RSS KiB | threads | open descriptors |\n|---|---|---|---|\n");
  for (const auto& x : samples)
    std::printf("| %.1f | %ld | %ld | %d |\n", x.minute, x.rss, x.threads, x.fds);
  std::printf("\n| answers (route, status, code) | count | first message |\n|---|---|---|\n");
  for (const auto& [k, n] : answers) {
    auto first = said.find(k);
    std::printf("| %s | %lld | %s |\n", k.c_str(), static_cast<long long>(n),
                first == said.end() ? "" : first->second.c_str());
  }
  // Growth is judged from the sample after the first five minutes (caches filled).
  const Sample* base = &samples.front();
  for (const auto& x : samples) {
    if (x.minute >= 5) {
      base = &x;
      break;
    }
  }
  double growth = base->rss ? 100.0 * static_cast<double>(samples.back().rss - base->rss) /
                                  static_cast<double>(base->rss)
                            : 0;
  std::printf("\n| | |\n|---|---|\n| calls | %lld |\n| hangs | %lld |\n| crashes | %d |\n",
              static_cast<long long>(calls.load()), static_cast<long long>(hangs.load()),
              gone ? 1 : 0);
  std::printf("| RSS growth from minute %.0f | %.2f %% |\n", base->minute, growth);
  std::printf("| stopped cleanly (SIGTERM) | %s |\n", stopped ? "yes" : "no");
  bool ok = !gone && hangs == 0 && growth < 5 && stopped;
  std::printf("\n%s\n", ok ? "soak run: every check held" : "soak run: CHECKS FAILED");
  s.Stop();
  return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Args a = parse(argc, argv);
  if (a.mode == "kill") return killRun(a);
  if (a.mode == "soak") return soakRun(a);
  bench::die("mode must be kill or soak");
}
