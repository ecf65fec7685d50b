/*
 * Hashes and checks passwords, creates keys and prices usage entries for the in-memory state.
 * Nothing here locks: callers passing the live State must hold Site::mu.
 */
#include "standins/site/state.h"

#include <cmath>

#include <openssl/evp.h>

#include "core/crypto.h"
#include "core/text.h"

namespace vel::standins::site {

namespace {

std::string pbkdf2(std::string_view password, std::string_view salt, int64_t iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                    int(iterations), EVP_sha256(), sizeof out, out);
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

}  // namespace

// The result has four "$"-separated fields: scheme, iterations, salt in hex and 64 hex digits of
// hash. Storing the iterations keeps older hashes valid when the configured number changes.
std::string hashPassword(std::string_view password, int64_t iterations) {
  auto salt = core::randomBytes(16);
  std::string s = salt ? *salt : core::sha256Hex(password).substr(0, 16);
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + core::hexEncode(s) + "$" +
         pbkdf2(password, s, iterations);
}

bool checkPassword(std::string_view password, std::string_view stored) {
  auto parts = core::split(stored, '$');
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  const int64_t iterations = core::parseInt64(parts[1]).value_or(0);
  if (iterations < 1) return false;
  std::string salt;
  for (size_t i = 0; i + 1 < parts[2].size(); i += 2) {
    // Each pair of hex digits gives one salt byte; std::stoi throws if a pair does not start with
    // a number.
    salt.push_back(char(std::stoi(parts[2].substr(i, 2), nullptr, 16)));
  }
  return core::constantTimeEqual(pbkdf2(password, salt, iterations), parts[3]);
}

std::string emailKey(std::string_view email) {
  return core::toLower(core::trim(email));
}

double money(double v) {
  return std::round(v * 1e8) / 1e8;
}

// Presence decides, not value, so a personal rate of 0 overrides the group's.
double userRate(const Account& a, const Group& g) {
  auto it = a.group_rates.find(g.id);
  return it == a.group_rates.end() ? g.rate_multiplier : it->second;
}

Key& addKey(State& st, int64_t user, std::string name, std::optional<int64_t> group, Time now) {
  Key k;
  k.id = st.next_key++;
  k.user_id = user;
  auto secret = core::randomHex(24);
  k.key = "sk-" + (secret ? *secret : core::sha256Hex(std::to_string(k.id)).substr(0, 48));
  k.name = std::move(name);
  k.group_id = group;
  if (group) k.group_ids = {*group};
  k.created_at = now;
  const int64_t id = k.id;
  // The reference points into a std::map, so it survives later insertions and lasts until this key
  // is erased.
  return st.keys[id] = std::move(k);
}

// The group must exist, as at() throws otherwise. A positive per-call price replaces token prices
// entirely. At 0.000002 per input and 0.00001 per output token, 1000 in and 500 out cost 0.007; a
// rate of 1.5 makes actual_cost 0.0105. An unknown account pays the group's rate.
void charge(const State& st, UsageEntry& e) {
  const Group& g = st.groups.at(e.group_id);
  for (const auto& m : g.models) {
    if (m.name != e.model) continue;
    e.cost = m.per_call > 0
                 ? m.per_call
                 : m.input * double(e.input_tokens) + m.output * double(e.output_tokens) +
                       m.cache_read * double(e.cache_read_tokens) +
                       m.cache_write * double(e.cache_creation_tokens);
  }
  e.cost = money(e.cost);
  auto a = st.accounts.find(e.user_id);
  e.actual_cost =
      money(e.cost * (a == st.accounts.end() ? g.rate_multiplier : userRate(a->second, g)));
}

}  // namespace vel::standins::site
