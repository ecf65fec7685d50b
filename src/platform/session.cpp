// The signed-in session: the token of a call, renewal after a refusal, refresh, and
// signing in and out.

#include <chrono>

#include "core/text.h"
#include "platform/client.h"
#include "platform/messages.h"
#include "platform/wire.h"

namespace vel::platform {

namespace {

// Tokens are renewed this long before they expire, so that a call is not refused
// and sent twice for want of a few seconds.
constexpr auto kRefreshAhead = std::chrono::seconds(30);

bool expiresSoon(Time expires) {
  return expires == Time{} || expires <= std::chrono::system_clock::now() + kRefreshAhead;
}

Time expiryIn(int64_t seconds) {
  return std::chrono::system_clock::now() + std::chrono::seconds(seconds);
}

// The refresh answer.
struct Renewed {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;

  static constexpr auto fields() {
    return std::tuple{field("access_token", &Renewed::access_token),
                      field("refresh_token", &Renewed::refresh_token),
                      field("expires_in", &Renewed::expires_in)};
  }
};

}  // namespace

// ---- the session mutex ---------------------------------------------------------------

namespace detail {

void SessionMutex::lock() {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return !held_; });
  held_ = true;
}

void SessionMutex::unlock() {
  {
    std::lock_guard l(m_);
    held_ = false;
  }
  // Every waiter, not one: a woken waiter whose context has ended leaves without
  // taking the lock and must not swallow the wake-up.
  cv_.notify_all();
}

Result<std::unique_lock<SessionMutex>> SessionMutex::hold(const Context& ctx) {
  std::unique_lock l(m_);
  if (Error e = ctx.wait(l, cv_, [&] { return !held_; })) return fail(e);
  held_ = true;
  l.unlock();
  return std::unique_lock<SessionMutex>(*this, std::adopt_lock);
}

}  // namespace detail

// ---- reading the session -------------------------------------------------------------

bool Client::SignedIn() const {
  std::lock_guard held(mu_);
  return !tokens_.empty();
}

User Client::CurrentUser() const {
  std::lock_guard held(mu_);
  return tokens_.user;
}

uint64_t Client::Session() const {
  std::lock_guard held(mu_);
  return session_;
}

Error Client::Restore() {
  if (!store_) return {};
  std::lock_guard held(mu_);
  auto saved = store_->Load();
  if (!saved) return saved.error();
  if (saved->empty()) return {};
  tokens_ = std::move(*saved);
  remember_ = true;
  return {};
}

// ---- tokens of calls -----------------------------------------------------------------

Result<std::string> Client::token(const Context& ctx) {
  auto held = TRY(mu_.hold(ctx));
  if (tokens_.empty()) return fail(apiError(401, "", msg::kSignInFirst, core::Delivery::not_sent));
  if (!tokens_.refresh_token.empty() && expiresSoon(tokens_.expires_at)) TRY(refresh(ctx));
  return tokens_.access_token;
}

Result<std::optional<std::string>> Client::renew(const Context& ctx, const std::string& refused) {
  auto held = TRY(mu_.hold(ctx));
  // Whoever was refused first has renewed already: one refresh serves every call that
  // was refused with the same token.
  if (!tokens_.access_token.empty() && tokens_.access_token != refused) {
    return std::optional<std::string>(tokens_.access_token);
  }
  if (tokens_.refresh_token.empty()) return std::optional<std::string>();
  TRY(refresh(ctx));
  return std::optional<std::string>(tokens_.access_token);
}

void Client::signOut() {
  tokens_ = {};
  remember_ = false;
  ++session_;
}

void Client::forget() {
  signOut();
  // The session is over whatever the store says: a record left behind holds tokens
  // the site no longer takes, and the next start meets that refusal.
  if (store_) (void)store_->Delete();
}

Error Client::refresh(const Context& ctx) {
  // 1. Nothing to refresh with.
  if (tokens_.refresh_token.empty())
    return apiError(401, "", msg::kSignInExpired, core::Delivery::not_sent);

  // 2. The saved record must not hold a refresh token while it is being exchanged: if
  //    this program died now, the next start would present a used one.
  const bool saved = remember_ && store_;
  if (saved) {
    if (Error e = store_->Delete()) {
      tokens_ = {};
      remember_ = false;
      return apiError(401, "", core::format(msg::kRefreshClearFailed, e.message()),
                      core::Delivery::not_sent);
    }
  }

  // 3. The exchange.
  Renewed answer;
  json::Value body = {{"refresh_token", tokens_.refresh_token}};
  Error e = send(ctx, wire::post("/api/v1/auth/refresh", body, wire::into(answer)), "");

  // 4. The site refused the refresh token: the session is over.
  if (const auto* api = e.as<APIError>(); api && (api->status() == 401 || api->status() == 403)) {
    forget();
    return e;
  }
  // 5. No verdict: the old tokens may still be good, so they go back where they were.
  if (e) {
    // The refresh's own failure is what the caller hears; a failed save only means
    // the next start finds no remembered session.
    if (saved) (void)store_->Save(tokens_);
    return e;
  }
  // 6. Half a token pair cannot be used, and the old one is spent.
  if (answer.access_token.empty() || answer.refresh_token.empty()) {
    forget();
    return err(msg::kRefreshIncomplete);
  }
  // 7. The new pair, saved again when the session is remembered.
  tokens_.access_token = std::move(answer.access_token);
  tokens_.refresh_token = std::move(answer.refresh_token);
  tokens_.expires_at = expiryIn(answer.expires_in);
  if (saved) {
    if (store_->Save(tokens_)) {
      forget();
      return err(msg::kRefreshNotSaved);
    }
  }
  return {};
}

// ---- signing in and out --------------------------------------------------------------

Result<User> Client::begin(bool remember, const detail::SignIn& answer) {
  if (answer.access_token.empty() || answer.user.id <= 0) return fail(err(msg::kNoCredentials));
  Tokens next{answer.access_token, answer.refresh_token, expiryIn(answer.expires_in), answer.user};
  if (store_) {
    if (remember) {
      if (Error e = store_->Save(next)) return fail(wrap(msg::kSaveFailed, e));
    } else if (Error e = store_->Delete()) {
      return fail(wrap(msg::kClearFailed, e));
    }
  }
  tokens_ = std::move(next);
  remember_ = remember;
  ++session_;
  return tokens_.user;
}

Result<User> Client::Login(const Context& ctx, std::string_view email, std::string_view password,
                           bool remember) {
  auto held = TRY(mu_.hold(ctx));
  detail::SignIn answer;
  json::Value body = {{"email", core::trim(email)}, {"password", std::string(password)}};
  TRY(send(ctx, wire::post("/api/v1/auth/login", body, wire::into(answer)), ""));
  if (answer.requires_2fa) return fail(err(msg::kTwoFactor));
  return begin(remember, answer);
}

Error Client::Logout(const Context& ctx) {
  // Signing out here must happen even for a caller whose time is up, so the wait for
  // a running refresh is not cut short by the context.
  std::lock_guard held(mu_);
  Error site;
  if (!tokens_.refresh_token.empty()) {
    json::Value body = {{"refresh_token", tokens_.refresh_token}};
    site = send(ctx, wire::post("/api/v1/auth/logout", body), "");
  }
  signOut();
  if (store_) {
    if (Error e = store_->Delete()) return wrap(msg::kLogoutStoreFailed, e);
  }
  if (site) return err(msg::kLogoutUnconfirmed);
  return {};
}

}  // namespace vel::platform
