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

// ---- reading the session -------------------------------------------------------------

bool Client::SignedIn() const {
  std::lock_guard state(state_mu_);
  return !tokens_.empty();
}

User Client::CurrentUser() const {
  std::lock_guard state(state_mu_);
  return tokens_.user;
}

uint64_t Client::Session() const {
  std::lock_guard state(state_mu_);
  return session_;
}

Tokens Client::tokens() const {
  std::lock_guard state(state_mu_);
  return tokens_;
}

Error Client::Restore(const Context& ctx) {
  if (!store_) return {};
  auto held = TRY(mu_.acquire(ctx));
  auto saved = store_->Load(ctx);
  if (!saved) return saved.error();
  if (saved->empty()) return {};
  std::lock_guard state(state_mu_);
  tokens_ = std::move(*saved);
  remember_ = true;
  return {};
}

// ---- tokens of calls -----------------------------------------------------------------

Result<std::string> Client::token(const Context& ctx) {
  // Waits for a running sign-in or refresh, so the call goes out with its outcome.
  auto held = TRY(mu_.acquire(ctx));
  Tokens now = tokens();
  if (now.empty()) return fail(apiError(401, "", msg::kSignInFirst, core::Delivery::not_sent));
  if (!now.refresh_token.empty() && expiresSoon(now.expires_at)) TRY(refresh(ctx));
  return tokens().access_token;
}

Result<std::optional<std::string>> Client::renew(const Context& ctx, const std::string& refused) {
  auto held = TRY(mu_.acquire(ctx));
  // Whoever was refused first has renewed already: one refresh serves every call that
  // was refused with the same token.
  Tokens now = tokens();
  if (!now.access_token.empty() && now.access_token != refused) {
    return std::optional<std::string>(now.access_token);
  }
  if (now.refresh_token.empty()) return std::optional<std::string>();
  TRY(refresh(ctx));
  return std::optional<std::string>(tokens().access_token);
}

void Client::signOut() {
  std::lock_guard state(state_mu_);
  tokens_ = {};
  remember_ = false;
  ++session_;
}

void Client::forget(const Context& ctx) {
  signOut();
  // A record that cannot be removed now is the store's to keep from being used later.
  if (store_) (void)store_->Delete(ctx);
}

Error Client::refresh(const Context& ctx) {
  Tokens old;
  bool remembered = false;
  uint64_t asked = 0;
  {
    std::lock_guard state(state_mu_);
    old = tokens_;
    remembered = remember_;
    asked = session_;
  }
  // 1. Nothing to refresh with.
  if (old.refresh_token.empty())
    return apiError(401, "", msg::kSignInExpired, core::Delivery::not_sent);

  // 2. The saved record must not hold a refresh token while it is being exchanged: if
  //    this program died now, the next start would present a used one.
  const bool saved = remembered && store_;
  if (saved) {
    if (Error e = store_->Delete(ctx)) {
      std::lock_guard state(state_mu_);
      tokens_ = {};
      remember_ = false;
      return apiError(401, "", core::format(msg::kRefreshClearFailed, e.message()),
                      core::Delivery::not_sent);
    }
  }

  // 3. The exchange.
  Renewed answer;
  json::Value body = {{"refresh_token", old.refresh_token}};
  Error e = send(ctx, wire::post("/api/v1/auth/refresh", body, wire::into(answer)), "");

  // A sign-out that did not wait for this exchange has ended the session meanwhile:
  // whatever came back belongs to nobody and is neither kept nor saved.
  if (Session() != asked)
    return e ? e : apiError(401, "", msg::kSignInFirst, core::Delivery::not_sent);

  // 4. The site refused the refresh token: the session is over.
  if (const auto* api = e.as<APIError>(); api && (api->status() == 401 || api->status() == 403)) {
    forget(ctx);
    return e;
  }
  // 5. No verdict: the old tokens may still be good, so they go back where they were,
  //    whether or not the caller is still there (often it is the caller who left).
  if (e) {
    // The refresh's own failure is what the caller hears; a failed save only means
    // the next start finds no remembered session.
    if (saved) {
      (void)store_->Save(Context(), old);
      settle(asked);
    }
    return e;
  }
  // 6. Half a token pair cannot be used, and the old one is spent.
  if (answer.access_token.empty() || answer.refresh_token.empty()) {
    forget(ctx);
    return err(msg::kRefreshIncomplete);
  }
  // 7. The new pair, saved again when the session is remembered.
  Tokens next = old;
  next.access_token = std::move(answer.access_token);
  next.refresh_token = std::move(answer.refresh_token);
  next.expires_at = expiryIn(answer.expires_in);
  {
    std::lock_guard state(state_mu_);
    // Checked again with the pair going in: a sign-out may have come since.
    if (session_ != asked) return apiError(401, "", msg::kSignInFirst, core::Delivery::not_sent);
    next.user = tokens_.user;  // a profile read meanwhile may have renewed it
    tokens_ = next;
  }
  //    The old refresh token is spent, so the new pair is saved whether or not the
  //    caller is still there; the store's own time limit bounds it.
  if (saved) {
    if (store_->Save(Context(), next).state != SaveState::saved) {
      forget(ctx);
      return err(msg::kRefreshNotSaved);
    }
    settle(asked);
  }
  return {};
}

