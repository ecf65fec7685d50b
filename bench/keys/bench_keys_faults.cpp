// Randomized fault schedules of Connect against the stand-in site (not a pass/fail
// test). Each schedule starts from a fresh site and data directory, picks one or two
// groups to connect and then retries Connect the way a user would (agreeing to a new
// key when asked) while the site loses answers, fails, refuses and the program dies
// between steps. It prints:
//   - schedules run and Connect attempts made;
//   - keys the site created, and the distinct (device, group, use) intents connected,
//     which must be equal: one key per intent, however the attempts went;
//   - creations the program reported uncertain, against creations whose answer really
//     was lost or unusable (the request reached the site and no clear answer came),
//     and how many of those the site had carried out;
//   - creations reported as refused although the site made a key (must be 0).
//
//   bench_keys_faults [--schedules 200] [--seed N]
//
// Faults per creation request (POST /api/v1/keys), drawn at random:
//   answer lost after the site made the key (connection closed), 502 after the key was
//   made, a time-out after the site read and carried out the request (the caller's
//   deadline ends first), the connection closed before the site did anything, 503
//   before anything, 403 refusal, or nothing.
// Kills: the program is "killed" by closing the service and opening a new one over the
// same data directory, either between attempts or right after the journal was marked
// for a creation whose request never left (the journal then says `attempted` and the
// site holds no key, as after a real kill at that point).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/fault.h"
#include "app/keys.h"
#include "app/service.h"
#include "core/files.h"
#include "core/json.h"
#include "engine/engine.h"
#include "platform/client.h"
#include "standins/site/server.h"

namespace {

using namespace vel;
using standins::site::Fault;
using standins::site::FaultKind;

// Magpie that always imports and lists the models.
class AcceptingEngine : public engine::Engine {
 public:
  Outcome<engine::Applied> Apply(const Context&, const engine::Provider& p, bool) override {
    return {{p.id, true, true, {}}, {}};
  }
  void Close() override {}
  Error Prepare(const Context&) override { return {}; }
  Error RestartApp(const Context&, const std::string&) override { return {}; }
  Error Restore(const Context&, const std::string&) override { return {}; }
  Error Show(const Context&, const engine::View&) override { return {}; }
  engine::Status Status(const Context&) override { return {.installed = true}; }
};

enum class Step {
  none,
  lostAfterWrite,
  failedAfterWrite,
  timedOutAfterWrite,
  closedBefore,
  failedBefore,
  refused,
  killBeforeSend
};
constexpr int kSteps = 8;

struct Figures {
  int schedules = 0;
  int attempts = 0;
  int64_t created = 0;
  int64_t intents = 0;
  int reportedUncertain = 0;
  int reallyUncertain = 0;
  int uncertainWithKey = 0;
  int refusedWithKey = 0;
  int kills = 0;
  int unfinished = 0;  // schedules that ended without every group connected
};

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "vel-keys-XXXXXX").string();
  if (!mkdtemp(t.data())) std::abort();
  return t;
}

