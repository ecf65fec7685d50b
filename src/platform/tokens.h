#pragma once
// The signed-in session and the contract of its persistence.

#include <cstdint>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/record.h"
#include "core/result.h"
#include "core/time.h"

namespace vel::platform {

// The site's user record.
struct User {
  int64_t id = 0;
  std::string email;
  std::string username;
  double balance = 0;  // US dollars

  static constexpr auto fields() {
    return std::tuple{field("id", &User::id), field("email", &User::email),
                      field("username", &User::username), field("balance", &User::balance)};
  }
};

// The signed-in session; also the stored form of a remembered sign-in.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  Time expires_at{};  // the zero time counts as expired
  User user;

  bool empty() const { return access_token.empty() && refresh_token.empty(); }

  static constexpr auto fields() {
    return std::tuple{field("access_token", &Tokens::access_token),
                      field("refresh_token", &Tokens::refresh_token),
                      field("expires_at", &Tokens::expires_at), field("user", &Tokens::user)};
  }
};

// How a save ended.
enum class SaveState {
  saved,   // the store holds the record
  failed,  // it does not
  // The call was cut short (its time limit, or the caller's context) while the store
  // was at it, and the store may still complete it. Callers treat it as not saved and
  // say so; the store sees to it that a record that lands late is never used.
  uncertain,
};

struct SaveOutcome {
  SaveState state = SaveState::saved;
  Error error;  // why, unless saved
};

// Where a remembered sign-in is kept (the system's secret store outside fixture mode).
// Every call gives up when its context ends (an unlock prompt nobody answers).
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The saved tokens, or empty tokens and no error when nothing is saved.
  virtual Result<Tokens> Load(const Context& ctx) = 0;
  // Replaces the saved record.
  virtual SaveOutcome Save(const Context& ctx, const Tokens& tokens) = 0;
  // Removes the saved record; no error when there is none.
  virtual Error Delete(const Context& ctx) = 0;
};

}  // namespace vel::platform