void Client::settle(uint64_t asked) {
  // A sign-out that did not wait for the refresh may have cleared the store before
  // the refresh saved into it: the record goes again.
  if (Session() != asked) (void)store_->Delete(Context());
}

// ---- signing in and out --------------------------------------------------------------

Result<User> Client::begin(const Context& ctx, bool remember, const detail::SignIn& answer) {
  if (answer.access_token.empty() || answer.user.id <= 0)
    return fail(sessionError(SessionTrouble::no_credentials, err(msg::kNoCredentials)));
  Tokens next{answer.access_token, answer.refresh_token, expiryIn(answer.expires_in), answer.user};
  if (store_) {
    if (remember) {
      SaveOutcome saved = store_->Save(ctx, next);
      switch (saved.state) {
        case SaveState::saved:
          break;
        case SaveState::failed:
          return fail(sessionError(SessionTrouble::not_saved, wrap(msg::kSaveFailed, saved.error)));
        case SaveState::uncertain:
          // Told it is not remembered; the store keeps a late record from being used.
          return fail(
              sessionError(SessionTrouble::not_saved, wrap(msg::kSaveUncertain, saved.error)));
      }
    } else if (Error e = store_->Delete(ctx)) {
      return fail(sessionError(SessionTrouble::not_cleared, wrap(msg::kClearFailed, e)));
    }
  }
  std::lock_guard state(state_mu_);
  tokens_ = std::move(next);
  remember_ = remember;
  ++session_;
  return tokens_.user;
}

Result<User> Client::Login(const Context& ctx, std::string_view email, std::string_view password,
                           bool remember) {
  auto held = TRY(mu_.acquire(ctx));
  detail::SignIn answer;
  json::Value body = {{"email", core::trim(email)}, {"password", std::string(password)}};
  TRY(send(ctx, wire::post("/api/v1/auth/login", body, wire::into(answer)), ""));
  if (answer.requires_2fa)
    return fail(sessionError(SessionTrouble::two_factor, err(msg::kTwoFactor)));
  return begin(ctx, remember, answer);
}

Error Client::Logout(const Context& ctx) {
  // Signing out here happens even for a caller whose time is up. When a refresh runs
  // and the caller cannot wait for it, the session ends here at once; the refresh
  // sees that and keeps nothing, and the site is not told.
  auto held = mu_.acquire(ctx);
  Error site;
  if (!held) {
    site = held.error();
  } else if (std::string refresh = tokens().refresh_token; !refresh.empty()) {
    json::Value body = {{"refresh_token", refresh}};
    site = send(ctx, wire::post("/api/v1/auth/logout", body), "");
  }
  signOut();
  if (store_) {
    if (Error e = store_->Delete(ctx)) {
      return sessionError(SessionTrouble::logout_not_cleared, wrap(msg::kLogoutStoreFailed, e));
    }
  }
  if (site) return sessionError(SessionTrouble::logout_unconfirmed, err(msg::kLogoutUnconfirmed));
  return {};
}

}  // namespace vel::platform
