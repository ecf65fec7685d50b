// Whole-program benchmark of the snapshot (not a pass/fail test). Runs the real program
// in serve mode, fixture mode, against the stand-in site seeded with a large account,
// and prints a Markdown report:
//   1. CPU of the program for one full snapshot (GET /local/state): /proc/PID/stat
//      utime + stime before and after, so the waits for the site cost nothing; cold
//      (the first snapshot after sign-in: price facts and monitor read from the site)
//      and warm (price facts and monitor from their caches); the driver's wall time of
//      each, the site calls each made and the site's own CPU;
//   2. wall time of a full snapshot when the site holds every answer back (a delay fault
//      on every route), as a multiple of that delay, and two variants that delay only
//      the key pages or everything but them, which show where the critical path runs;
//      then the same, every route delayed, for the base scenario's demo account, its
//      full snapshot and its account part;
//   3. the program's memory (VmHWM, VmRSS): signed in, after the cold snapshot, after
//      the runs.
//
//   bench_snapshot_site --program build/velloran --site build/velloran-standin-site
//                       --base standins/site/scenarios/default.json
//                       [--runs 5] [--warm 30] [--delay-ms 50] [--delayed-runs 5]
//                       [--delayed-warm 5] [--keep-scenario FILE]
//
// The account: 100 groups of 50 plaza models each, 2,000 keys (20 pages of 100 on the
// site), a monitor component per group. It is generated from the base scenario (rules,
// settings and checkout kept) into a scenario file for the stand-in.
//
// Every program run gets a fresh temporary HOME and data directory and a site reset to
// the scenario, so each cold snapshot really is the first one.

#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "loopback_http.h"
#include "page.h"
#include "proc_stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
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
using bench::readFile;
using bench::Response;
using bench::TempDir;
using bench::ticksToMs;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr int kGroups = 100;
constexpr int kModelsPerGroup = 50;
constexpr int kKeys = 2000;
constexpr const char* kEmail = "large@velloran.test";
constexpr const char* kPassword = "velloran-large";

// Who a program run signs in as: the generated large account, or the base scenario's
// demo account.
struct Account {
  const char* email;
  const char* password;
  bool large;
};
constexpr Account kLarge{kEmail, kPassword, true};
constexpr Account kDemo{"demo@velloran.test", "velloran-demo", false};
// A full snapshot of the large account with every site answer held back takes seconds.
constexpr int kReceiveLimitSeconds = 150;

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minOf(const std::vector<double>& v) {
  return v.empty() ? NAN : *std::min_element(v.begin(), v.end());
}

