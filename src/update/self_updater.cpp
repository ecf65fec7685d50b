#include "update/self_updater.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/crypto.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "update/messages.h"
#include "update/version.h"

namespace vel::update {
namespace {

constexpr auto kConnectTime = std::chrono::seconds(10);
// Installing is a copy and a short run of the new program, or on macOS an unpack and
// a signature check of the new bundle.
constexpr auto kInstallTime = std::chrono::minutes(5);
constexpr size_t kSeenLimit = 4096;

struct SeenRecord {
  std::string version;
  static constexpr auto fields() { return std::tuple{field("version", &SeenRecord::version)}; }
};

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "owner/name": the owner a letter or digit and then letters, digits and "-"; the name
// one or more letters, digits, ".", "_" or "-".
bool validRepo(std::string_view repo) {
  size_t slash = repo.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size()) return false;
  std::string_view owner = repo.substr(0, slash), name = repo.substr(slash + 1);
  if (!alnum(owner[0])) return false;
  for (char c : owner) {
    if (!alnum(c) && c != '-') return false;
  }
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// An https address with a host and no user information, or plain http on the loopback
// host (a mirror on this computer); with a "/" at the end.
Result<std::string> mirrorBase(const std::string& mirror) {
  auto u = core::parseUrl(mirror);
  bool ok = u && !u->hostname().empty() && !u->has_user &&
            (u->scheme == "https" || (u->scheme == "http" && core::isLoopbackHost(u->hostname())));
  if (!ok) return fail(err(msg::kBadMirror));
  return mirror.ends_with("/") ? mirror : mirror + "/";
}

Error rejected(Error e) {
  return withFailure(Failure::rejected, std::move(e));
}
Error unreachable(Error e) {
  return withFailure(Failure::unreachable, std::move(e));
}

void removeFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // what cannot go now is emptied before the next download
}

}  // namespace

Placement placementFor(const Self& self, core::ProcessRunner& runner, Relaunch relaunch,
                       std::vector<std::string> args, std::string_view arch) {
  Placement p;
  p.asset = assetKey("linux", arch, self);
  p.how = self.way == Way::package ? How::package : How::download;
  if (self.way == Way::replace) {
    p.install = replaceAndRelaunch(self, runner, std::move(relaunch), std::move(args));
  }
  return p;
}

const Error& errNotReady() {
  static const Error e = err(msg::kNotReady);
  return e;
}

Result<std::unique_ptr<SelfUpdater>> SelfUpdater::New(Options options) {
  // 1.
  if (auto v = parseVersion(options.current); !v) return fail(v.error());
  std::unique_ptr<SelfUpdater> u(new SelfUpdater(std::move(options)));
  const Options& o = u->o_;
  // 2-3. Without a repository the updater stays disabled.
  if (o.repo.empty()) return u;
  if (!validRepo(o.repo)) return fail(core::errorf(msg::kBadRepo, o.repo));
  if (o.public_key.size() != 32) return fail(err(msg::kNoPublicKeySet));
  if (o.dir.empty()) return fail(err(msg::kNoDir));
  // 4. The mirror first, then the public repository.
  if (!o.mirror.empty()) u->sources_.push_back({TRY(mirrorBase(o.mirror)), false});
  std::string host = o.code_host.ends_with("/") ? o.code_host : o.code_host + "/";
  u->sources_.push_back({host + o.repo + "/releases/", true});
  return u;
}

SelfUpdater::SelfUpdater(Options options)
    : o_(std::move(options)), client_(o_.client ? o_.client : core::defaultHttpClient()) {
  std::tie(life_, end_life_) = withCancel(Context());
  state_.current = o_.current;
  state_.enabled = !o_.repo.empty();
}

SelfUpdater::~SelfUpdater() {
  Close();
}

void SelfUpdater::Start() {
  if (o_.repo.empty()) return;
  wake([&] { next_check_ = core::Clock::now() + o_.first_check; });
}

void SelfUpdater::Close() {
  std::thread worker;
  {
    std::lock_guard l(wmu_);
    closing_ = true;
    worker = std::move(worker_);
  }
  end_life_();
  wcv_.notify_all();
  if (worker.joinable()) worker.join();
}

