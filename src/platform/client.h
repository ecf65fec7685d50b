#pragma once
// Client: this program's only HTTP client of the relay site. It holds the signed-in
// session, sends every call with the same headers, reads the site's answer envelope
// and turns every failure into an APIError that says whether the request may have
// taken effect (Uncertain) or never left (NotSent).
//
// Locking: `mu_` (a core::Mutex) is held across every sign-in, sign-out, restore and
// token refresh, network exchange included, so a call that needs a token while a
// refresh runs waits for it and then uses the new token; its waiters give way to their
// context. Ordinary calls hold it only while they pick their token. The session itself
// (tokens, user, counter) sits under `state_mu_`, a plain mutex held only for member
// reads and writes: asking who is signed in never waits for an exchange.
// In the program's lock order this lock comes after the service's gate and account
// lock and before the engine's.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/http.h"
#include "core/json_fwd.h"
#include "core/lock.h"
#include "core/result.h"
#include "platform/account.h"
#include "platform/api_error.h"
#include "platform/monitor.h"
#include "platform/payment.h"
#include "platform/plaza.h"
#include "platform/redeem.h"
#include "platform/signup.h"
#include "platform/tokens.h"
#include "platform/usage.h"
#include "platform/usdt.h"

namespace vel::platform {

// Whether a call the site refused with 401 may be sent again once the session is
// renewed. Calls that move money never are.
enum class Replay { allowed, refused };

namespace detail {

// One site call as an endpoint describes it.
struct SiteCall {
  std::string method = "GET";
  std::string path;                 // below the base, with its query
  std::optional<std::string> body;  // JSON text
  // Values of the body the site must never echo back to the user.
  std::vector<std::string> secrets;
  core::HttpHeaders headers;  // the endpoint's own, one value each
  // Takes the answer's data; without it the data is not read.
  std::function<Error(const json::Value&)> into;
  // Where to note the HTTP status of the answer, for checks made after the call.
  int* status = nullptr;
  // The answer is plain JSON rather than the site's envelope.
  bool plain = false;
};

// The sign-in answer of login and registration.
struct SignIn {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;  // seconds
  bool requires_2fa = false;
  User user;

  static constexpr auto fields() {
    return std::tuple{field("access_token", &SignIn::access_token),
                      field("refresh_token", &SignIn::refresh_token),
                      field("expires_in", &SignIn::expires_in),
                      field("requires_2fa", &SignIn::requires_2fa), field("user", &SignIn::user)};
  }
};

}  // namespace detail

class Client {
 public:
  // `base` loses its trailing slashes. `store` may be null: the session then lives in
  // memory only. `http` stands in for the network in tests.
  static std::unique_ptr<Client> New(std::string_view base,
                                     std::shared_ptr<TokenStore> store = nullptr,
                                     std::shared_ptr<core::HttpClient> http = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return base_; }
  // The program's version, sent with every call.
  void SetVersion(std::string_view version);

  // ---- the session ----

  // Takes the remembered session from the store, if there is one.
  Error Restore(const Context& ctx);
  // An access or a refresh token is held.
  bool SignedIn() const;
  User CurrentUser() const;
  // Changes on every sign-in and sign-out, forced ones included, so that a result
  // read under an earlier session can be recognised.
  uint64_t Session() const;
  Result<User> Login(const Context& ctx, std::string_view email, std::string_view password,
                     bool remember);
  // Signs out here whatever the site says.
  Error Logout(const Context& ctx);

  // ---- sign-up and recovery (no session needed) ----

  Result<platform::SignupSettings> SignupSettings(const Context& ctx);
  // Seconds until another code may be asked for.
  Result<int64_t> SendVerifyCode(const Context& ctx, std::string_view email);
  Result<CodeCheck> CheckPromoCode(const Context& ctx, std::string_view code);
  Result<CodeCheck> CheckInvitationCode(const Context& ctx, std::string_view code);
  // Creates the account and signs it in. A Registered error means the account exists;
  // with SignedIn set the user comes back too.
  Outcome<User> Register(const Context& ctx, bool remember, const Signup& signup);
  Error ForgotPassword(const Context& ctx, std::string_view email);
  Error ResetPassword(const Context& ctx, std::string_view email, std::string_view token,
                      std::string_view password);

  // ---- account and catalog ----