std::unique_ptr<app::Service> open(const std::shared_ptr<platform::Client>& client,
                                   const std::string& dir) {
  app::Options o;
  o.platform = client;
  o.engine = std::make_shared<AcceptingEngine>();
  o.data_dir = dir;
  o.fixture = true;
  auto s = app::Service::New(std::move(o));
  if (!s) {
    std::fprintf(stderr, "service: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

}  // namespace

int main(int argc, char** argv) {
  int schedules = 200;
  unsigned seed = std::random_device{}();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--schedules") schedules = std::atoi(argv[i + 1]);
    if (a == "--seed") seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  std::mt19937 rng(seed);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };

  standins::site::Server site;
  if (!site.Start({.log = false})) {
    std::fprintf(stderr, "stand-in site did not start\n");
    return 1;
  }
  Figures f;
  const int64_t groupsOnOffer[] = {1, 2, 3, 4, 5, 6};

  for (int n = 0; n < schedules; ++n) {
    site.Control("POST", "/__control/reset", "{}");
    const int64_t createdBefore = site.Count("key.created");
    auto client = std::shared_ptr<platform::Client>(platform::Client::New(site.baseUrl()));
    if (!client->Login(Context(), "demo@velloran.test", "velloran-demo", false)) return 1;
    const std::string dir = tempDir();
    auto service = open(client, dir);
    const std::string device = service->device();

    std::vector<int64_t> groups = {groupsOnOffer[rng() % 6]};
    if (chance(40)) {
      int64_t second = groupsOnOffer[rng() % 6];
      if (second != groups[0]) groups.push_back(second);
    }
    std::set<std::tuple<std::string, int64_t, std::string>> intents;
    bool finished = true;
    for (int64_t group : groups) {
      intents.insert({device, group, "tools"});
      bool recreate = false;
      bool done = false;
      for (int attempt = 0; attempt < 12 && !done; ++attempt) {
        // Faults for the first attempts; the last ones run clean so each schedule ends.
        Step step = attempt < 8 ? static_cast<Step>(rng() % kSteps) : Step::none;
        Context ctx;
        CancelFunc cancel;
        int64_t faultId = 0;
        Fault fault{.method = "POST", .route = "/api/v1/keys", .count = 1};
        switch (step) {
          case Step::lostAfterWrite:
            fault.kind = FaultKind::close;
            fault.handled = true;
            break;
          case Step::failedAfterWrite:
            fault.kind = FaultKind::status;
            fault.status = 502;
            fault.handled = true;
            break;
          case Step::timedOutAfterWrite:
            fault.kind = FaultKind::delay;
            fault.delay_ms = 1500;
            fault.handled = true;
            break;
          case Step::closedBefore:
            fault.kind = FaultKind::close;
            break;
          case Step::failedBefore:
            fault.kind = FaultKind::status;
            fault.status = 503;
            break;
          case Step::refused:
            fault.kind = FaultKind::status;
            fault.status = 403;
            fault.reason = "FORBIDDEN";
            break;
          case Step::none:
          case Step::killBeforeSend:
            break;
        }
        if (step != Step::none && step != Step::killBeforeSend) faultId = site.AddFault(fault);
        if (step == Step::timedOutAfterWrite) {
          std::tie(ctx, cancel) =
              withTimeout(Context::background(), std::chrono::milliseconds(900));
        }
        const int64_t keysBefore = site.Count("key.created");
        const int64_t asksBefore = site.Count("POST /api/v1/keys");

        if (step == Step::killBeforeSend) {
          // Dies right after marking the attempt: the request never leaves.
          app::KeyJournal j;
          auto name = app::journalName(app::KeyUse::tools, client->CurrentUser().id, group);
          auto path = dir + "/" + name;
          bool had = std::filesystem::exists(path);
          bool readable =
              had && !json::decodeText(core::readFileLimited(path, 1 << 16).value_or(""), j);
          if (!had || (readable && j.key_id == 0 && !j.id.empty())) {
            if (!had) j.id = "0123456789abcdef0123456789abcdef";
            j.attempted = true;
            std::FILE* out = std::fopen(path.c_str(), "w");
            std::string text = json::encode(j);
            std::fwrite(text.data(), 1, text.size(), out);
            std::fclose(out);
          }
          ++f.kills;
          static_cast<void>(service->Close());
          service = open(client, dir);
          continue;
        }

        app::ConnectRequest req{.group_id = group, .recreate = recreate};
        ++f.attempts;
        auto out = service->Connect(ctx, req);
        if (faultId) site.RemoveFault(faultId);
        const bool asked = site.Count("POST /api/v1/keys") > asksBefore;
        const bool made = site.Count("key.created") > keysBefore;
        const bool lostAnswer =
            asked && (step == Step::lostAfterWrite || step == Step::failedAfterWrite ||
                      step == Step::timedOutAfterWrite || step == Step::closedBefore ||
                      step == Step::failedBefore);
        if (lostAnswer) ++f.reallyUncertain;
        if (lostAnswer && made) ++f.uncertainWithKey;

        const auto* why = out.error ? out.error.as<app::Fault>() : nullptr;
        if (!out.error) {
          done = true;
        } else if (why && why->code() == app::FaultCode::key_creation_uncertain) {
          ++f.reportedUncertain;
        } else if (why && why->code() == app::FaultCode::key_missing) {
          recreate = true;  // the user agrees to a new key
        } else if (made) {
          ++f.refusedWithKey;
        }
        if (!out.error) recreate = false;
        // Now and then the program dies between attempts.
        if (chance(15)) {
          ++f.kills;
          static_cast<void>(service->Close());
          service = open(client, dir);
        }
        // Let a held answer go before the next attempt.
        if (step == Step::timedOutAfterWrite) site.ClearFaults();
      }
      finished = finished && done;
    }
    static_cast<void>(service->Close());
    service.reset();
    std::filesystem::remove_all(dir);

    f.schedules++;
    f.intents += static_cast<int64_t>(intents.size());
    f.created += site.Count("key.created") - createdBefore;
    if (!finished) ++f.unfinished;
  }
  site.Stop();

  std::printf("seed                                   %u\n", seed);
  std::printf("schedules run                          %d\n", f.schedules);
  std::printf("connect attempts                       %d\n", f.attempts);
  std::printf("program kills                          %d\n", f.kills);
  std::printf("keys created on the site               %lld\n", static_cast<long long>(f.created));
  std::printf("distinct (device, group, use) intents  %lld\n", static_cast<long long>(f.intents));
  std::printf("creations reported uncertain           %d\n", f.reportedUncertain);
  std::printf("creations really uncertain             %d\n", f.reallyUncertain);
  std::printf("  of which the site had made the key   %d\n", f.uncertainWithKey);
  std::printf("reported refused though a key was made %d\n", f.refusedWithKey);
  std::printf("schedules left unfinished              %d\n", f.unfinished);
  return f.created == f.intents && f.refusedWithKey == 0 ? 0 : 2;
}