State SelfUpdater::Get() const {
  State s;
  {
    std::lock_guard l(mu_);
    s = state_;
  }
  if (s.state == Stage::downloading) {
    download::Progress p = tracker_.Get();
    s.done = p.done;
    s.total = p.total;
  }
  return s;
}

Error SelfUpdater::Refresh() {
  if (o_.repo.empty()) return err(msg::kNoRepo);
  wake([&] { asked_ = true; });
  return {};
}

Error SelfUpdater::Install() {
  // A check under way may be emptying the download folder: nothing is ready then.
  std::unique_lock run(running_, std::try_to_lock);
  if (!run) return errNotReady();
  Stage stage;
  std::string file, asset, version;
  {
    std::lock_guard l(mu_);
    if (installed_) return {};  // already in place; the program is on its way out
    stage = state_.state;
    file = file_;
    asset = asset_;
    version = state_.version;
  }
  if (stage == Stage::manual) {
    if (!o_.open_url || asset.empty()) return err(msg::kNoDownloadPage);
    return o_.open_url(asset);
  }
  if (stage != Stage::ready || file.empty()) return errNotReady();

  const Placement& p = placement();
  if (!p.install) return errNotReady();
  auto [ctx, cancel] = withTimeout(life_, kInstallTime);
  Error failure = p.install(ctx, file, version);
  cancel();
  if (failure) {
    Error e = withFailure(Failure::install, failure);
    setState([&](State& s) {
      s.state = Stage::failed;
      s.error = e.message();
      s.reason = Failure::install;
    });
    return e;
  }
  {
    std::lock_guard l(mu_);
    installed_ = true;
  }
  if (o_.quit) wake([&] { quit_at_ = core::Clock::now() + o_.quit_after; });
  return {};
}

Error SelfUpdater::Check(const Context& ctx) {
  if (o_.repo.empty()) return {};
  std::unique_lock run(running_, std::try_to_lock);
  if (!run) return {};
  State before;
  {
    std::lock_guard l(mu_);
    if (installed_) return {};
    before = state_;
    state_.state = Stage::checking;
    state_.error.clear();
    state_.reason.reset();
  }
  Error failure = check(ctx);
  Time now = o_.now ? o_.now() : std::chrono::system_clock::now();
  setState([&](State& s) {
    s.checked_at = now;
    if (!failure) return;
    // A verified download that is still there stays ready to install: a refresh that
    // failed takes nothing away, and only says why it failed.
    if (before.state == Stage::ready && !file_.empty() && ::access(file_.c_str(), F_OK) == 0) {
      s = before;
      s.checked_at = now;
    } else {
      s.state = Stage::failed;
    }
    s.error = failure.message();
    s.reason = failureOf(failure);
  });
  return failure;
}

Error SelfUpdater::check(const Context& ctx) {
  // 1.
  Found found = TRY(latest(ctx));
  const Release& r = found.release;
  if (!Newer(r.version, o_.current)) {
    removeFolder(o_.dir);
    std::lock_guard l(mu_);
    file_.clear();
    asset_.clear();
    state_ = State{};
    state_.current = o_.current;
    state_.enabled = true;
    state_.state = Stage::latest;
    return {};
  }

  // 2.
  bool required = !r.min_version.empty() && Newer(r.min_version, o_.current);
  setState([&](State& s) {
    s.version = r.version;
    s.notes = r.notes;
    s.required = required;
    s.how.reset();
  });
  const Placement& p = placement();
  auto asset = r.assets.find(p.asset);
  for (const auto& key : p.fallbacks) {
    if (asset == r.assets.end()) asset = r.assets.find(key);
  }

  // 3.
  const Source& source = sources_[found.source];
  if (asset != r.assets.end() && p.install) {
    std::string file = TRY(download(ctx, found.source, r, asset->second));
    std::lock_guard l(mu_);
    file_ = file;
    asset_.clear();
    state_.state = Stage::ready;
    state_.done = state_.total = 0;
    return {};
  }

  // 4.
  std::string page = asset == r.assets.end()
                         ? source.base + "latest"
                         : source.base + "download/v" + r.version + "/" + asset->second.name;
  std::lock_guard l(mu_);
  file_.clear();
  asset_ = page;
  state_.state = Stage::manual;
  state_.how = p.install ? How::download : p.how;
  return {};
}

