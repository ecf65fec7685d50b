/*
 * Runs a site inside the test process and gives tests a client whose traffic and token storage
 * they can watch and disturb. startSite loads the default scenario, lets the caller edit it and
 * starts the server; newClient then binds a client to that server's address and to the shared tap.
 * From there a test reads requests back from the tap and tokens from the store, or plants faults
 * in the site. The store, the tap and the meeting each guard their state with a mutex of their
 * own. A site must be started before newClient, site() or answer() is used, since these
 * dereference site_.
 */
#include "site_fixture.h"

#include "core/files.h"
#include "core/json.h"

namespace vel::platform::testing {

using namespace std::chrono_literals;

// ---- MemoryStore ----------------------------------------------------------------------

Result<Tokens> MemoryStore::Load(const Context&) {
  std::lock_guard lock(mu_);
  // The attempt is logged before the failure switch takes effect, so refused calls show up in the
  // order too.
  log_.push_back(fail_load_ ? "load!" : "load");
  if (fail_load_) return fail(err("store unavailable (load)"));
  // An empty store loads as default Tokens, not as an error.
  return saved_.value_or(Tokens{});
}

SaveOutcome MemoryStore::Save(const Context&, const Tokens& tokens) {
  std::lock_guard lock(mu_);
  // Tested before fail_save_, so the uncertain outcome wins when both switches are on. saved_
  // keeps what it held before.
  if (uncertain_save_) {
    log_.push_back("save?");
    return {SaveState::uncertain, err("store did not answer in time (save)")};
  }
  log_.push_back(fail_save_ ? "save!" : "save");
  if (fail_save_) return {SaveState::failed, err("store unavailable (save)")};
  saved_ = tokens;
  return {};
}

Error MemoryStore::Delete(const Context&) {
  std::lock_guard lock(mu_);
  log_.push_back(fail_delete_ ? "delete!" : "delete");
  if (fail_delete_) return err("store unavailable (delete)");
  saved_.reset();
  return {};
}

// Seeds the store directly: no log entry is made and the failure switches are not consulted.
void MemoryStore::put(const Tokens& tokens) {
  std::lock_guard lock(mu_);
  saved_ = tokens;
}

std::optional<Tokens> MemoryStore::saved() const {
  std::lock_guard lock(mu_);
  return saved_;
}

std::vector<std::string> MemoryStore::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void MemoryStore::clearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

void MemoryStore::failLoad(bool on) {
  std::lock_guard lock(mu_);
  fail_load_ = on;
}

void MemoryStore::failSave(bool on) {
  std::lock_guard lock(mu_);
  fail_save_ = on;
}

void MemoryStore::uncertainSave(bool on) {
  std::lock_guard lock(mu_);
  uncertain_save_ = on;
}

void MemoryStore::failDelete(bool on) {
  std::lock_guard lock(mu_);
  fail_delete_ = on;
}

// ---- Tap ------------------------------------------------------------------------------

Result<core::HttpResponse> Tap::exchange(const Context& ctx, const core::HttpRequest& request,
                                         const core::HttpOptions& options) {
  Hook hook;
  {
    // The hook is copied under the lock and run after it is released. A hook may block or call
    // requests(), and holding the mutex meanwhile would stall other threads or deadlock.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    options_.push_back(options);
    hook = hook_;
  }
  // By now the request is recorded but not sent, so a test can see it in requests() while the hook
  // holds it back.
  if (hook) hook(request);
  return inner_->exchange(ctx, request, options);
}

void Tap::onRequest(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<core::HttpRequest> Tap::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<core::HttpOptions> Tap::options() const {
  std::lock_guard lock(mu_);
  return options_;
}

std::vector<core::HttpRequest> Tap::requestsTo(std::string_view part) const {
  std::vector<core::HttpRequest> out;
  for (auto& r : requests()) {
    if (r.url.find(part) != std::string::npos) out.push_back(r);
  }
  return out;
}

// ---- Meeting --------------------------------------------------------------------------

bool Meeting::arriveAndWait() {
  std::unique_lock lock(mu_);
  // With n = 2 the first party leaves 1 and waits, and the second reaches 0 and wakes it. The
  // count is not set back, so a later arrival passes at once.
  if (--left_ <= 0) {
    cv_.notify_all();
    return true;
  }
  // The predicate absorbs spurious wake-ups, and its value is the result, so running out of time
  // gives false.
  return cv_.wait_for(lock, 20s, [&] { return left_ <= 0; });
}

// ---- SiteTest -------------------------------------------------------------------------

void SiteTest::SetUp() {
  startSite();
}

void SiteTest::TearDown() {
  if (site_) site_->Stop();
}

void SiteTest::startSite(std::optional<int> accessTTL) {
  if (!accessTTL) return startSite([](json::Value&) {});
  startSite([&](json::Value& v) { v["rules"]["access_ttl_seconds"] = *accessTTL; });
}

// Stops a running site first, so a test may call this again to restart with other rules. A failed
// ASSERT returns from this function only, not from the test that called it.
void SiteTest::startSite(const std::function<void(json::Value&)>& edit) {
  if (site_) site_->Stop();
  site_ = std::make_unique<standins::site::Server>();
  auto text = core::readFileLimited(
      std::string(VEL_SOURCE_DIR) + "/standins/site/scenarios/default.json", 16 << 20);
  ASSERT_TRUE(text) << text.error().message();
  auto v = json::parse(*text);
  ASSERT_TRUE(v) << v.error().message();
  edit(*v);
  auto port = site_->Start({.scenario = json::dump(*v), .control = true, .log = false});
  ASSERT_TRUE(port) << port.error().message();
}

void SignedInTest::SetUp() {
  // The site has to be up before newClient asks for its address.
  SiteTest::SetUp();
  client_ = newClient();
  signIn(*client_);
}

std::unique_ptr<Client> SiteTest::newClient(std::shared_ptr<TokenStore> store) {
  // Clients made here share tap_, so its record mixes their requests in the order they were sent.
  return Client::New(site_->baseUrl() + "/", std::move(store), tap_);
}

void SiteTest::signIn(Client& client, bool remember) {
  auto user = client.Login(ctx_, kDemo, kDemoPassword, remember);
  ASSERT_TRUE(user) << user.error().message();
}

std::string SiteTest::lastBearer() const {
  auto all = tap_->requests();
  // Goes from the newest request backwards and passes over those without the header. substr(7)
  // cuts off the seven characters of "Bearer ".
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (auto h = core::headerValue(it->headers, "Authorization")) return h->substr(7);
  }
  return "";
}

int64_t SiteTest::answer(std::string route, int status, std::string body, std::string method,
                         std::string contentType) {
  standins::site::Fault f;
  f.method = std::move(method);
  f.route = std::move(route);
  f.kind = standins::site::FaultKind::body;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(contentType);
  return site_->AddFault(f);
}

const APIError& apiOf(const Error& e) {
  // The fallback lets this return a reference even after the check has failed, so the caller reads
  // status 0 and an empty reason instead of following a null pointer.
  static const APIError none(0, "", "", core::Delivery::answered, {});
  const auto* api = e.as<APIError>();
  EXPECT_NE(api, nullptr) << "not a site error: " << e.message();
  return api ? *api : none;
}

}  // namespace vel::platform::testing
