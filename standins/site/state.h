#pragma once
// The stand-in site's whole state, kept in memory and guarded by one mutex (Site::mu).
// Records hold what the routes need; prices and public settings stay as the JSON text
// the scenario gave, because the routes hand them out as they are.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace vel::standins::site {

struct PlazaModel {
  std::string name;
  std::string display_name;
  std::string pricing;           // JSON text of the site price, "" when none
  std::string official_pricing;  // JSON text of the vendor's list price, "" when none
  std::string long_context_basis;
  // Base prices used to charge the request log (USD per token or per call).
  double input = 0, output = 0, cache_read = 0, cache_write = 0, per_call = 0;
};

struct Group {
  int64_t id = 0;
  std::string name, description, platform;
  double rate_multiplier = 1;
  std::string status = "active";
  bool allow_messages_dispatch = false;
  bool allow_image_generation = false;
  bool image_rate_independent = false;
  double image_rate_multiplier = 1;
  bool video_rate_independent = false;
  double video_rate_multiplier = 1;
  bool in_plaza = true;
  bool exclusive = false;  // only users who list it may use it
  std::vector<PlazaModel> models;
};

struct Account {
  int64_t id = 0;
  std::string email, username;
  std::string password_hash;
  double balance = 0;
  std::string status = "active";
  int64_t concurrency = 5;
  bool requires_2fa = false;
  std::vector<int64_t> group_ids;         // extra (exclusive) groups this user may use
  std::map<int64_t, double> group_rates;  // personal multipliers per group
  Time created_at{};
  bool first_deposit_done = false;
};

// A sign-in and every token pair refreshed from it.
struct Family {
  int64_t user_id = 0;
  bool revoked = false;
};

struct AccessToken {
  int64_t family = 0;
  int64_t user_id = 0;
  Time expires{};
};

struct RefreshToken {
  int64_t family = 0;
  int64_t user_id = 0;
  Time expires{};
  bool used = false;  // exchanged already: presenting it again is a replay
};

struct VerifyCode {
  std::string code;
  Time sent{}, expires{};
  int attempts = 0;
};

struct ResetToken {
  std::string token, link;
  Time expires{};
  bool used = false;
};

struct PromoCode {
  std::string code;
  double bonus = 0;
  std::string status = "active";  // active, disabled, expired
  int64_t max_uses = 0;           // 0 = unlimited
  int64_t used = 0;
};

struct InvitationCode {
  std::string code;
  int64_t max_uses = 1;
  int64_t used = 0;
};

struct Key {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string key, name;
  std::optional<int64_t> group_id;
  std::vector<int64_t> group_ids;
  std::string status = "active";
  std::optional<std::string> expires_at;  // kept as text: tests may seed broken ones
  std::optional<std::string> last_used_at;
  Time created_at{};
};

struct IdempotentCreation {
  std::string fingerprint;  // what was asked
  std::string answer;       // JSON text of the first answer's data
};

struct Order {
  int64_t id = 0;
  int64_t user_id = 0;
  double amount = 0, pay_amount = 0, bonus_amount = 0, credit = 0;
  std::string currency = "CNY";
  std::string status = "PENDING";
  std::string payment_type, order_type = "balance";
  std::string pay_url, qr_code;
  Time created_at{}, expires_at{};
  std::optional<Time> paid_at, completed_at;
  bool hold = false;  // moves only on a control call
};

struct RedeemCode {
  int64_t id = 0;
  std::string code, type = "balance";
  double value = 0;
  std::string status = "unused";  // unused, used, expired, disabled, locked
  std::optional<int64_t> used_by;
  std::optional<Time> used_at;
  Time created_at{};
  std::string notes;
  std::optional<int64_t> group_id;
  std::optional<int64_t> validity_days;
};

struct UsageEntry {
  int64_t id = 0;
  int64_t user_id = 0;
  int64_t key_id = 0;
  int64_t group_id = 0;
  std::string model;
  Time created_at{};
  int64_t input_tokens = 0, output_tokens = 0, cache_creation_tokens = 0, cache_read_tokens = 0;
  double cost = 0, actual_cost = 0;
  std::optional<int64_t> duration_ms, first_token_ms;
};

struct MonitorComponent {
  std::string id;
  int64_t group_id = 0;
  std::string name, description, model, status = "operational";
  std::string cells;  // one letter per interval, oldest first: o d x i u, "-" for none
};

struct MonitorCategory {
  std::string name;
  std::vector<MonitorComponent> components;
};

struct Monitor {
  std::string mode = "enabled";  // enabled, disabled, mismatch
  int64_t interval_minutes = 5;
  std::string availability_range = "24h";
  int64_t open_incidents = 0;
  std::string featured;  // component id, "" for none
  std::vector<MonitorCategory> categories;
};

struct PaymentMethod {
  std::string payment_type, display_name, currency = "CNY";
  double single_min = 0, single_max = 0;
};