  Result<User> Me(const Context& ctx);
  Result<std::vector<Group>> Groups(const Context& ctx);
  // Every key of every page; any inconsistency between pages fails the whole read.
  Result<std::vector<Key>> Keys(const Context& ctx);
  // The site makes one key per idempotency key, however often it is asked.
  Result<Key> CreateKey(const Context& ctx, std::string_view name, int64_t groupId,
                        std::string_view idempotencyKey);
  // The group's models as its relay lists them, read with the key itself.
  Result<std::vector<Model>> Models(const Context& ctx, const Key& key, const Group& group);
  Result<MonitorStatus> ChannelStatus(const Context& ctx);
  Result<std::vector<PlazaGroup>> ModelPlaza(const Context& ctx);

  // ---- money ----

  // Only Alipay and WeChat Pay, and only in CNY or USD.
  Result<platform::Checkout> Checkout(const Context& ctx);
  // The amount, once the site's checkout allows it for this method.
  Result<double> ValidatePayment(const Context& ctx, std::string_view amount,
                                 std::string_view method);
  // Sent once: never replayed, whatever happens.
  Result<Payment> SubmitPayment(const Context& ctx, std::string_view amount,
                                std::string_view method);
  Result<platform::Order> Order(const Context& ctx, int64_t id);
  // The latest top-up orders, at most 8.
  Result<std::vector<platform::Order>> Orders(const Context& ctx);
  // Sent once: never replayed, whatever happens.
  Result<RedeemResult> Redeem(const Context& ctx, std::string_view code);
  Result<std::vector<Redemption>> Redemptions(const Context& ctx);

  // ---- usage ----

  Result<platform::UsageStats> UsageStats(const Context& ctx);
  // `model` empty: every model.
  Result<std::vector<UsagePoint>> UsageTrend(const Context& ctx, const UsageRange& range,
                                             std::string_view model);
  Result<std::vector<UsageModel>> UsageModels(const Context& ctx, const UsageRange& range);
  Result<std::vector<UsageLog>> UsageLogs(const Context& ctx, const UsageRange& range,
                                          int64_t count);

  // ---- deposits ----

  // A broken or missing deposit service only hides the option: every failure but a
  // refused session (401, 403) and an ended context gives an invisible configuration.
  Result<platform::USDTEmbedConfig> USDTEmbedConfig(const Context& ctx);
  Result<platform::USDTBootstrap> USDTBootstrap(const Context& ctx);
  Result<platform::USDTStatus> USDTStatus(const Context& ctx);

 private:
  Client(std::string base, std::shared_ptr<TokenStore> store,
         std::shared_ptr<core::HttpClient> http);

  std::string version() const;
  core::HttpRequest request(const detail::SiteCall& call, std::string_view bearer) const;

  // The calling paths. `bearer` may be empty (then no Authorization header).
  Error send(const Context& ctx, const detail::SiteCall& call, const std::string& bearer);
  // A plain JSON answer (the deposit service's), read after the exchange.
  Error readPlain(const detail::SiteCall& call, int status, const std::string& body,
                  const std::string& bearer);
  Error authed(const Context& ctx, const detail::SiteCall& call, Replay replay);
  // The answer's data decoded into a T, read with the session and replay allowed.
  template <class T>
  Result<T> get(const Context& ctx, std::string path);
  template <class T>
  Result<T> getPlain(const Context& ctx, std::string path);
  // The list under `member` of the answer's data. Absent or null counts as empty: the
  // site leaves empty lists out.
  template <class T>
  Result<std::vector<T>> getList(const Context& ctx, std::string path, const char* member);

  // The session's side of a call; each takes mu_.
  Result<std::string> token(const Context& ctx);
  Result<std::optional<std::string>> renew(const Context& ctx, const std::string& refused);

  // A copy of the session, read under state_mu_.
  Tokens tokens() const;

  // With mu_ held.
  Error refresh(const Context& ctx);
  Result<User> begin(const Context& ctx, bool remember, const detail::SignIn& answer);
  void signOut();
  // Signs out and deletes the remembered session.
  void forget(const Context& ctx);
  // After a refresh saved into the store: removes the record again when the session
  // `asked` has ended meanwhile.
  void settle(uint64_t asked);

  const std::string base_;
  const std::shared_ptr<TokenStore> store_;  // may be null
  const std::shared_ptr<core::HttpClient> http_;

  mutable std::mutex version_mu_;
  std::string version_;  // guarded by version_mu_

  // Lock order: mu_, then state_mu_.
  core::Mutex mu_;               // held across sign-in, sign-out, restore and refresh exchanges
  mutable std::mutex state_mu_;  // member reads and writes only, never across I/O
  Tokens tokens_;                // guarded by state_mu_; written with mu_ held too
  bool remember_ = false;        // guarded by state_mu_: the session is saved in the store
  uint64_t session_ = 0;         // guarded by state_mu_
};

}  // namespace vel::platform
