#pragma once
// The snapshot: the record GET /local/state returns and every page draws from. The
// account part (user, groups, keys, prices) comes from the site; the local parts
// (Magpie's state) from this computer.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/draw.h"
#include "app/prefer.h"
#include "catalog/abilities.h"
#include "catalog/monitor.h"
#include "catalog/pricing.h"
#include "core/context.h"
#include "core/json_fwd.h"
#include "core/record.h"
#include "core/result.h"
#include "engine/engine.h"
#include "imageapp/imageapp.h"
#include "platform/account.h"
#include "platform/tokens.h"

namespace vel::app {

// A site group with what this program knows about it.
struct GroupView {
  platform::Group group;
  std::vector<std::string> import_targets;  // the ways the group can be connected
  catalog::Abilities abilities;
  std::optional<catalog::Saving> saving;
  bool imported = false;  // Magpie has a provider of this user and group
};
// The group's own members first, then the rest.
json::Value toJson(const GroupView& view);

// A site key as the page may see it: never the key text itself.
struct KeyView {
  int64_t id = 0;
  std::string name;
  std::string masked;
  std::optional<int64_t> group_id;  // as the site sent it (null when absent)
  std::string group_name;           // the snapshot group it is bound to, else empty
  bool active = false;              // usable: active, with key text, not expired
  std::string use;                  // tools or cherry: the key this program made for a group

  static constexpr auto fields() {
    return std::tuple{field("id", &KeyView::id),
                      field("name", &KeyView::name),
                      field("masked", &KeyView::masked),
                      field("group_id", &KeyView::group_id),
                      field("group_name", &KeyView::group_name),
                      field("active", &KeyView::active),
                      field("use", &KeyView::use, omitEmpty)};
  }
};

// A group handed to the image app, and whether the app has used its key yet.
struct ImageLink {
  int64_t group_id = 0;
  int64_t key_id = 0;
  std::string last_used_at;
  static constexpr auto fields() {
    return std::tuple{field("group_id", &ImageLink::group_id), field("key_id", &ImageLink::key_id),
                      field("last_used_at", &ImageLink::last_used_at, omitEmpty)};
  }
};

struct Snapshot {
  bool signed_in = false;
  platform::User user;
  std::vector<GroupView> groups;
  std::vector<KeyView> keys;
  std::vector<ImageLink> image_links;
  std::optional<catalog::PriceNote> pricing;
  engine::Status engine;
  imageapp::Status cherry;  // `installable` filled from the installer
  std::optional<MagpieImage> magpie_image;
  std::vector<engine::ToolResult> tools;
  std::string tools_error;
  std::string tools_detail;        // with `tools_error`: Magpie's own words about it, if any
  std::vector<PreferView> prefer;  // the tools whose subscription can come first
  std::map<std::string, std::string> signins;  // vendor -> Magpie's sign-in provider
  catalog::Monitor monitor;
  bool partial = false;  // the account part only
  bool fixture = false;

  static constexpr auto fields() {
    return std::tuple{field("signed_in", &Snapshot::signed_in),
                      field("user", &Snapshot::user),
                      field("groups", &Snapshot::groups),
                      field("keys", &Snapshot::keys),
                      field("image_links", &Snapshot::image_links),
                      field("pricing", &Snapshot::pricing, omitEmpty),
                      field("engine", &Snapshot::engine),
                      field("cherry", &Snapshot::cherry),
                      field("magpie_image", &Snapshot::magpie_image, omitEmpty),
                      field("tools", &Snapshot::tools, omitEmpty),
                      field("tools_error", &Snapshot::tools_error, omitEmpty),
                      field("tools_detail", &Snapshot::tools_detail, omitEmpty),
                      field("prefer", &Snapshot::prefer, omitEmpty),
                      field("signins", &Snapshot::signins, omitEmpty),
                      field("monitor", &Snapshot::monitor),
                      field("partial", &Snapshot::partial, omitEmpty),
                      field("fixture", &Snapshot::fixture)};
  }
};

// The group list the snapshot's account part reads, handed to this computer's side,
// which is read beside it and needs the groups only at its very end (the
// subscription-first rows). Set once; a wait gives up when the caller's context ends.
class GroupsLatch {
 public:
  // The first value stays.
  void set(Result<std::vector<platform::Group>> groups);
  Result<std::vector<platform::Group>> wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Result<std::vector<platform::Group>>> groups_;  // guarded by mu_
};

// Where this computer's side of the snapshot gets the groups from.
using GroupsSource = std::function<Result<std::vector<platform::Group>>(const Context&)>;

// "sk-abc••••wxyz" for a key text longer than 10 bytes; eight bullets otherwise.
std::string maskKey(std::string_view key);

}  // namespace vel::app