double maxOf(const std::vector<double>& v) {
  return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

// ---- the large account ----------------------------------------------------------------

Json tokenPrice(double in, double out, bool tiered) {
  Json p = {{"billing_mode", "token"},
            {"input_price", in},
            {"output_price", out},
            {"cache_read_price", in / 10},
            {"cache_write_price", in * 1.25}};
  if (tiered) {
    p["intervals"] = Json::array(
        {{{"min_tokens", 0}, {"max_tokens", 200000}, {"input_price", in}, {"output_price", out}},
         {{"min_tokens", 200000}, {"input_price", in * 2}, {"output_price", out * 1.5}}});
  }
  return p;
}

// The same mix as the price micro-benchmark: two plain token models in five, one with
// a long-context tier, one priced per picture in three sizes, one video model.
Json plazaModel(int g, int i) {
  Json m;
  std::string n = std::to_string(g) + "-" + std::to_string(i);
  switch (i % 5) {
    case 0:
    case 1:
      m["name"] = "chat-" + n;
      m["display_name"] = "Chat " + n;
      m["pricing"] = tokenPrice(3e-6, 15e-6, false);
      m["official_pricing"] = tokenPrice(3e-6, 15e-6, false);
      break;
    case 2:
      m["name"] = "long-" + n;
      m["pricing"] = tokenPrice(1.25e-6, 10e-6, true);
      m["official_pricing"] = tokenPrice(1.25e-6, 10e-6, true);
      m["long_context_basis"] = "whole_request";
      break;
    case 3: {
      m["name"] = "gpt-image-" + n;
      Json tiers = Json::array();
      for (const char* label : {"1K", "2K", "4K"}) {
        tiers.push_back({{"min_tokens", 0}, {"tier_label", label}, {"per_request_price", 0.04}});
      }
      m["pricing"] = {{"billing_mode", "image"}, {"intervals", tiers}};
      m["official_pricing"] = m["pricing"];
      break;
    }
    default: {
      m["name"] = "grok-imagine-video-" + n;
      Json tiers =
          Json::array({{{"min_tokens", 0}, {"tier_label", "480P"}, {"per_request_price", 0.06}},
                       {{"min_tokens", 0}, {"tier_label", "720P"}, {"per_request_price", 0.1}}});
      m["pricing"] = {{"billing_mode", "video"}, {"intervals", tiers}};
      m["official_pricing"] = m["pricing"];
    }
  }
  return m;
}

const char* platformOf(int g) {
  static const char* const platforms[] = {"anthropic", "openai", "gemini", "antigravity", "grok"};
  return platforms[(g - 1) % 5];
}

Json largeGroups() {
  Json groups = Json::array();
  for (int g = 1; g <= kGroups; ++g) {
    std::string platform = platformOf(g);
    Json x = {{"id", g},
              {"name", "线路 " + std::to_string(g) + " · " + platform},
              {"description", "benchmark group " + std::to_string(g)},
              {"platform", platform},
              {"rate_multiplier", 0.5 + (g % 10) * 0.1},
              {"allow_messages_dispatch", platform == "anthropic" || platform == "antigravity"},
              {"allow_image_generation",
               platform == "openai" || platform == "gemini" || platform == "grok"}};
    if (platform == "grok") {
      x["image_rate_independent"] = true;
      x["image_rate_multiplier"] = 1.5;
      x["video_rate_independent"] = true;
      x["video_rate_multiplier"] = 2.0;
    }
    Json models = Json::array();
    for (int i = 0; i < kModelsPerGroup; ++i) models.push_back(plazaModel(g, i));
    x["models"] = models;
    groups.push_back(x);
  }
  return groups;
}

// Most keys bound to one group; every 10th unbound, every 25th on two groups, every
// 40th switched off, every 50th expired, as a long-lived account collects them.
Json largeKeys() {
  Json keys = Json::array();
  for (int i = 0; i < kKeys; ++i) {
    int id = 10001 + i;
    int group = i % kGroups + 1;
    Json k = {{"id", id}, {"user_id", 1}, {"name", "key " + std::to_string(i + 1)}};
    if (i % 10 == 9) {
      k["group_id"] = nullptr;
    } else if (i % 25 == 0) {
      k["group_id"] = group;
      k["group_ids"] = {group, group % kGroups + 1};
    } else {
      k["group_id"] = group;
    }
    if (i % 40 == 39) k["status"] = "inactive";
    if (i % 50 == 49) k["expires_in_seconds"] = -86400;
    if (i % 7 == 0) k["last_used_seconds_ago"] = 60 * (i + 1);
    k["created_days_ago"] = 400 - i / 5;
    keys.push_back(k);
  }
  return keys;
}

Json largeMonitor() {
  static const char* const categories[] = {"Claude", "OpenAI", "Gemini", "Antigravity", "Grok"};
  Json cats = Json::array();
  for (int c = 0; c < 5; ++c) {
    Json components = Json::array();
    for (int g = c + 1; g <= kGroups; g += 5) {
      std::string cells(45, 'o');
      cells[size_t(g % 45)] = 'd';
      components.push_back({{"id", "line-" + std::to_string(g)},
                            {"group_id", g},
                            {"name", "线路 " + std::to_string(g)},
                            {"model", "chat-" + std::to_string(g) + "-0"},
                            {"status", g % 17 == 0 ? "degraded" : "operational"},
                            {"cells", cells}});
    }
    cats.push_back({{"name", categories[c]}, {"components", components}});
  }
  return {{"mode", "enabled"},   {"interval_minutes", 5}, {"availability_range", "24h"},
          {"open_incidents", 0}, {"featured", "line-1"},  {"categories", cats}};
}

// The base scenario's rules, settings and checkout with the large account in place of
// its people, groups, keys, orders, usage, monitor and deposits.
Json largeScenario(const fs::path& base) {
  Json s = Json::parse(readFile(base), nullptr, false);
  if (!s.is_object()) die("the base scenario " + base.string() + " is not a JSON object");
  Json rates = Json::object();
  for (int g = 10; g <= kGroups; g += 10) rates[std::to_string(g)] = 0.45;
  s["groups"] = largeGroups();
  s["users"] = Json::array({{{"id", 1},
                             {"email", kEmail},
                             {"username", "large"},
                             {"password", kPassword},
                             {"balance", 1250.75},
                             {"concurrency", 50},
                             {"group_rates", rates},
                             {"first_deposit_done", true},
                             {"created_days_ago", 500}}});
  s["keys"] = largeKeys();
  s.erase("key_batches");
  s["orders"] = Json::array();
  s["redeem_codes"] = Json::array();
  s["usage"] = {{"seed", 1}, {"days", 0}, {"per_day", 0}, {"users", Json::array()}};
  s["monitor"] = largeMonitor();
  if (s.contains("usdt")) s["usdt"]["deposits"] = Json::array();
  return s;
}

// utime + stime of the whole process in clock ticks; the process must still run.
long long cpuTicks(pid_t pid) {
  bench::CpuTicks t;
  if (!bench::cpuTicksOf(pid, t)) die("cannot read /proc/" + std::to_string(pid) + "/stat");
  return t.total();
}

// One request and its answer over c, opening it when the last answer closed it.
Response mustExchange(Connection& c, const std::string& request) {
  if (!c.isOpen() && !c.open()) die("cannot connect to port " + std::to_string(c.port()));
  Response r;
  if (!c.exchange(request, r)) die("no whole answer from port " + std::to_string(c.port()));
  return r;
}

// ---- the stand-in site -------------------------------------------------------------------

class Site {
 public:
  Site(const std::string& binary, const fs::path& scenario, const fs::path& dir)
      : child_({binary, "--port", "0", "--scenario", scenario.string(), "--control"},
               {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "LANG=C.UTF-8"}, dir / "site.err") {
    std::string line = child_.firstLine(std::chrono::seconds(60));
    const std::string prefix = "listening on http://127.0.0.1:";
    if (!line.starts_with(prefix)) {
      die("the site did not start (\"" + line + "\"); stderr:\n" + child_.errors());
    }
    port_ = std::atoi(line.c_str() + prefix.size());
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  const std::string& url() const { return url_; }
  pid_t pid() const { return child_.pid(); }

  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    std::string text = body.is_null() ? (method == "POST" ? "{}" : "") : body.dump();
    Connection c(port_, kReceiveLimitSeconds);
    Response r =
        mustExchange(c, bench::httpRequest(method, path, port_, "Connection: close\r\n", text));
    if (r.status != 200) die(method + " " + path + " answered " + std::to_string(r.status));
    return Json::parse(r.body, nullptr, false);
  }

  void reset() { control("POST", "/__control/reset"); }
  void clearCounters() { control("DELETE", "/__control/counters"); }
  void addFault(const Json& fault) { control("POST", "/__control/faults", fault); }
  void clearFaults() { control("DELETE", "/__control/faults"); }

  // The size of each answer a snapshot reads, asked as the program asks (signed in as
  // the large account); the sign-in it makes ends with the next reset.
  std::vector<std::pair<std::string, size_t>> answerSizes() {
    Connection c(port_, kReceiveLimitSeconds);
    Json login = {{"email", kEmail}, {"password", kPassword}};
    Response r =
        mustExchange(c, bench::httpRequest("POST", "/api/v1/auth/login", port_, "", login.dump()));
    Json answer = Json::parse(r.body, nullptr, false);
    if (r.status != 200 || !answer.contains("data") || !answer["data"].contains("access_token")) {
      die("cannot sign in to the site: " + r.body.substr(0, 300));
    }
    std::string auth =
        "Authorization: Bearer " + answer["data"]["access_token"].get<std::string>() + "\r\n";
    std::vector<std::pair<std::string, size_t>> sizes;
    for (const char* path :
         {"/api/v1/user/profile", "/api/v1/groups/available", "/api/v1/keys?page=1&page_size=100",
          "/api/v1/model-plaza", "/api/v1/payment/checkout-info",
          "/api/v1/channel-monitor-v3/status"}) {
      r = mustExchange(c, bench::httpRequest("GET", path, port_, auth));
      if (r.status != 200)
        die(std::string("GET ") + path + " answered " + std::to_string(r.status));
      sizes.emplace_back(path, r.body.size());
    }
    return sizes;
  }

  // Calls per route since the counters were last cleared (outcome counters left out).
  std::map<std::string, long> calls() {
    std::map<std::string, long> out;
    Json c = control("GET", "/__control/counters");
    for (auto& [name, n] : c["counters"].items()) {
      if (name.find(' ') != std::string::npos) out[name] = n.get<long>();
    }
    return out;
  }

 private:
  Child child_;
  int port_ = 0;
  std::string url_;
};

// ---- the program under test ----------------------------------------------------------------

class App {
 public:
  App(const std::string& binary, const std::string& siteUrl)
      : dir_("vel-bench-snapshot"),
        child_({binary, "--serve"}, bench::isolatedProgramEnvironment(dir_.path(), siteUrl),
               dir_.path() / "velloran.err") {
    bench::PageSession page = bench::openPage(child_, false, kReceiveLimitSeconds);
    port_ = page.port;
    session_ = page.session;
    conn_.emplace(port_, kReceiveLimitSeconds);
  }

  pid_t pid() const { return child_.pid(); }
  // SIGTERM; false unless the program ended by itself with status 0.
  bool stop() {
    int status = 0;
    return child_.stop(status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  Response local(const std::string& method, const std::string& target,
                 const std::string& body = "") {
    return mustExchange(*conn_, bench::httpRequest(method, target, port_,
                                                   "X-Vellor-Session: " + session_ + "\r\n", body));
  }

  void login(const Account& account = kLarge) {
    Json body = {{"action", "login"}, {"email", account.email}, {"password", account.password}};
    Response r = local("POST", "/local/session", body.dump());
    Json answer = Json::parse(r.body, nullptr, false);
    if (r.status != 200 || !answer.contains("data") || !answer["data"].value("signed_in", false)) {
      die("sign-in failed (" + std::to_string(r.status) + "): " + r.body);
    }
  }

 private:
  TempDir dir_;
  Child child_;
  int port_ = 0;
  std::string session_;
  std::optional<Connection> conn_;
};

// ---- one snapshot ------------------------------------------------------------------------

struct Shot {
  double wall_ms = 0;
  size_t bytes = 0;
};

// GET /local/state (or its account part); dies unless it answered, and for the large
// account unless it is that account whole.
Shot snapshot(App& app, bool accountPart, bool large = true) {
  auto t0 = Clock::now();
  Response r = app.local("GET", accountPart ? "/local/state?part=account" : "/local/state");
  auto t1 = Clock::now();
  Json answer = Json::parse(r.body, nullptr, false);
  if (r.status != 200 || !answer.contains("data") || answer.contains("error")) {
    die("snapshot failed (" + std::to_string(r.status) + "): " + r.body.substr(0, 400));
  }
  if (!large) return {millisBetween(t0, t1), r.body.size()};
  const Json& d = answer["data"];
  size_t groups = d.value("groups", Json::array()).size();
  size_t keys = d.value("keys", Json::array()).size();
  if (groups != kGroups || keys != kKeys || !d.contains("pricing")) {
    die("snapshot of " + std::to_string(groups) + " groups and " + std::to_string(keys) + " keys" +
        (d.contains("pricing") ? "" : ", no price note") + ": not the large account");
  }
  return {millisBetween(t0, t1), r.body.size()};
}

// ---- 1. CPU and wall time without delays ----------------------------------------------------

struct Series {
  std::vector<double> cpu_ms;   // per snapshot: per cold run, or the mean of a warm batch
  std::vector<double> wall_ms;  // every snapshot
  std::vector<double> site_cpu_ms;
  std::map<std::string, long> calls;  // site calls per snapshot (from one run)
  double calls_total = 0;
  size_t bytes = 0;
};

struct Plain {
  Series cold, warm, account;
  std::vector<double> idle_cpu_ms_per_s;
  std::vector<Memory> signed_in, after_cold, memory;  // per run
  long long cold_ticks_total = 0;
  int bad_stops = 0;
};

// `count` snapshots in a row; CPU over the whole batch divided by `count`.
void batch(App& app, Site& site, bool accountPart, int count, Series& into, bool keepCalls) {
  site.clearCounters();
  long long c0 = cpuTicks(app.pid()), s0 = cpuTicks(site.pid());
  for (int i = 0; i < count; ++i) {
    Shot s = snapshot(app, accountPart);
    into.wall_ms.push_back(s.wall_ms);
    into.bytes = s.bytes;
  }
  long long c1 = cpuTicks(app.pid()), s1 = cpuTicks(site.pid());
  into.cpu_ms.push_back(ticksToMs(double(c1 - c0) / count));
  into.site_cpu_ms.push_back(ticksToMs(double(s1 - s0) / count));
  if (keepCalls) {
    into.calls = site.calls();
    into.calls_total = 0;
    for (auto& [name, n] : into.calls) into.calls_total += double(n) / count;
    for (auto& [name, n] : into.calls) n = std::lround(double(n) / count);
  }
}

Plain measurePlain(const std::string& program, Site& site, int runs, int warm) {
  Plain p;
  for (int r = 0; r < runs; ++r) {
    site.reset();
    App app(program, site.url());
    app.login();
    // Let start-up's own threads settle, then see what the idle program costs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long long i0 = cpuTicks(app.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    p.idle_cpu_ms_per_s.push_back(ticksToMs(double(cpuTicks(app.pid()) - i0)));

    p.signed_in.push_back(memoryOf(app.pid()));
    long long before = cpuTicks(app.pid());
    batch(app, site, false, 1, p.cold, r == 0);
    p.cold_ticks_total += cpuTicks(app.pid()) - before;
    p.after_cold.push_back(memoryOf(app.pid()));
    // The warm batches run well inside the monitor's 60 s and the prices' 10 minutes.
    batch(app, site, false, warm, p.warm, r == 0);
    batch(app, site, true, warm, p.account, r == 0);
    p.memory.push_back(memoryOf(app.pid()));
    if (!app.stop()) ++p.bad_stops;
  }
  return p;
}

// ---- 2. wall time with the site holding answers back
// ---------------------------------------------

struct Delayed {
  std::string name;
  std::vector<double> cold_ms, warm_ms;
};

Delayed measureDelayed(const std::string& program, Site& site, const std::string& name,
                       const std::vector<Json>& faults, int runs, int warm,
                       const Account& account = kLarge, bool accountPart = false) {
  Delayed d{name, {}, {}};
  for (int r = 0; r < runs; ++r) {
    site.reset();
    App app(program, site.url());
    app.login(account);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& f : faults) site.addFault(f);
    d.cold_ms.push_back(snapshot(app, accountPart, account.large).wall_ms);
    for (int i = 0; i < warm; ++i) {
      d.warm_ms.push_back(snapshot(app, accountPart, account.large).wall_ms);
    }
    site.clearFaults();
    app.stop();
  }
  return d;
}

// ---- the report ------------------------------------------------------------------------------

struct Options {
  std::string program, site, base, keep_scenario;
  int runs = 5, warm = 30, delay_ms = 50, delayed_runs = 5, delayed_warm = 5;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    auto number = [&]() { return std::atoi(value().c_str()); };
    if (a == "--program") {
      o.program = value();
    } else if (a == "--site") {
      o.site = value();
    } else if (a == "--base") {
      o.base = value();
    } else if (a == "--keep-scenario") {
      o.keep_scenario = value();
    } else if (a == "--runs") {
      o.runs = number();
    } else if (a == "--warm") {
      o.warm = number();
    } else if (a == "--delay-ms") {
      o.delay_ms = number();
    } else if (a == "--delayed-runs") {
      o.delayed_runs = number();
    } else if (a == "--delayed-warm") {
      o.delayed_warm = number();
    } else {
      die("unknown argument " + a +
          "\nusage: bench_snapshot_site --program PATH --site PATH --base SCENARIO [--runs N] "
          "[--warm N] [--delay-ms MS] [--delayed-runs N] [--delayed-warm N] "
          "[--keep-scenario FILE]");
    }
  }
  if (o.program.empty() || o.site.empty() || o.base.empty())
    die("--program, --site and --base are required");
  if (o.runs < 1 || o.warm < 1 || o.delay_ms < 1 || o.delayed_runs < 1 || o.delayed_warm < 1)
    die("bad numbers");
  return o;
}

std::string mib(long kib) {
  return fixed(static_cast<double>(kib) / 1024, 1);
}

std::string callList(const std::map<std::string, long>& calls) {
  std::string out;
  for (const auto& [name, n] : calls) {
    if (!out.empty()) out += ", ";
    out += "`" + name + "` " + std::to_string(n);
  }
  return out.empty() ? "none" : out;
}

void seriesRow(const char* name, const Series& s) {
  std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", name,
              fixed(median(s.cpu_ms), 1).c_str(), fixed(minOf(s.cpu_ms), 1).c_str(),
              fixed(maxOf(s.cpu_ms), 1).c_str(), fixed(median(s.wall_ms), 1).c_str(),
              fixed(maxOf(s.wall_ms), 1).c_str(), fixed(median(s.site_cpu_ms), 1).c_str(),
              fixed(s.calls_total, 0).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  TempDir work("vel-bench-snapshot-site");
  fs::path scenario = work.path() / "large.json";
  {
    std::ofstream out(scenario);
    out << largeScenario(o.base).dump(1);
  }
  if (!o.keep_scenario.empty())
    fs::copy_file(scenario, o.keep_scenario, fs::copy_options::overwrite_existing);
  auto scenarioBytes = fs::file_size(scenario);

  Site site(o.site, scenario, work.path());
  auto sizes = site.answerSizes();
  std::string load0 = loadAverage();
  Plain plain = measurePlain(o.program, site, o.runs, o.warm);
  std::string load1 = loadAverage();

  // Each variant at the delay and at twice it: the difference between the two, divided
  // by the delay, counts the delayed round trips on the critical path whatever the
  // time each answer takes to make and read.
  const int d = o.delay_ms;
  auto delay = [](const std::string& route, int ms) {
    Json f = {{"route", route}, {"kind", "delay"}, {"delay_ms", ms}};
    if (route != "*") f["method"] = "GET";
    return f;
  };
  std::vector<std::pair<Delayed, Delayed>> delayed;
  auto both = [&](const std::string& name, auto faults) {
    Delayed once = measureDelayed(o.program, site, name, faults(d), o.delayed_runs, o.delayed_warm);
    Delayed twice =
        measureDelayed(o.program, site, name, faults(2 * d), o.delayed_runs, o.delayed_warm);
    delayed.emplace_back(std::move(once), std::move(twice));
  };
  both("every route", [&](int ms) { return std::vector<Json>{delay("*", ms)}; });
  both("key pages only", [&](int ms) { return std::vector<Json>{delay("/api/v1/keys", ms)}; });
  // The first matching fault applies: no delay on the key pages, the delay on the rest.
  both("every route but the key pages", [&](int ms) {
    return std::vector<Json>{delay("/api/v1/keys", 0), delay("*", ms)};
  });

  // The demo account of the base scenario, a few groups and keys: the full snapshot and
  // its account part with every answer held back.
  std::vector<std::pair<Delayed, Delayed>> demo;
  {
    fs::path dir = work.path() / "demo";
    fs::create_directories(dir);
    Site demoSite(o.site, o.base, dir);
    for (bool part : {false, true}) {
      const char* name = part ? "account part" : "full";
      Delayed once = measureDelayed(o.program, demoSite, name, {delay("*", d)}, o.delayed_runs,
                                    o.delayed_warm, kDemo, part);
      Delayed twice = measureDelayed(o.program, demoSite, name, {delay("*", 2 * d)}, o.delayed_runs,
                                     o.delayed_warm, kDemo, part);
      demo.emplace_back(std::move(once), std::move(twice));
    }
  }
  std::string load2 = loadAverage();

  const long tick = ::sysconf(_SC_CLK_TCK);
  std::printf("## Snapshot of a large account\n\n");
  std::printf(
      "Program `%s` in serve mode, fixture mode, against `%s` seeded with %d groups x %d plaza "
      "models, %d keys (%d pages of 100 on the site) and a monitor component per group "
      "(scenario %s KiB); fresh temporary HOME, data directory and site state per program "
      "run; %ld CPUs.\n",
      o.program.c_str(), o.site.c_str(), kGroups, kModelsPerGroup, kKeys, (kKeys + 99) / 100,
      fixed(double(scenarioBytes) / 1024, 0).c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "Load average (1, 5, 15 min): %s at the start, %s after the undelayed runs, %s at the "
      "end.\n\n",
      load0.c_str(), load1.c_str(), load2.c_str());

  std::printf("### 1. One full snapshot, no delay (%d program runs)\n\n", o.runs);
  std::printf(
      "CPU: utime + stime of the program's process from /proc/PID/stat before and after, "
      "which the kernel gives in whole ticks of %s ms. Cold: the first snapshot after "
      "sign-in (one per run, so each figure is +/- %s ms); warm: batches of %d in a row, "
      "the batch's CPU divided by %d. Wall: the driver's time from sending the request to "
      "the whole answer read (every snapshot). Site CPU: the stand-in's own, per "
      "snapshot, on the same %ld CPUs.\n\n",
      fixed(1000.0 / double(tick), 0).c_str(), fixed(1000.0 / double(tick), 0).c_str(), o.warm,
      o.warm, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "| snapshot | program CPU ms, median | min | max | wall ms, median | wall max | site CPU "
      "ms | site calls |\n|---|---:|---:|---:|---:|---:|---:|---:|\n");
  seriesRow("cold `/local/state`", plain.cold);
  seriesRow("warm `/local/state`", plain.warm);
  seriesRow("warm `/local/state?part=account`", plain.account);
  std::printf("\nCold CPU over all %d cold snapshots together: %s ms per snapshot (%lld ticks).\n",
              o.runs, fixed(ticksToMs(double(plain.cold_ticks_total) / o.runs), 1).c_str(),
              plain.cold_ticks_total);
  std::printf("Idle program before the first snapshot: %s ms CPU per second (median).\n",
              fixed(median(plain.idle_cpu_ms_per_s), 1).c_str());
  std::printf("Answer size: %s KiB (full), %s KiB (account part).\n\n",
              fixed(double(plain.warm.bytes) / 1024, 0).c_str(),
              fixed(double(plain.account.bytes) / 1024, 0).c_str());
  std::printf("Site answers (bytes of the body):");
  for (const auto& [path, bytes] : sizes) {
    std::printf(" `%s` %s KiB;", path.c_str(), fixed(double(bytes) / 1024, 1).c_str());
  }
  std::printf("\n\n");
  std::printf("Site calls per snapshot (first run):\n\n");
  std::printf("- cold: %s\n", callList(plain.cold.calls).c_str());
  std::printf("- warm: %s\n", callList(plain.warm.calls).c_str());
  std::printf("- account part: %s\n\n", callList(plain.account.calls).c_str());

  std::printf("### 2. Wall time with the site holding answers back\n\n");
  std::printf(
      "Delay faults (`POST /__control/faults`, kind `delay`) added after sign-in; %d program "
      "runs per row, each one cold snapshot then %d warm ones. Each variant runs at %d ms "
      "and at %d ms; round trips on the critical path = (median at %d ms - median at %d ms) "
      "/ %d ms, which leaves out the time the answers take to make and read. It counts "
      "delayed round trips only: where a branch that is not delayed is the longest of the "
      "parallel reads at both delays (the key pages, undelayed, in the last variant), the "
      "count leaves that branch out.\n\n",
      o.delayed_runs, o.delayed_warm, d, 2 * d, 2 * d, d, d);
  std::printf(
      "| delayed | delay ms | cold ms, median | min | max | cold / delay | warm ms, median | "
      "min | max | warm / delay |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  auto delayedRow = [](const Delayed& x, int ms) {
    double c = median(x.cold_ms), w = median(x.warm_ms);
    std::printf("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s |\n", x.name.c_str(), ms,
                fixed(c, 0).c_str(), fixed(minOf(x.cold_ms), 0).c_str(),
                fixed(maxOf(x.cold_ms), 0).c_str(), fixed(c / ms, 2).c_str(), fixed(w, 0).c_str(),
                fixed(minOf(x.warm_ms), 0).c_str(), fixed(maxOf(x.warm_ms), 0).c_str(),
                fixed(w / ms, 2).c_str());
  };
  for (const auto& [once, twice] : delayed) {
    delayedRow(once, d);
    delayedRow(twice, 2 * d);
  }
  std::printf(
      "\n| delayed | cold: round trips on the critical path | warm: round trips on the "
      "critical path |\n|---|---:|---:|\n");
  for (const auto& [once, twice] : delayed) {
    std::printf("| %s | %s | %s |\n", once.name.c_str(),
                fixed((median(twice.cold_ms) - median(once.cold_ms)) / d, 1).c_str(),
                fixed((median(twice.warm_ms) - median(once.warm_ms)) / d, 1).c_str());
  }

  std::printf(
      "\n### 2b. The demo account (the base scenario) with every site answer held back\n\n"
      "`%s`, signed in as `%s`; %d program runs per row, each one cold snapshot then %d warm "
      "ones.\n\n",
      o.base.c_str(), kDemo.email, o.delayed_runs, o.delayed_warm);
  std::printf(
      "| demo account | delay ms | cold ms, median | min | max | cold / delay | warm ms, median | "
      "min | max | warm / delay |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& [once, twice] : demo) {
    delayedRow(once, d);
    delayedRow(twice, 2 * d);
  }

  std::printf("\n### 3. Memory of the program in the undelayed runs (/proc/PID/status)\n\n");
  std::printf(
      "| run | VmHWM MiB signed in | VmHWM after the cold snapshot | VmHWM after all | VmRSS "
      "after all | threads |\n|---|---:|---:|---:|---:|---:|\n");
  std::vector<double> hwm0, hwm1, hwm;
  for (size_t i = 0; i < plain.memory.size(); ++i) {
    const Memory& m = plain.memory[i];
    hwm0.push_back(double(plain.signed_in[i].hwm_ki_b));
    hwm1.push_back(double(plain.after_cold[i].hwm_ki_b));
    hwm.push_back(double(m.hwm_ki_b));
    std::printf("| %zu | %s | %s | %s | %s | %ld |\n", i + 1,
                mib(plain.signed_in[i].hwm_ki_b).c_str(), mib(plain.after_cold[i].hwm_ki_b).c_str(),
                mib(m.hwm_ki_b).c_str(), mib(m.rss_ki_b).c_str(), m.threads);
  }
  std::printf(
      "\nVmHWM (median of the runs): %s MiB signed in before any snapshot, %s MiB after the "
      "cold snapshot, %s MiB (max %s) after 1 cold + %d full + %d account-part snapshots.\n",
      fixed(median(hwm0) / 1024, 1).c_str(), fixed(median(hwm1) / 1024, 1).c_str(),
      fixed(median(hwm) / 1024, 1).c_str(), fixed(maxOf(hwm) / 1024, 1).c_str(), o.warm, o.warm);
  if (plain.bad_stops) std::printf("\n%d runs did not exit cleanly on SIGTERM.\n", plain.bad_stops);
  return plain.bad_stops ? 1 : 0;
}
