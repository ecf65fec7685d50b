#pragma once
// The user's groups, site API keys and the models a group's relay lists.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/time.h"

namespace vel::platform {

// A group of models open to the user (a "channel" on the page).
struct Group {
  int64_t id = 0;
  std::string name;
  std::string description;
  std::string platform;  // anthropic, openai, gemini, antigravity, grok, ...
  double rate_multiplier = 0;
  std::string status;
  bool allow_messages_dispatch = false;
  bool allow_image_generation = false;

  static constexpr auto fields() {
    return std::tuple{field("id", &Group::id),
                      field("name", &Group::name),
                      field("description", &Group::description),
                      field("platform", &Group::platform),
                      field("rate_multiplier", &Group::rate_multiplier),
                      field("status", &Group::status),
                      field("allow_messages_dispatch", &Group::allow_messages_dispatch),
                      field("allow_image_generation", &Group::allow_image_generation)};
  }
};

// A site API key. `key` is the secret itself: it never goes into a message.
struct Key {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string key;
  std::string name;
  std::optional<int64_t> group_id;
  std::vector<int64_t> group_ids;
  std::string status;
  std::optional<std::string> expires_at;  // RFC 3339
  std::optional<std::string> last_used_at;
  std::optional<Group> group;

  // Bound to exactly this group: a key bound to several groups belongs to none of them.
  bool InGroup(int64_t groupId) const;
  // Active, with its secret, and not expired at `now` (an unreadable expiry counts as
  // expired).
  bool Usable(Time now = std::chrono::system_clock::now()) const;

  static constexpr auto fields() {
    return std::tuple{field("id", &Key::id),
                      field("user_id", &Key::user_id),
                      field("key", &Key::key),
                      field("name", &Key::name),
                      field("group_id", &Key::group_id),
                      field("group_ids", &Key::group_ids),
                      field("status", &Key::status),
                      field("expires_at", &Key::expires_at),
                      field("last_used_at", &Key::last_used_at),
                      field("group", &Key::group, omitEmpty)};
  }
};

// One model of a group's relay list.
struct Model {
  std::string id;
  std::string name;  // display name

  static constexpr auto fields() {
    return std::tuple{field("id", &Model::id), field("name", &Model::name, omitEmpty)};
  }
};

}  // namespace vel::platform
