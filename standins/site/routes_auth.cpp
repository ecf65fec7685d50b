// Sessions, sign-up and recovery: /api/v1/auth/* and the public settings.

#include <atomic>

#include "core/crypto.h"
#include "core/text.h"
#include "core/url.h"
#include "standins/site/wire.h"

namespace vel::standins::site {

namespace {

using std::chrono::seconds;

// Makes the secret part of tokens; the prefix tells the kinds apart.
std::string newSecret(std::string_view prefix) {
  // Keeps two fallback secrets different even when both are made within one clock tick.
  static std::atomic<uint64_t> fallback{0};
  auto hex = core::randomHex(32);
  if (hex) return std::string(prefix) + *hex;
  // The system's random source failing is not worth stopping a test for.
  return std::string(prefix) +
         core::sha256Hex(
             std::to_string(fallback++) +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
}

bool emailShape(std::string_view e) {
  auto at = e.find('@');
  if (at == std::string_view::npos || at == 0 || e.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  for (char c : e) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
  }
  auto domain = e.substr(at + 1);
  auto dot = domain.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < domain.size();
}

size_t characters(std::string_view s) {
  size_t n = 0;
  // Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx). An "é" is stored as
  // C3 A9 and counts once, so password lengths are measured in characters, not bytes.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Parses the stored text on each call and returns a copy. Text that isn't a JSON object gives an
// empty object, so every setting then takes its caller's default.
Value settingsOf(const State& st) {
  auto v = json::parse(st.settings);
  return v && v->is_object() ? *v : Value::object();
}

bool setting(const Value& s, const char* key, bool def) {
  auto it = s.find(key);
  // A value of another type, such as 1 or "true", counts as missing and gives the default.
  return it != s.end() && it->is_boolean() ? it->get<bool>() : def;
}

// A fresh token pair of a sign-in family.
Value issue(Call& c, const Account& a, int64_t family) {
  // The state is keyed by the hashes, so the plain tokens exist just in this answer. A later
  // lookup must hash what the client sends in the same way.
  std::string access = newSecret("vat_");
  std::string refresh = newSecret("vrt_");
  c.st.access[core::sha256Hex(access)] =
      AccessToken{family, a.id, c.now + seconds(c.st.rules.access_ttl)};
  c.st.refresh[core::sha256Hex(refresh)] =
      RefreshToken{family, a.id, c.now + seconds(c.st.rules.refresh_ttl), false};
  Value v = Value::object();
  v["access_token"] = access;
  v["refresh_token"] = refresh;
  v["expires_in"] = c.st.rules.access_ttl;
  v["token_type"] = "Bearer";
  return v;
}

Value signIn(Call& c, const Account& a) {
  // A family stands for one sign-in. Refreshing issues new pairs under the same number, so
  // revoking the family ends the whole chain and leaves the user's other sign-ins alone.
  int64_t family = c.st.next_family++;
  c.st.families[family] = Family{a.id, false};
  Value v = issue(c, a, family);
  v["requires_2fa"] = false;
  v["user"] = userJson(a);
  return v;
}

void revokeAll(State& st, int64_t user) {
  for (auto& [id, f] : st.families) {
    // Marked rather than erased, so that refresh() can still find the tokens and answer
    // TOKEN_REVOKED instead of calling them unknown.
    if (f.user_id == user) f.revoked = true;
  }
}

// "" when the promotion can be used, else the site's reason.
std::string promoProblem(const State& st, std::string_view code) {
  // The map's keys must be in upper case for this to find them: " spring " is looked up as
  // "SPRING".
  auto it = st.promos.find(core::toUpper(core::trim(code)));
  if (it == st.promos.end()) return "PROMO_CODE_NOT_FOUND";
  const PromoCode& p = it->second;
  if (p.status == "expired") return "PROMO_CODE_EXPIRED";
  if (p.status == "disabled") return "PROMO_CODE_DISABLED";
  // Zero or less means no limit. With a limit of 3, a code used twice still passes and one used
  // three times is refused.
  if (p.max_uses > 0 && p.used >= p.max_uses) return "PROMO_CODE_MAX_USED";
  return "";
}

// Applies the same key form and limit rule as promoProblem. It just looks; registerAccount does
// the counting.
bool invitationUsable(const State& st, std::string_view code) {
  auto it = st.invitations.find(core::toUpper(core::trim(code)));
  return it != st.invitations.end() &&
         (it->second.max_uses <= 0 || it->second.used < it->second.max_uses);
}

std::string promoMessage(std::string_view reason) {
  if (reason == "PROMO_CODE_NOT_FOUND") return "promo code not found";
  if (reason == "PROMO_CODE_EXPIRED") return "promo code has expired";
  if (reason == "PROMO_CODE_DISABLED") return "promo code is disabled";
  if (reason == "PROMO_CODE_MAX_USED") return "promo code has reached its usage limit";
  return "invalid promo code";
}

// Checks the password before the account's status, so a caller without the right password isn't
// told that an account is inactive.
Reply login(Call& c) {
  Reply bad;
  auto body = bodyObject(c.req, bad);
  if (!body) return bad;
  std::string email = core::trim(text(*body, "email"));
  std::string password = text(*body, "password");
  if (email.empty()) return failure(400, "INVALID_REQUEST", "email is required");
  if (password.empty()) return failure(400, "PASSWORD_REQUIRED", "password is required");
  auto id = c.st.account_by_email.find(emailKey(email));
  // An unknown address and a wrong password get the same answer. The end test must stay first,
  // because the second half reads the entry.
  if (id == c.st.account_by_email.end() ||
      !checkPassword(password, c.st.accounts.at(id->second).password_hash)) {
    c.site.count("login.refused");
    return failure(401, "INVALID_CREDENTIALS", "invalid email or password");
  }
  Account& a = c.st.accounts.at(id->second);
  if (a.status != "active") return failure(403, "USER_NOT_ACTIVE", "user is not active");
  if (a.requires_2fa) {
    Value v = Value::object();
    v["requires_2fa"] = true;
    v["temp_token"] = newSecret("v2fa_");
    v["user_email_masked"] = a.email.substr(0, 1) + "***" + a.email.substr(a.email.find('@'));
    c.site.count("login.2fa");
    return ok(v);
  }
  c.site.count("login.ok");
  return ok(signIn(c, a));
}

// Trades a refresh token for a new pair in the same family, once per token. If A yields B and A is
// then sent again, A is refused as reused; with revoke_family_on_reuse on, the family ends too and
// B gets TOKEN_REVOKED.
Reply refresh(Call& c) {
  Reply bad;
  auto body = bodyObject(c.req, bad);
  if (!body) return bad;
  std::string token = text(*body, "refresh_token");
  if (token.empty()) return failure(400, "INVALID_REQUEST", "refresh_token is required");
  auto it = c.st.refresh.find(core::sha256Hex(token));
  if (it == c.st.refresh.end()) {
    return failure(401, "INVALID_REFRESH_TOKEN", "invalid refresh token");
  }
  RefreshToken& r = it->second;
  Family& fam = c.st.families[r.family];
  // Tested before revocation and expiry, so a replay is reported and counted as one even when the
  // family has already ended.
  if (r.used) {
    // A replayed refresh token means the pair leaked or a client misbehaved: end the
    // whole sign-in, as careful sites do.
    if (c.st.rules.revoke_family_on_reuse) fam.revoked = true;
    c.site.count("refresh.reused");
    return failure(401, "REFRESH_TOKEN_REUSED", "refresh token has already been used");
  }
  if (fam.revoked) return failure(401, "TOKEN_REVOKED", "session has been signed out");
  // A token is expired from the exact moment of its expiry on.
  if (c.now >= r.expires) return failure(401, "REFRESH_TOKEN_EXPIRED", "refresh token has expired");
  auto acc = c.st.accounts.find(r.user_id);
  if (acc == c.st.accounts.end())
    return failure(401, "INVALID_REFRESH_TOKEN", "invalid refresh token");
  if (acc->second.status != "active") return failure(403, "USER_NOT_ACTIVE", "user is not active");
  // Set after the last check, so a refused request doesn't use up the token.
  r.used = true;
  c.site.count("refresh.ok");
  return ok(issue(c, acc->second, r.family));
}

Reply logout(Call& c) {
  Reply bad;
  auto body = bodyObject(c.req, bad);
  if (!body) return bad;
  auto it = c.st.refresh.find(core::sha256Hex(text(*body, "refresh_token")));
  // Ends the whole sign-in through its family, whichever of its refresh tokens is sent. An unknown
  // token still gets an ok, so repeating a logout does no harm.
  if (it != c.st.refresh.end()) c.st.families[it->second.family].revoked = true;
  c.site.count("logout.ok");
  return ok(nullptr);
}

// Stores one code per address and writes it to the site's log, where a test can pick it up.
// Settings and address are checked before the slot is touched, so those refusals leave an earlier
// code as it was.
Reply sendVerifyCode(Call& c) {
  Reply bad;
  auto body = bodyObject(c.req, bad);
  if (!body) return bad;
  std::string email = core::trim(text(*body, "email"));
  if (!emailShape(email)) return failure(400, "INVALID_EMAIL", "invalid email address");
  Value s = settingsOf(c.st);
  if (!setting(s, "registration_enabled", true) || setting(s, "backend_mode_enabled", false)) {
    return failure(403, "REGISTRATION_DISABLED", "registration is disabled");
  }
  if (!c.st.rules.email_configured) {
    return failure(400, "EMAIL_NOT_CONFIGURED", "email service is not configured");
  }
  if (c.st.account_by_email.count(emailKey(email))) {
    return failure(409, "EMAIL_EXISTS", "email already registered");
  }
  auto& slot = c.st.verify_codes[emailKey(email)];
  // The lookup above creates an empty slot for a new address; an empty code therefore means that
  // none was sent, and the cooldown doesn't apply.
  if (!slot.code.empty() && c.now < slot.sent + seconds(c.st.rules.verify_cooldown)) {
    // Rounded down to whole seconds: with a cooldown of 60 and a code sent 12.5 seconds ago, the
    // client is told 47.
    auto wait =
        std::chrono::duration_cast<seconds>(slot.sent + seconds(c.st.rules.verify_cooldown) - c.now)
            .count();
    return failure(400, "VERIFY_CODE_TOO_FREQUENT",
                   format("please wait %d seconds before requesting another code", wait));
  }
  uint32_t n = 0;
  if (auto raw = core::randomBytes(4)) {
    // Joins the four bytes into one 32-bit number, first byte highest.
    for (unsigned char b : *raw) n = (n << 8) | b;
  }
  char code[8];
  // Keeps six digits and pads with zeros: 1234567 gives "234567" and 4711 gives "004711". Eight
  // bytes hold that and the terminator.
  std::snprintf(code, sizeof code, "%06u", n % 1000000);
  // Replaces the whole slot, so an earlier code stops working and the count of wrong attempts
  // starts again at 0.
  slot = VerifyCode{code, c.now, c.now + seconds(c.st.rules.verify_ttl), 0};
  c.site.log("verification code for " + email + ": " + code);
  c.site.count("verify.sent");
  Value v = Value::object();
  v["countdown"] = c.st.rules.verify_cooldown;
  return ok(v);
}

// Reports an unusable code inside a successful answer, with valid false and the reason in
// error_code. Checking a code doesn't use it up.
Reply validatePromo(Call& c) {
  Reply bad;
  auto body = bodyObject(c.req, bad);
  if (!body) return bad;
  std::string code = core::trim(text(*body, "code"));
  std::string problem = code.empty() ? "PROMO_CODE_INVALID" : promoProblem(c.st, code);
  // Asked after the lookup, so with promotions off a good code becomes PROMO_CODE_INVALID while an
  // unknown one keeps its own reason.
  if (problem.empty() && !setting(settingsOf(c.st), "promo_code_enabled", false)) {
    problem = "PROMO_CODE_INVALID";
  }
  Value v = Value::object();
  v["valid"] = problem.empty();
  // The code is already trimmed, so this is the key promoProblem found and at() can't fail.
  v["bonus_amount"] = problem.empty() ? c.st.promos.at(core::toUpper(code)).bonus : 0.0;
  v["error_code"] = problem;
  return ok(v);
}

Reply validateInvitation(Call& c) {
  Reply bad;
  auto body = bodyObject(c.req, bad);
  if (!body) return bad;
  std::string code = core::trim(text(*body, "code"));
  bool valid = !code.empty() && invitationUsable(c.st, code);
  Value v = Value::object();
  v["valid"] = valid;
  v["error_code"] = valid ? "" : "INVITATION_CODE_INVALID";
  return ok(v);
}

// Why this address may not register, as a refusal; nullopt when it may.
std::optional<Reply> addressRefusal(const State& st, const Value& s, const std::string& email) {
  std::string key = emailKey(email);
  std::string local = key.substr(0, key.find('@'));
  std::string domain = key.substr(key.find('@') + 1);
  for (const auto& r : st.rules.reserved_emails) {
    // Compared with the emailKey form, so reserved addresses must be listed in that form.
    if (r == key) return failure(400, "EMAIL_RESERVED", "this email address is reserved");
  }
  bool quota = setting(s, "registration_email_domain_quota_enabled", false);
  auto list = s.find("registration_email_suffix_whitelist");
  // The domain quota takes the place of the suffix list: with the quota on, the list is ignored. A
  // missing or empty list allows every domain, but a list without a usable entry allows none.
  if (!quota && list != s.end() && list->is_array() && !list->empty()) {
    bool allowed = false;
    for (const auto& suffix : *list) {
      if (!suffix.is_string()) continue;
      std::string sfx = core::toLower(core::trim(suffix.get<std::string>()));
      if (!sfx.empty() && sfx[0] == '@') sfx = sfx.substr(1);
      // The added dot keeps the match on a label boundary: "example.com" or "@example.com" admits
      // mail.example.com but not badexample.com.
      if (!sfx.empty() && (domain == sfx || core::endsWith(domain, "." + sfx))) allowed = true;
    }
    if (!allowed) {
      return failure(400, "EMAIL_SUFFIX_NOT_ALLOWED", "email domain is not allowed to register");
    }
  }
  // A plus sign counts as an alias on any domain, a dot just on the two Gmail domains, where dots
  // make no difference to delivery.
  if (st.rules.alias_check && (local.find('+') != std::string::npos ||
                               ((domain == "gmail.com" || domain == "googlemail.com") &&
                                local.find('.') != std::string::npos))) {
    return failure(400, "EMAIL_ALIAS_NOT_ALLOWED", "email aliases are not allowed");
  }
  if (st.account_by_email.count(key))
    return failure(409, "EMAIL_EXISTS", "email already registered");
  if (quota) {
    int64_t used = 0;
    // The '@' limits the count to this exact domain, without its subdomains. With a quota of 2,
    // the third address is refused.
    for (const auto& [e, id] : st.account_by_email) used += core::endsWith(e, "@" + domain);
    if (used >= st.rules.domain_quota) {
      return failure(403, "EMAIL_DOMAIN_REGISTRATION_LIMIT",
                     "registration quota for this email domain is used up");
    }
  }
  return std::nullopt;
}

// Checks a code without consuming it. registerAccount erases it at the end, so a person refused
// over an invitation or promotion can try again with the same code.
std::optional<Reply> codeRefusal(Call& c, const std::string& email, const std::string& given) {
  if (given.empty()) return failure(400, "VERIFY_CODE_REQUIRED", "verification code is required");
  auto it = c.st.verify_codes.find(emailKey(email));
  if (it == c.st.verify_codes.end() || c.now >= it->second.expires) {
    return failure(400, "INVALID_VERIFY_CODE", "invalid or expired verification code");
  }
  if (!core::constantTimeEqual(it->second.code, given)) {
    // With a limit of 5, four wrong codes get the plain refusal and the fifth erases the entry;
    // after that even the right code is refused until a new one is sent.
    if (++it->second.attempts >= c.st.rules.verify_max_attempts) {
      c.st.verify_codes.erase(it);
      return failure(400, "VERIFY_CODE_MAX_ATTEMPTS", "too many wrong codes; request a new one");
    }
    return failure(400, "INVALID_VERIFY_CODE", "invalid or expired verification code");
  }
  return std::nullopt;
}

// Runs every check before it changes accounts, promotions or invitations, so a refusal leaves
// those as they were. A wrong verification code is the exception that leaves a trace, as
// codeRefusal counts it. New checks belong above the point where the account is built.
Reply registerAccount(Call& c) {
  Reply bad;
  auto body = bodyObject(c.req, bad);
  if (!body) return bad;
  Value s = settingsOf(c.st);
  if (!setting(s, "registration_enabled", true) || setting(s, "backend_mode_enabled", false)) {
    return failure(403, "REGISTRATION_DISABLED", "registration is disabled");
  }
  std::string email = core::trim(text(*body, "email"));
  std::string password = text(*body, "password");
  if (!emailShape(email)) return failure(400, "INVALID_EMAIL", "invalid email address");
  if (password.empty()) return failure(400, "PASSWORD_REQUIRED", "password is required");
  if (characters(password) < 6) {
    return failure(400, "PASSWORD_TOO_SHORT", "password must be at least 6 characters");
  }
  if (auto refused = addressRefusal(c.st, s, email)) return *refused;
  const bool verify = setting(s, "email_verify_enabled", true);
  if (verify) {
    if (auto refused = codeRefusal(c, email, core::trim(text(*body, "verify_code")))) {
      return *refused;
    }
  }
  std::string invitation = core::trim(text(*body, "invitation_code"));
  // With invitations off, a code that was sent is neither checked nor counted.
  const bool invitations = setting(s, "invitation_code_enabled", false);
  if (invitations) {
    if (invitation.empty()) {
      return failure(400, "INVITATION_CODE_REQUIRED", "an invitation code is required");
    }
    if (!invitationUsable(c.st, invitation)) {
      return failure(400, "INVITATION_CODE_INVALID", "invalid or used invitation code");
    }
  }
  std::string promo = core::trim(text(*body, "promo_code"));
  // A promotion is optional: an empty code, or any code while the feature is off, is ignored
  // rather than refused.
  const bool promos = setting(s, "promo_code_enabled", false) && !promo.empty();
  if (promos) {
    if (std::string problem = promoProblem(c.st, promo); !problem.empty()) {
      return failure(400, problem, promoMessage(problem));
    }
  }

  Account a;
  a.id = c.st.next_user++;
  a.email = email;
  a.username = email.substr(0, email.find('@'));
  a.password_hash = hashPassword(password, c.st.rules.password_iterations);
  a.created_at = c.now;
  if (promos) {
    // promoProblem has found this same key within this request, so at() can't throw; the
    // invitation below relies on its own check in the same way.
    PromoCode& p = c.st.promos.at(core::toUpper(promo));
    ++p.used;
    a.balance = p.bonus;
  }
  if (invitations) ++c.st.invitations.at(core::toUpper(invitation)).used;
  if (verify) c.st.verify_codes.erase(emailKey(email));
  c.st.account_by_email[emailKey(email)] = a.id;
  // The move empties the local account, so the code after it must use the stored one.
  Account& stored = c.st.accounts[a.id] = std::move(a);
  c.site.count("register.ok");
  return ok(signIn(c, stored));
}

Reply forgotPassword(Call& c) {
  Reply bad;
  auto body = bodyObject(c.req, bad);
  if (!body) return bad;
  Value s = settingsOf(c.st);
  if (!setting(s, "password_reset_enabled", true) || setting(s, "backend_mode_enabled", false)) {
    return failure(403, "PASSWORD_RESET_DISABLED", "password reset is disabled");
  }
  std::string email = core::trim(text(*body, "email"));
  if (!emailShape(email)) return failure(400, "INVALID_EMAIL", "invalid email address");
  // Refused before the account lookup, so this answer doesn't depend on whether the address is
  // known either.
  if (!c.st.rules.email_configured) {
    return failure(400, "EMAIL_NOT_CONFIGURED", "email service is not configured");
  }
  // The answer is the same for unknown addresses, so it tells nobody who has an account.
  if (auto id = c.st.account_by_email.find(emailKey(email)); id != c.st.account_by_email.end()) {
    const Account& a = c.st.accounts.at(id->second);
    std::string token = newSecret("").substr(0, 48);
    core::QueryValues q{{"email", {a.email}}, {"token", {token}}};
    std::string link = c.site.baseUrl() + "/reset-password?" + core::encodeQuery(q);
    // There is one entry per address, so a new request makes the previous link useless.
    c.st.resets[emailKey(email)] =
        ResetToken{token, link, c.now + seconds(c.st.rules.reset_ttl), false};
    c.site.log("password reset link for " + a.email + ": " + link);
    c.site.count("reset.sent");
  }
  Value v = Value::object();
  v["message"] = "if the address is registered, a reset link has been sent";
  return ok(v);
}

// The password rules come first, so a password that is too short doesn't use up the reset token.
Reply resetPassword(Call& c) {
  Reply bad;
  auto body = bodyObject(c.req, bad);
  if (!body) return bad;
  std::string email = core::trim(text(*body, "email"));
  std::string token = text(*body, "token");
  std::string password = text(*body, "new_password");
  if (password.empty()) return failure(400, "PASSWORD_REQUIRED", "new password is required");
  if (characters(password) < 6) {
    return failure(400, "PASSWORD_TOO_SHORT", "password must be at least 6 characters");
  }
  auto it = c.st.resets.find(emailKey(email));
  auto id = c.st.account_by_email.find(emailKey(email));
  // The end tests must come before the reads of the entry. Every cause gets the same answer, so
  // the caller can't tell an unknown address from a wrong, used or expired token.
  if (it == c.st.resets.end() || id == c.st.account_by_email.end() || it->second.used ||
      c.now >= it->second.expires || token.empty() ||
      !core::constantTimeEqual(it->second.token, token)) {
    return failure(400, "INVALID_RESET_TOKEN", "invalid or expired reset token");
  }
  // The entry stays but is spent, so a link works once.
  it->second.used = true;
  Account& a = c.st.accounts.at(id->second);
  a.password_hash = hashPassword(password, c.st.rules.password_iterations);
  // A new password ends every sign-in made with the old one.
  revokeAll(c.st, a.id);
  c.site.count("reset.ok");
  return ok(nullptr);
}

Reply publicSettings(Call& c) {
  return ok(settingsOf(c.st));
}

}  // namespace

void addAuthRoutes(std::vector<Route>& routes) {
  // Handlers are plain functions without captures; they reach the request, the state and the site
  // through the Call.
  auto post = [&](const char* path, Reply (*h)(Call&)) {
    routes.push_back({"POST", path, Style::envelope, h});
  };
  post("/api/v1/auth/login", login);
  post("/api/v1/auth/refresh", refresh);
  post("/api/v1/auth/logout", logout);
  post("/api/v1/auth/register", registerAccount);
  post("/api/v1/auth/send-verify-code", sendVerifyCode);
  post("/api/v1/auth/validate-promo-code", validatePromo);
  post("/api/v1/auth/validate-invitation-code", validateInvitation);
  post("/api/v1/auth/forgot-password", forgotPassword);
  post("/api/v1/auth/reset-password", resetPassword);
  routes.push_back({"GET", "/api/v1/settings/public", Style::envelope, publicSettings});
}

}  // namespace vel::standins::site