Result<SelfUpdater::Found> SelfUpdater::latest(const Context& ctx) {
  Error last;
  for (size_t i = 0; i < sources_.size(); ++i) {
    auto r = fetch(ctx, sources_[i]);
    if (!r) {
      last = r.error();
      if (ctx.err()) break;
      continue;
    }
    // A mirror that says nothing is newer may lag behind: the repository is asked
    // too, at most once a day.
    if (!sources_[i].repository && !Newer(r->version, o_.current) && dueSecondOpinion()) {
      size_t repo = sources_.size() - 1;
      auto second = fetch(ctx, sources_[repo]);
      if (second && Newer(second->version, r->version)) return Found{std::move(*second), repo};
    }
    return Found{std::move(*r), i};
  }
  Failure kind = failureOf(last) == Failure::rejected ? Failure::rejected : Failure::unreachable;
  return fail(withFailure(kind, core::errorf(msg::kCheckFailed, last)));
}

Result<Release> SelfUpdater::fetch(const Context& parent, const Source& source) {
  // The whole read, redirects included, within one limit.
  auto [ctx, cancel] = withTimeout(parent, kManifestTime);
  core::HttpOptions options;
  options.timeout = kManifestTime;
  options.connect_timeout = kConnectTime;
  options.max_body = kManifestLimit;
  options.redirects = core::Redirects::hand_back;
  options.proxies = core::Proxies::environment;
  core::HttpRequest request;
  request.url = source.base + "latest/download/latest.json";
  Result<core::HttpResponse> answer;
  for (int hops = 0;; ++hops) {
    answer = client_->exchange(ctx, request, options);
    if (!answer || hops >= kMaxRedirects) break;
    std::string next = download::redirectTarget(request.url, *answer);
    if (next.empty()) break;
    request.url = next;
  }
  cancel();
  if (!answer) {
    if (parent.err()) return fail(answer.error());
    const auto* h = answer.error().as<core::HttpError>();
    bool begun = h && h->status() != 0;  // a head came, the body broke off
    return fail(unreachable(err(begun ? msg::kReadFailed : msg::kUnreachable)));
  }
  if (answer->status != 200)
    return fail(unreachable(core::errorf(msg::kBadStatus, answer->status)));
  if (answer->truncated) {
    return fail(
        rejected(core::errorf(msg::kTooLarge, static_cast<int64_t>(kManifestLimit / 1024))));
  }
  Release r = TRY(Open(answer->body, o_.public_key));
  TRY(remember(r));
  return r;
}

std::string SelfUpdater::seenVersion() {
  {
    std::lock_guard l(mu_);
    if (seen_) return *seen_;
  }
  std::string version;
  if (!o_.seen_file.empty()) {
    SeenRecord rec;
    auto text = core::readFileLimited(o_.seen_file, kSeenLimit);
    // An unreadable record counts as nothing seen: the next good manifest rewrites it.
    if (text && !json::decodeText(*text, rec) && parseVersion(rec.version)) version = rec.version;
  }
  std::lock_guard l(mu_);
  if (!seen_) seen_ = version;
  return *seen_;
}

Error SelfUpdater::remember(const Release& r) {
  std::string seen = seenVersion();
  if (!seen.empty() && Newer(seen, r.version)) {
    return rejected(core::errorf(msg::kReplayed, r.version, seen));
  }
  if (!seen.empty() && !Newer(r.version, seen)) return {};
  {
    std::lock_guard l(mu_);
    seen_ = r.version;
  }
  if (o_.seen_file.empty()) return {};
  // The version stays remembered for this run either way; a record that could not be
  // written only leaves the next run less to compare with.
  // (The store's temporary name, so a write cut short is swept up at the next start.)
  static_cast<void>(core::writeFileAtomic(o_.seen_file, json::encode(SeenRecord{r.version})));
  return {};
}

bool SelfUpdater::dueSecondOpinion() {
  Time now = o_.now ? o_.now() : std::chrono::system_clock::now();
  std::lock_guard l(mu_);
  if (asked_repository_ && now - *asked_repository_ < kSecondOpinion) return false;
  asked_repository_ = now;
  return true;
}