struct Checkout {
  std::vector<PaymentMethod> methods;
  bool balance_disabled = false;
  double balance_recharge_multiplier = 1;
  double recharge_fee_rate = 0;
  std::vector<std::pair<double, double>> bonus_tiers;  // min amount, percent
  std::string bonus_mode = "bonus";
  std::string bonus_notice, help_text;
  std::string pay_url_base = "https://pay.velloran.test/cashier";
  int64_t order_ttl_seconds = 1800;
  int64_t paid_after_seconds = 10;      // 0 = only on a control call
  int64_t completed_after_seconds = 5;  // after payment
};

struct Chain {
  std::string id, name, short_name, family;
  std::vector<std::string> tokens;
  bool recommended = false;
  std::string hint;
  std::string min_deposit_usdt = "5";
  int64_t required_confirmations = 12;
};

struct Deposit {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string chain_id, token_symbol, tx_hash, amount_usdt;
  int64_t confirmations = 0, required_confirmations = 12;
  std::string status = "confirming";  // confirming, crediting, credited, below_minimum
  double rate_cny_per_usdt = 0, credit_usd = 0;
  std::string bonus_status;
  double bonus_usd = 0;
  Time created_at{}, stepped_at{};
};

struct Usdt {
  bool visible = true;
  double fee_percent = 0, bonus_usd = 0;
  std::vector<std::string> supported_tokens;
  double market_rate_cny = 7.2, multiplier = 1, rmb_to_usd_ratio = 1;
  std::string source = "stand-in";
  bool first_bonus_on = false;
  double first_bonus_usd = 0;
  int64_t confirm_seconds = 3;  // one confirmation per this many seconds
  std::vector<Chain> chains;
};

struct SiteRules {
  int64_t access_ttl = 3600;
  int64_t refresh_ttl = 7 * 24 * 3600;
  int64_t verify_cooldown = 60;
  int64_t verify_ttl = 600;
  int64_t verify_max_attempts = 5;
  int64_t reset_ttl = 1800;
  int64_t password_iterations = 20000;
  bool email_configured = true;
  bool revoke_family_on_reuse = true;
  bool alias_check = true;
  int64_t domain_quota = 3;
  std::vector<std::string> reserved_emails;
  int64_t redeem_failures_allowed = 10;  // per user per 10 minutes
};

struct State {
  SiteRules rules;
  std::string settings;  // JSON object text of the public settings
  Checkout checkout;
  Usdt usdt;
  Monitor monitor;

  std::map<int64_t, Group> groups;
  std::map<int64_t, Account> accounts;
  std::map<std::string, int64_t> account_by_email;  // lower-cased e-mail
  std::map<int64_t, Family> families;
  std::map<std::string, AccessToken> access;          // by SHA-256 of the token
  std::map<std::string, RefreshToken> refresh;        // by SHA-256 of the token
  std::map<std::string, VerifyCode> verify_codes;     // by lower-cased e-mail
  std::map<std::string, ResetToken> resets;           // by lower-cased e-mail
  std::map<std::string, PromoCode> promos;            // by upper-cased code
  std::map<std::string, InvitationCode> invitations;  // by upper-cased code
  std::map<int64_t, Key> keys;
  std::map<std::string, IdempotentCreation> idempotency;  // by "user:key"
  std::map<int64_t, Order> orders;
  std::map<std::string, RedeemCode> redeem_codes;  // by upper-cased code
  std::map<int64_t, std::vector<Time>> redeem_failures;
  std::vector<UsageEntry> usage;
  std::map<int64_t, Deposit> deposits;

  int64_t next_user = 1000, next_family = 1, next_key = 10000, next_order = 90000,
          next_redeem = 1000, next_usage = 1000000, next_deposit = 7000;
};

// Loads a scenario (JSON text) into a fresh state; `now` anchors its relative times.
Result<State> loadScenario(std::string_view text, Time now);

// The scenario shipped with the stand-in.
std::string defaultScenario();

// Password hashing (PBKDF2-HMAC-SHA256 with a random salt).
std::string hashPassword(std::string_view password, int64_t iterations);
bool checkPassword(std::string_view password, std::string_view stored);

// Lower-cased ASCII e-mail with white space trimmed.
std::string emailKey(std::string_view email);

// The user's rate multiplier for a group: their own when they have one.
double userRate(const Account& a, const Group& g);
// A new key of `user` with a fresh secret, bound to `group` when one is given.
Key& addKey(State& st, int64_t user, std::string name, std::optional<int64_t> group, Time now);

// Prices a usage entry by its group's model list (a model not listed keeps the cost it
// has) and the user's rate for the group.
void charge(const State& st, UsageEntry& e);

// Rounds money to 1e-8 so sums stay readable.
double money(double v);

}  // namespace vel::standins::site
