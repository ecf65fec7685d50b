#pragma once
// Keys this computer makes on the site, one per group and use, and what is built from
// them: the provider records handed to Magpie and to the image app, the user's choice
// of models per group, the image links and the short-lived list of this computer's
// tools.
//
// Every decision about a key is written down first in a small journal per user, group
// and use (connection-u<user>-g<group>.json, cherry-u<user>-g<group>.json): the
// idempotency key of the next creation, whether that creation was started, and the key
// settled on. A creation whose outcome is unknown is never repeated on its own, and a
// key that went away is only replaced once the user agreed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/prefer.h"
#include "catalog/abilities.h"
#include "catalog/pricing.h"
#include "core/record.h"
#include "core/result.h"
#include "engine/engine.h"
#include "imageapp/imageapp.h"
#include "platform/account.h"
#include "platform/tokens.h"

namespace vel::app {

using catalog::KeyUse;

// The journal file of a use: "connection-u12-g7.json" or "cherry-u12-g7.json".
std::string journalName(KeyUse use, int64_t user, int64_t group);
// The name of the key on the site: "vellor-<device>-g7" or "vellor-<device>-g7-cherry".
std::string keyName(KeyUse use, std::string_view device, int64_t group);
// The file of the user's model choice for a group: "models-u12-g7.json".
std::string choiceName(int64_t user, int64_t group);

// The journal of one user, group and use.
struct KeyJournal {
  std::string id;          // idempotency key of the next creation
  bool attempted = false;  // a creation with `id` was started
  int64_t key_id = 0;      // the key settled on
  bool imported = false;   // Magpie confirmed an import of the group (tools only)
  static constexpr auto fields() {
    return std::tuple{field("id", &KeyJournal::id), field("attempted", &KeyJournal::attempted),
                      field("key_id", &KeyJournal::key_id, omitEmpty),
                      field("imported", &KeyJournal::imported, omitEmpty)};
  }
};

// The models of a group the user switched off; the body of POST /local/models too.
struct ModelChoice {
  int64_t group_id = 0;
  std::vector<std::string> off;
  static constexpr auto fields() {
    return std::tuple{field("group_id", &ModelChoice::group_id), field("off", &ModelChoice::off)};
  }
};

struct Saved {
  bool saved = false;
  static constexpr auto fields() { return std::tuple{field("saved", &Saved::saved)}; }
};

struct ConnectRequest {
  int64_t group_id = 0;
  int64_t key_id = 0;  // 0: the key this computer made
  bool connect_all = false;
  bool recreate = false;
  static constexpr auto fields() {
    using R = ConnectRequest;
    return std::tuple{field("group_id", &R::group_id), field("key_id", &R::key_id, omitEmpty),
                      field("connect_all", &R::connect_all),
                      field("recreate", &R::recreate, omitEmpty)};
  }
};

// How far a connection got; sent beside the error when it failed.
struct Connection {
  int64_t key_id = 0;
  std::string provider_id;
  bool key_created = false;
  bool imported = false;
  bool models_ready = false;
  std::string stage;
  std::vector<engine::ToolResult> results;
  std::string error;
  static constexpr auto fields() {
    using C = Connection;
    return std::tuple{field("key_id", &C::key_id),
                      field("provider_id", &C::provider_id),
                      field("key_created", &C::key_created),
                      field("imported", &C::imported),
                      field("models_ready", &C::models_ready),
                      field("stage", &C::stage),
                      field("results", &C::results),
                      field("error", &C::error, omitEmpty)};
  }
};

struct ImportRequest {
  int64_t group_id = 0;
  int64_t key_id = 0;
  bool recreate = false;
  static constexpr auto fields() {
    using R = ImportRequest;
    return std::tuple{field("group_id", &R::group_id), field("key_id", &R::key_id, omitEmpty),
                      field("recreate", &R::recreate, omitEmpty)};
  }
};

// How far a hand-over to the image app got.
struct Handoff {
  int64_t key_id = 0;
  bool key_created = false;
  bool opened = false;
  std::string stage;
  std::string error;
  static constexpr auto fields() {
    using H = Handoff;
    return std::tuple{field("key_id", &H::key_id), field("key_created", &H::key_created),
                      field("opened", &H::opened), field("stage", &H::stage),
                      field("error", &H::error, omitEmpty)};
  }
};

// One model of a group, whether it is on, and its price when the plaza gives one.
struct ModelState {
  std::string id;
  bool on = false;
  std::optional<catalog::ModelPrice> price;
  static constexpr auto fields() {
    return std::tuple{field("id", &ModelState::id), field("on", &ModelState::on),
                      field("price", &ModelState::price, omitEmpty)};
  }
};

// The answer of GET /local/models.
struct GroupModelList {
  int64_t group_id = 0;
  bool plaza = false;      // the names come from the plaza
  bool needs_key = false;  // nothing to list until a key is made
  std::vector<ModelState> models;
  static constexpr auto fields() {
    using G = GroupModelList;
    return std::tuple{field("group_id", &G::group_id), field("plaza", &G::plaza, omitEmpty),
                      field("needs_key", &G::needs_key, omitEmpty), field("models", &G::models)};
  }
};

// This computer's tools as Magpie lists them for one user.
struct ToolsCache {
  int64_t user = 0;
  std::vector<engine::ToolResult> list;
  std::string err;
  std::string err_line;  // Magpie's own words about `err` (a failed command's line), if any
  std::vector<PreferView> prefer;
  std::map<std::string, std::string> signins;
  bool without_groups = false;  // the group list was not to be had: `prefer` may lack rows
};

// Magpie's provider record of a group with a key. Fails for platforms without a known
// endpoint layout.
Result<engine::Provider> providerFor(std::string_view baseUrl, int64_t user,
                                     const std::vector<platform::Model>& models,
                                     const platform::Key& key, const platform::Group& group);
// The image app's provider record of a group with a key.
Result<imageapp::Provider> imageProviderFor(std::string_view baseUrl, int64_t user,
                                            const platform::Key& key, const platform::Group& group);
// Whether Magpie Image can draw through the group: its provider has a chat or a
// responses endpoint.
bool drawable(const platform::Group& group);
// The ways a group can be connected, in order: "work", "image", "draw".
std::vector<std::string> importTargets(const catalog::Abilities& abilities,
                                       const platform::Group& group);
// The sign-in provider through which Magpie reaches each subscription vendor.
std::map<std::string, std::string> signinsOf(const engine::Catalog& catalog);

}  // namespace vel::app
