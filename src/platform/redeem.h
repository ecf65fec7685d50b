/*
 * Declares the two records that the redemption calls decode from JSON: the answer to redeeming a
 * code, and one entry of the history. Each record's fields() pairs JSON keys with member pointers,
 * and the decoder fills the members through that table. Both are plain values that share no state.
 */
#pragma once
// Redemption codes: the answer of a redemption and the history.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.h"
#include "platform/account.h"

namespace vel::platform {

struct RedeemResult {
  std::string type;
  double value = 0;
  // The optional members keep an absent value apart from a real 0 or an empty name.
  std::optional<double> new_balance;
  std::optional<int64_t> new_concurrency;
  std::optional<int64_t> group_id;
  std::optional<std::string> group_name;
  std::optional<int64_t> validity_days;

  static constexpr auto fields() {
    using R = RedeemResult;
    // A new member needs an entry here as well, or it keeps its default whatever the site sends.
    return std::tuple{field("type", &R::type),
                      field("value", &R::value),
                      field("new_balance", &R::new_balance, omitEmpty),
                      field("new_concurrency", &R::new_concurrency, omitEmpty),
                      field("group_id", &R::group_id, omitEmpty),
                      field("group_name", &R::group_name, omitEmpty),
                      field("validity_days", &R::validity_days, omitEmpty)};
  }
};

struct Redemption {
  int64_t id = 0;
  std::string code;
  std::string type;
  double value = 0;
  std::string status;
  // Both times are kept as text and are not parsed here.
  std::optional<std::string> used_at;
  std::string created_at;
  std::optional<std::string> notes;
  std::optional<int64_t> group_id;
  // Held separately from group_id, so either can be present without the other.
  std::optional<Group> group;
  std::optional<int64_t> validity_days;

  static constexpr auto fields() {
    using R = Redemption;
    return std::tuple{field("id", &R::id),
                      field("code", &R::code),
                      field("type", &R::type),
                      field("value", &R::value),
                      field("status", &R::status),
                      field("used_at", &R::used_at, omitEmpty),
                      field("created_at", &R::created_at),
                      field("notes", &R::notes, omitEmpty),
                      field("group_id", &R::group_id, omitEmpty),
                      field("group", &R::group, omitEmpty),
                      field("validity_days", &R::validity_days, omitEmpty)};
  }
};

}  // namespace vel::platform
