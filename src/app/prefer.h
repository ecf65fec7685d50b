#pragma once
// Subscription first: a coding tool keeps the user's own subscription (a Claude or
// ChatGPT plan signed in to inside Magpie) first in line and falls back to one of the
// site's groups. Magpie serves the pair as a chain, `group/<chain id>`, and the tool is
// pointed at it; the opposite action points a tool straight at the site's model.
//
// Whatever the tool used before is written down first, in the receipt of prefer.json,
// and only then is Magpie touched; a change that fails half-way is rolled back from
// that receipt, and undoing it later puts the tool back exactly, unless the user has
// moved the tool elsewhere meanwhile.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "engine/engine.h"
#include "platform/account.h"

namespace vel::app {

// A tool whose subscription can come first, and the chain made for it in Magpie.
struct PreferTool {
  std::string_view tool;      // the tool's id in Magpie's tool list
  std::string_view vendor;    // the subscription's key in Magpie's catalog
  std::string_view platform;  // the site platform whose groups can serve it
  std::string_view chain;     // the chain's id in Magpie
  std::string_view name;      // the chain's display name
};

inline constexpr std::array<PreferTool, 2> preferable{{
    {"claude", "claude", "anthropic", "vellor-claude-first", "订阅优先 · Velloran（Claude）"},
    {"codex", "codex", "openai", "vellor-gpt-first", "订阅优先 · Velloran（ChatGPT）"},
}};

// The row of `preferable` for the tool, or nullptr.
const PreferTool* preferTool(std::string_view tool);

// What a receipt undoes: a chain that puts the subscription first, or the tool pointed
// straight at the site's model.
enum class PreferMode { chain, use };
constexpr auto enumNames(PreferMode) {
  return std::array{EnumName{PreferMode::chain, ""}, EnumName{PreferMode::use, "use"}};
}

// What one tool used before this program changed it, and what it was changed to.
struct PreferReceipt {
  int64_t user_id = 0;
  PreferMode mode = PreferMode::chain;
  std::string chain;                 // the chain made for the tool (none in use mode)
  int64_t group_id = 0;              // the group serving the chain (0 in use mode)
  std::string model;                 // the shared model name; in use mode the tool's model
  std::vector<std::string> members;  // the chain's members in order (none in use mode)
  std::string before;                // the tool's model before the first change; empty: its own

  static constexpr auto fields() {
    using R = PreferReceipt;
    return std::tuple{field("user_id", &R::user_id),
                      field("mode", &R::mode, omitEmpty),
                      field("chain", &R::chain, omitEmpty),
                      field("group_id", &R::group_id),
                      field("model", &R::model),
                      field("members", &R::members),
                      field("before", &R::before)};
  }
};

// prefer.json: the receipts by tool id.
using PreferRecords = std::map<std::string, PreferReceipt>;
inline constexpr const char* kPreferFile = "prefer.json";

// One preferable tool as the snapshot shows it: whether the preference is on, and the
// group and model it uses (or would use).
struct PreferView {
  std::string tool;
  bool on = false;
  bool missing = false;  // on, but the chain is gone from Magpie
  int64_t group_id = 0;
  std::string group_name;
  std::string model;

  static constexpr auto fields() {
    using V = PreferView;
    return std::tuple{field("tool", &V::tool),
                      field("on", &V::on),
                      field("missing", &V::missing, omitEmpty),
                      field("group_id", &V::group_id),
                      field("group_name", &V::group_name, omitEmpty),
                      field("model", &V::model)};
  }
};

// POST /local/tool.
enum class ToolAction { restore, use, prefer, unprefer, restart };
constexpr auto enumNames(ToolAction) {
  using enum ToolAction;
  return std::array{EnumName{restore, "restore"}, EnumName{use, "use"}, EnumName{prefer, "prefer"},
                    EnumName{unprefer, "unprefer"}, EnumName{restart, "restart"}};
}

struct ToolRequest {
  std::optional<ToolAction> action;
  std::string id;
  static constexpr auto fields() {
    return std::tuple{field("action", &ToolRequest::action), field("id", &ToolRequest::id)};
  }
};

struct ToolDone {
  bool done = false;
  static constexpr auto fields() { return std::tuple{field("done", &ToolDone::done)}; }
};

// Whether a tool whose current model is `model` runs on the chain `chain` (a bracketed
// variant after the name, such as a context-size mark, is ignored).
bool onChain(std::string_view model, std::string_view chain);
// Whether a tool whose current model is `model` still runs as the receipt set it.
bool holds(const PreferReceipt& receipt, std::string_view model);

// The order in which a vendor's model names are tried: lower first.
int preferRank(std::string_view vendor, std::string_view model);
// Whether `a` names a newer model than `b`, by the numbers in the names.
bool newer(std::string_view a, std::string_view b);

// The words naming a model family in the use-site message: " Claude " for claude.
std::string familyName(std::string_view family);

// A group's Magpie provider in the catalog: the provider of the key its journal names
// (`journalKey`, 0 when unknown) when the catalog serves it, else the first provider of
// the user and group that the catalog serves.
std::optional<std::string> providerOf(const engine::Catalog& catalog, int64_t user,
                                      const platform::Group& group, int64_t journalKey);

// The group and model a subscription-first chain would use.
struct Pairing {
  platform::Group group;
  std::string model;                 // the model name the subscription and the group share
  std::vector<std::string> members;  // the subscription's model, then the group's
  std::string provider;              // the group's Magpie provider
};
// A group's Magpie provider, when it has one.
using ProviderLookup = std::function<std::optional<std::string>(const platform::Group&)>;

// Chooses the group (the cheapest serving the chosen model) and the model (the one the
// tool uses now when the subscription has it, else the best ranked) for a chain of the
// vendor's subscription and a group of `platform`. nullopt when no group shares a text
// model with the subscription.
std::optional<Pairing> pair(const engine::Catalog& catalog,
                            const std::vector<platform::Group>& groups, std::string_view vendor,
                            std::string_view platform, std::string_view current,
                            const ProviderLookup& providerOf);

}  // namespace vel::app