Result<std::string> SelfUpdater::download(const Context& ctx, size_t source, const Release& r,
                                          const Asset& asset) {
  // 1. A file that is already the asset is not fetched again.
  const std::string path = "download/v" + r.version + "/" + asset.name;
  download::File file{sources_.back().base + path, asset.size, download::Algo::sha256,
                      asset.sha256};
  std::string target = core::joinPath(o_.dir, asset.name);
  if (download::fileMatches(target, file)) return target;

  // 2.
  removeFolder(o_.dir);
  tracker_.Set([&](download::Progress& p) {
    p = download::Progress{};
    p.version = r.version;
    p.total = asset.size;
  });
  setState([](State& s) { s.state = Stage::downloading; });

  // 3.
  download::Downloader downloader;
  downloader.client = client_;
  downloader.stall_after = o_.stall_after;
  downloader.max_redirects = kMaxRedirects;

  // 4. Where the manifest came from first, then the others in order.
  std::vector<size_t> order{source};
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (i != source) order.push_back(i);
  }
  Error last;
  for (size_t i : order) {
    auto fetched =
        download::Fetch(ctx, sources_[i].base + path, file, o_.dir, tracker_, downloader);
    if (fetched) {
      if (::rename(fetched->c_str(), target.c_str()) != 0) {
        Error e = core::sysError("rename", target, errno);
        ::unlink(fetched->c_str());
        return fail(
            withFailure(Failure::download, core::errorf(msg::kNotDownloaded, r.version, e)));
      }
      return target;
    }
    last = fetched.error();
    if (ctx.err()) break;
  }
  // 5. A file that came whole but was not the release's is told apart from a network
  //    failure: trying again soon will not help.
  const auto* why = last.as<download::ReasonedError>();
  bool mismatch = why && (why->reason() == download::FailReason::wrong_size ||
                          why->reason() == download::FailReason::wrong_sum);
  return fail(withFailure(mismatch ? Failure::mismatch : Failure::download,
                          core::errorf(msg::kNotDownloaded, r.version, last)));
}

const Placement& SelfUpdater::placement() {
  // Called with running_ held.
  if (!placement_) placement_ = o_.locate ? o_.locate() : Placement{};
  return *placement_;
}

void SelfUpdater::setState(const std::function<void(State&)>& change) {
  std::lock_guard l(mu_);
  change(state_);
}

void SelfUpdater::wake(const std::function<void()>& change) {
  {
    std::lock_guard l(wmu_);
    if (closing_) return;
    change();
    ++woken_;
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  }
  wcv_.notify_all();
}

void SelfUpdater::work() {
  std::unique_lock l(wmu_);
  for (;;) {
    auto due = [&] {
      auto now = core::Clock::now();
      return asked_ || (next_check_ && now >= *next_check_) || (quit_at_ && now >= *quit_at_);
    };
    // A wake may bring a deadline earlier than the one waited for: look again then.
    const uint64_t seen = woken_;
    auto woken = [&] { return closing_ || woken_ != seen || due(); };
    std::optional<core::Clock::time_point> until = next_check_;
    if (quit_at_ && (!until || *quit_at_ < *until)) until = quit_at_;
    if (until) {
      wcv_.wait_until(l, *until, woken);
    } else {
      wcv_.wait(l, woken);
    }
    if (closing_) return;
    if (!due()) continue;
    auto now = core::Clock::now();
    if (quit_at_ && now >= *quit_at_) {
      quit_at_.reset();
      l.unlock();
      o_.quit();
      l.lock();
      continue;
    }
    bool asked = std::exchange(asked_, false);
    bool periodic = next_check_ && now >= *next_check_;
    if (periodic) next_check_ = now + o_.every;
    l.unlock();
    Stage stage = Get().state;
    // The periodic round leaves a found version alone; an asked check always runs.
    if (asked || (stage != Stage::ready && stage != Stage::manual)) {
      auto [ctx, cancel] = withTimeout(life_, kCheckTime);
      // The outcome is in the state the window reads.
      static_cast<void>(Check(ctx));
      cancel();
    }
    l.lock();
  }
}

}  // namespace vel::update
