#pragma once
// The signed-in session and the contract of its persistence.

#include <cstdint>
#include <optional>
#include <string>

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

// Where a remembered sign-in is kept (the system's secret store outside fixture mode).
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The saved tokens, or empty tokens and no error when nothing is saved.
  virtual Result<Tokens> Load() = 0;
  // Replaces the saved record.
  virtual Error Save(const Tokens& tokens) = 0;
  // Removes the saved record; no error when there is none.
  virtual Error Delete() = 0;
};

}  // namespace vel::platform
