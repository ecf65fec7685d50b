// Randomized fault schedules of top-up orders (`Payment`) and redemptions (`Redeem`)
// against the stand-in site, to show that money is never moved twice. Not a pass/fail
// test: it prints figures (and ends with status 1 when an invariant broke).
//
//   bench_payments [--schedules 600] [--seed N]
//
// Each schedule is one top-up request id (with its own amount) or one fresh redemption
// code, tried one to three times in a row as a user would, each try under one fault:
//   none; the caller timing out after the site read the request (and acted); a 5xx
//   before or after the site acted; the connection reset before or after the site
//   acted; a 429 without the site's envelope; the program killed between writing the
//   journal and sending the order (a child process killed the moment the journal lands;
//   for a redemption, at a random moment of the call), then started again.
// Printed: orders created on the site against request ids, redemptions applied against
// codes, and how many outcomes were reported uncertain.

#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/fault.h"
#include "app/service.h"
#include "app/wallet.h"
#include "core/json.h"
#include "engine/engine.h"
#include "platform/client.h"
#include "standins/site/server.h"

namespace {

using namespace vel;
using namespace std::chrono_literals;
using standins::site::FaultKind;
using SiteFault = standins::site::Fault;
namespace fs = std::filesystem;

constexpr const char* kEmail = "demo@velloran.test";
constexpr const char* kPassword = "velloran-demo";
constexpr int64_t kUser = 1;

class NoEngine : public engine::Engine {
 public:
  Outcome<engine::Applied> Apply(const Context&, const engine::Provider&, bool) override {
    return {{}, err("not installed")};
  }
  void Close() override {}
  Error Prepare(const Context&) override { return err("not installed"); }
  Error RestartApp(const Context&, const std::string&) override { return err("not installed"); }
  Error Restore(const Context&, const std::string&) override { return err("not installed"); }
  Error Show(const Context&, const engine::View&) override { return err("not installed"); }
  engine::Status Status(const Context&) override { return {}; }
};

[[noreturn]] void die(const std::string& m) {
  std::fprintf(stderr, "bench_payments: %s\n", m.c_str());
  std::exit(2);
}

std::unique_ptr<app::Service> openService(const std::string& base, const std::string& dir) {
  auto client = std::shared_ptr<platform::Client>(platform::Client::New(base));
  auto in = client->Login(Context::background(), kEmail, kPassword, false);
  if (!in) die("sign-in: " + in.error().message());
  app::Options o;
  o.platform = client;
  o.engine = std::make_shared<NoEngine>();
  o.data_dir = dir;
  auto s = app::Service::New(std::move(o));
  if (!s) die("service: " + s.error().message());
  return std::move(*s);
}

enum class Try {
  none,
  timeout,
  err5xx_before,
  err5xx_after,
  reset_before,
  reset_after,
  limit429,
  kill
};
const char* nameOf(Try t) {
  switch (t) {
    case Try::none:
      return "none";
    case Try::timeout:
      return "time-out after the site read it";
    case Try::err5xx_before:
      return "5xx before acting";
    case Try::err5xx_after:
      return "5xx after acting";
    case Try::reset_before:
      return "reset before acting";
    case Try::reset_after:
      return "reset after acting";
    case Try::limit429:
      return "429 without envelope";
    case Try::kill:
      return "killed";
  }
  return "";
}

std::optional<SiteFault> faultFor(Try t, const std::string& route) {
  SiteFault f{.method = "POST", .route = route, .count = 1};
  switch (t) {
    case Try::none:
    case Try::kill:
      return std::nullopt;
    case Try::timeout:
      f.kind = FaultKind::delay;
      f.delay_ms = 60000;
      f.handled = true;
      break;
    case Try::err5xx_before:
      f.kind = FaultKind::status;
      f.status = 503;
      break;
    case Try::err5xx_after:
      f.kind = FaultKind::status;
      f.status = 500;
      f.handled = true;
      break;
    case Try::reset_before:
      f.kind = FaultKind::close;
      break;
    case Try::reset_after:
      f.kind = FaultKind::close;
      f.handled = true;
      break;
    case Try::limit429:
      f.kind = FaultKind::body;
      f.status = 429;
      f.body = "Too Many Requests";
      f.content_type = "text/plain";
      break;
  }
  return f;
}

// What one try reported.
enum class Said { done, uncertain, refused };

Said said(const Error& e) {
  if (!e) return Said::done;
  auto* f = e.as<app::Fault>();
  if (f && (f->code() == app::FaultCode::payment_uncertain ||
            f->code() == app::FaultCode::redeem_uncertain)) {
    return Said::uncertain;
  }
  return Said::refused;
}

// ---- the child: one call in its own process, killed by the driver ----

int child(const std::string& base, const std::string& dir, const std::string& what,
          const std::string& key, const std::string& amount) {
  auto service = openService(base, dir);
  std::printf("ready\n");
  std::fflush(stdout);
  char go = 0;
  if (read(0, &go, 1) != 1) return 3;
  if (what == "payment") {
    auto r = service->Payment(Context::background(), {key, amount, app::PayMethod::alipay, 0});
    std::printf("%d\n", int(said(r.error)));
  } else {
    auto r = service->Redeem(Context::background(), {key});
    std::printf("%d\n", r ? 0 : int(said(r.error())));
  }
  std::fflush(stdout);
  return int(service->Close() ? 4 : 0);
}

struct Killed {
  bool landed = false;  // the request reached the site before the kill
};

// Starts a child for one call and kills it: for a payment the moment its journal is
// in place, for a redemption after a random short wait.
void killedRun(standins::site::Server& site, const std::string& self, const std::string& dir,
               const std::string& what, const std::string& key, const std::string& amount,
               std::mt19937& rng, const std::string& sentCounter, Killed& out) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) || pipe(fromChild)) die("pipe");
  int notify = inotify_init1(IN_CLOEXEC);
  if (notify < 0 || inotify_add_watch(notify, dir.c_str(), IN_MOVED_TO) < 0) die("inotify");
  const int64_t sentBefore = site.Count(sentCounter);
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    execl(self.c_str(), self.c_str(), "--child", site.baseUrl().c_str(), dir.c_str(), what.c_str(),
          key.c_str(), amount.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  char buf[64];
  ssize_t n = read(fromChild[0], buf, sizeof buf);  // "ready"
  if (n <= 0) die("child did not start");
  if (write(toChild[1], "g", 1) != 1) die("child write");
  if (what == "payment") {
    const std::string journal = app::paymentJournalFile(kUser, key);
    alignas(inotify_event) char ev[4096];
    bool seen = false;
    while (!seen) {
      ssize_t got = read(notify, ev, sizeof ev);
      if (got <= 0) break;
      for (char* p = ev; p < ev + got;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len && journal == e->name) seen = true;
        p += sizeof(inotify_event) + e->len;
      }
    }
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(toChild[1]);
  close(fromChild[0]);
  close(notify);
  out.landed = site.Count(sentCounter) > sentBefore;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--child") {
    return child(argv[2], argv[3], argv[4], argv[5], argv[6]);
  }
  int schedules = 600;
  unsigned seed = std::random_device{}();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--schedules")
      schedules = std::atoi(argv[i + 1]);
    else if (a == "--seed")
      seed = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
    else
      die("unknown option " + a);
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::mt19937 rng(seed);

  standins::site::Server site;
  auto port = site.Start({.control = true, .log = false});
  if (!port) die("site: " + port.error().message());
  // Retried redemptions are refused as used; keep the site's limit on refusals out of
  // the way.
  if (site.Control("POST", "/__control/settings", R"({"redeem_failures_allowed":1000000})")
          .status != 200) {
    die("settings");
  }
  fs::path root = fs::temp_directory_path() / ("bench-payments-" + std::to_string(getpid()));
  fs::create_directories(root);
  const std::string mainDir = (root / "main").string();
  auto service = openService(site.baseUrl(), mainDir);

  const std::vector<Try> payTries = {Try::none,         Try::timeout,      Try::err5xx_before,
                                     Try::err5xx_after, Try::reset_before, Try::reset_after,
                                     Try::limit429,     Try::kill};
  std::map<std::string, int> tryCounts;
  int64_t requestIds = 0, idsWithOrder = 0, ordersCreated = 0, idsWithTwo = 0;
  int64_t codes = 0, codesApplied = 0, redemptionsApplied = 0, codesTwice = 0;
  int64_t uncertainPay = 0, uncertainPayWithOrder = 0, uncertainRedeem = 0,
          uncertainRedeemApplied = 0, kills = 0, killsLanded = 0;
  int killedDirs = 0;

  for (int i = 0; i < schedules; ++i) {
    const bool payment = rng() % 10 < 6;
    const int tries = 1 + int(rng() % 3);
    const std::string route = payment ? "/api/v1/payment/orders" : "/api/v1/redeem";
    const std::string sent = payment ? "POST /api/v1/payment/orders" : "POST /api/v1/redeem";
    const std::string outcome = payment ? "order.created" : "redeem.ok";
    const int64_t before = site.Count(outcome);
    std::string key, amount;
    if (payment) {
      key = "bench-request-" + std::to_string(seed) + "-" + std::to_string(i);
      amount = std::to_string(1 + i / 100) + "." + std::to_string(10 + i % 90);
      ++requestIds;
    } else {
      key = "BENCH-" + std::to_string(seed % 100000) + "-" + std::to_string(i);
      auto made =
          site.Control("POST", "/__control/redeem-codes",
                       json::dump(json::Value{{"code", key}, {"type", "balance"}, {"value", 1}}));
      if (made.status != 200) die("redeem code: " + made.body);
      ++codes;
    }
    // The program whose journal this schedule uses; a kill moves it to a fresh folder
    // that the next run (in this process) opens again.
    app::Service* current = service.get();
    std::unique_ptr<app::Service> restarted;
    bool anyUncertain = false;
    for (int t = 0; t < tries; ++t) {
      Try kind = payTries[rng() % payTries.size()];
      if (kind == Try::kill && (t > 0 || restarted)) kind = Try::none;
      ++tryCounts[nameOf(kind)];
      if (kind == Try::kill) {
        const std::string dir = (root / ("killed-" + std::to_string(killedDirs++))).string();
        fs::create_directories(dir);
        // The request id is new to every folder, so a fresh one stands for the data
        // folder the killed run left behind.
        Killed k;
        killedRun(site, self, dir, payment ? "payment" : "redeem", key, amount, rng, sent, k);
        ++kills;
        killsLanded += k.landed;
        restarted = openService(site.baseUrl(), dir);
        current = restarted.get();
        continue;
      }
      int64_t faultId = 0;
      if (auto f = faultFor(kind, route)) faultId = site.AddFault(*f);
      auto [ctx, cancel] = withTimeout(Context::background(), kind == Try::timeout ? 200ms : 30s);
      Said s;
      if (payment) {
        s = said(current->Payment(ctx, {key, amount, app::PayMethod::alipay, 0}).error);
      } else {
        auto r = current->Redeem(ctx, {key});
        s = r ? Said::done : said(r.error());
      }
      cancel();
      if (faultId) site.RemoveFault(faultId);
      if (s == Said::uncertain) {
        anyUncertain = true;
        (payment ? uncertainPay : uncertainRedeem) += 1;
      }
    }
    if (restarted && restarted->Close()) die("close");
    const int64_t made = site.Count(outcome) - before;
    if (payment) {
      ordersCreated += made;
      idsWithOrder += made > 0;
      idsWithTwo += made > 1;
      if (anyUncertain && made > 0) ++uncertainPayWithOrder;
    } else {
      redemptionsApplied += made;
      codesApplied += made > 0;
      codesTwice += made > 1;
      if (anyUncertain && made > 0) ++uncertainRedeemApplied;
    }
  }
  if (service->Close()) die("close");
  site.Stop();
  fs::remove_all(root);

  std::printf("## Fault schedules of Payment and Redeem (seed %u)\n\n", seed);
  std::printf("schedules: %d (payment %lld, redeem %lld)\n", schedules, (long long)requestIds,
              (long long)codes);
  std::printf("tries by fault:");
  for (const auto& [k, n] : tryCounts) std::printf(" %s=%d;", k.c_str(), n);
  std::printf("\n\n");
  std::printf("| figure | value |\n|---|---|\n");
  std::printf("| orders created on the site | %lld |\n", (long long)ordersCreated);
  std::printf("| distinct request ids that led to an order | %lld |\n", (long long)idsWithOrder);
  std::printf("| distinct request ids tried | %lld |\n", (long long)requestIds);
  std::printf("| request ids with two or more orders | %lld |\n", (long long)idsWithTwo);
  std::printf("| redemptions applied on the site | %lld |\n", (long long)redemptionsApplied);
  std::printf("| distinct codes that were applied | %lld |\n", (long long)codesApplied);
  std::printf("| distinct codes tried | %lld |\n", (long long)codes);
  std::printf("| codes applied twice or more | %lld |\n", (long long)codesTwice);
  std::printf("| payment tries reported uncertain | %lld |\n", (long long)uncertainPay);
  std::printf("| redeem tries reported uncertain | %lld |\n", (long long)uncertainRedeem);
  std::printf("| uncertain payment schedules where the site had made the order | %lld |\n",
              (long long)uncertainPayWithOrder);
  std::printf("| uncertain redeem schedules where the site had applied the code | %lld |\n",
              (long long)uncertainRedeemApplied);
  std::printf("| kills | %lld (the request had reached the site: %lld) |\n", (long long)kills,
              (long long)killsLanded);
  bool ok = ordersCreated == idsWithOrder && redemptionsApplied == codesApplied;
  std::printf("\n%s\n", ok ? "OK: no request id made two orders, no code was applied twice"
                           : "BROKEN: money moved twice");
  return ok ? 0 : 1;
}
