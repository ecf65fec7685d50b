#pragma once
// What the site client's tests share: the stand-in site in process, a token store in
// memory with failure switches, and a wire tap that records every request and can
// hold one back until the test lets it go.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/json_fwd.h"
#include "platform/api_error.h"
#include "platform/client.h"
#include "platform/tokens.h"
#include "standins/site/server.h"

namespace vel::platform::testing {

inline constexpr const char* kDemo = "demo@velloran.test";
inline constexpr const char* kDemoPassword = "velloran-demo";

// A TokenStore in memory. Each operation can be told to fail; the log shows the order
// in which the client used it.
class MemoryStore : public TokenStore {
 public:
  Result<Tokens> Load(const Context& ctx) override;
  SaveOutcome Save(const Context& ctx, const Tokens& tokens) override;
  Error Delete(const Context& ctx) override;

  void put(const Tokens& tokens);
  std::optional<Tokens> saved() const;
  // "load", "save", "delete"; "!" marks a failure, "?" an uncertain save.
  std::vector<std::string> log() const;
  void clearLog();

  void failLoad(bool on);
  void failSave(bool on);
  void failDelete(bool on);
  // Saves end uncertain (and keep nothing, as a store that notes them would).
  void uncertainSave(bool on);

 private:
  mutable std::mutex mu_;
  std::optional<Tokens> saved_;                                       // guarded by mu_
  std::vector<std::string> log_;                                      // guarded by mu_
  bool fail_load_ = false, fail_save_ = false, fail_delete_ = false;  // guarded by mu_
  bool uncertain_save_ = false;                                       // guarded by mu_
};

// The real HTTP client with a tap: every request is recorded, and a hook may run (and
// block) before a request goes out.
class Tap : public core::HttpClient {
 public:
  using Hook = std::function<void(const core::HttpRequest&)>;

  Result<core::HttpResponse> exchange(const Context& ctx, const core::HttpRequest& request,
                                      const core::HttpOptions& options) override;

  void onRequest(Hook hook);
  std::vector<core::HttpRequest> requests() const;
  std::vector<core::HttpOptions> options() const;
  // The recorded requests whose URL contains `part`.
  std::vector<core::HttpRequest> requestsTo(std::string_view part) const;

 private:
  std::shared_ptr<core::HttpClient> inner_ = core::defaultHttpClient();
  mutable std::mutex mu_;
  Hook hook_;                                // guarded by mu_
  std::vector<core::HttpRequest> requests_;  // guarded by mu_
  std::vector<core::HttpOptions> options_;   // guarded by mu_
};

// Lets `n` parties through together: each waits until all have arrived. A generous
// limit turns a deadlock into a test failure instead of a hang.
class Meeting {
 public:
  explicit Meeting(int n) : left_(n) {}
  // False when the others did not come.
  bool arriveAndWait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;  // guarded by mu_
};

// A test against the stand-in site, started on an ephemeral port.
class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the site; `accessTTL` seconds (when given) is how long access tokens live.
  void startSite(std::optional<int> accessTTL = std::nullopt);
  // Starts the site on the shipped scenario as `edit` changes it.
  void startSite(const std::function<void(json::Value&)>& edit);

  std::unique_ptr<Client> newClient(std::shared_ptr<TokenStore> store = nullptr);
  // The demo user signed in on `client`.
  void signIn(Client& client, bool remember = false);
  // The client's bearer token as the last recorded request carried it.
  std::string lastBearer() const;

  standins::site::Server& site() { return *site_; }
  int64_t count(std::string_view name) const { return site_->Count(name); }
  int64_t addFault(standins::site::Fault fault) { return site_->AddFault(fault); }
  // A fault answering `route` with HTTP `status` and the raw `body`.
  int64_t answer(std::string route, int status, std::string body, std::string method = "",
                 std::string contentType = "application/json");

  std::unique_ptr<standins::site::Server> site_;
  std::shared_ptr<Tap> tap_ = std::make_shared<Tap>();
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  Context ctx_;
};

// A test with the demo user signed in on `client_`.
class SignedInTest : public SiteTest {
 protected:
  void SetUp() override;

  std::unique_ptr<Client> client_;
};

// The APIError of `e`, failing the test when there is none.
const APIError& apiOf(const Error& e);

}  // namespace vel::platform::testing
