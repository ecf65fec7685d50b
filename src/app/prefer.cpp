// Subscription first and the site's model for a coding tool: the receipts in
// prefer.json, the chains in Magpie, and the way back.

#include "app/prefer.h"

#include <algorithm>
#include <limits>
#include <set>

#include "app/fault.h"
#include "app/keys.h"
#include "app/messages.h"
#include "app/routes.h"
#include "app/service.h"
#include "catalog/abilities.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/client.h"

namespace vel::app {
namespace {

using engine::ToolResult;

// Undoing a change that failed half-way may take a few Magpie commands (listing the
// tools, setting one back twice, removing the chain), each with its own limit.
constexpr auto kRollbackLimit = std::chrono::seconds(150);

// The part of a model before its bracketed variant ("[1m]").
std::string_view withoutVariant(std::string_view model) {
  return model.substr(0, model.find('['));
}

std::string namespaceOf(int64_t user) {
  return core::format("vellor-u%d-", user);
}

const ToolResult* rowOf(const std::vector<ToolResult>& rows, std::string_view tool) {
  for (const auto& r : rows) {
    if (r.id == tool) return &r;
  }
  return nullptr;
}

std::string_view vendorWord(std::string_view vendor) {
  return vendor == "claude" ? "Claude" : "ChatGPT";
}

// What kind of site group to import for the vendor's subscription.
std::string_view groupHint(std::string_view vendor) {
  return vendor == "claude" ? "claude-max / claude-pro" : "openai-pro";
}

// The decimal numbers in a name, each without its leading zeros, so that numbers of
// any length compare without overflowing.
std::vector<std::string> numbersIn(std::string_view name) {
  std::vector<std::string> out;
  for (size_t i = 0; i < name.size();) {
    if (name[i] < '0' || name[i] > '9') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    size_t first = i;
    while (first + 1 < end && name[first] == '0') ++first;
    out.emplace_back(name.substr(first, end - first));
    i = end;
  }
  return out;
}

// Compares two numbers written without leading zeros: negative, zero or positive.
int compareNumbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

double rateOf(const platform::Group& g) {
  return g.rate_multiplier > 0 ? g.rate_multiplier : std::numeric_limits<double>::infinity();
}

// Two failures of one operation: what went wrong, then what went wrong putting things
// back. The first one's chain stays the cause, so its code and cancellation are seen.
class Joined : public core::ErrorNode {
 public:
  Joined(Error first, Error second) : first_(std::move(first)), second_(std::move(second)) {}
  std::string message() const override { return first_.message() + "；" + second_.message(); }
  const Error* cause() const override { return &first_; }

 private:
  Error first_;
  Error second_;
};

Error joined(Error first, Error second) {
  if (!second) return first;
  Error both = Error::make<Joined>(first, std::move(second));
  // The bridge shows a fault's own text: a fault first keeps its code with both texts.
  if (auto* f = first.as<Fault>()) return fault(f->code(), both.message(), both, f->detail());
  return both;
}

}  // namespace

const PreferTool* preferTool(std::string_view tool) {
  for (const auto& p : preferable) {
    if (p.tool == tool) return &p;
  }
  return nullptr;
}

bool onChain(std::string_view model, std::string_view chain) {
  if (chain.empty()) return false;
  std::string_view name = withoutVariant(model);
  return name.size() == 6 + chain.size() && name.starts_with("group/") && name.ends_with(chain);
}

bool holds(const PreferReceipt& receipt, std::string_view model) {
  if (receipt.mode == PreferMode::use) return withoutVariant(model) == receipt.model;
  return onChain(model, receipt.chain);
}

int preferRank(std::string_view vendor, std::string_view model) {
  const std::string m = core::toLower(model);
  auto has = [&m](std::string_view part) { return m.find(part) != std::string::npos; };
  if (vendor == "claude") {
    if (has("sonnet")) return 0;
    if (has("opus")) return 1;
    if (has("haiku")) return 3;
    return 2;
  }
  if (has("codex")) return 0;
  if (has("mini") || has("nano")) return 2;
  return 1;
}

bool newer(std::string_view a, std::string_view b) {
  const auto na = numbersIn(a);
  const auto nb = numbersIn(b);
  for (size_t i = 0; i < std::min(na.size(), nb.size()); ++i) {
    if (int c = compareNumbers(na[i], nb[i])) return c > 0;
  }
  return na.size() > nb.size();
}

std::string familyName(std::string_view family) {
  if (family == "claude") return " Claude ";
  if (family == "gpt") return " OpenAI ";
  if (family == "gemini") return " Gemini ";
  if (family == "grok") return " Grok ";
  if (family.empty()) return "可用";
  return "";
}

std::optional<std::string> providerOf(const engine::Catalog& catalog, int64_t user,
                                      const platform::Group& group, int64_t journalKey) {
  const std::string prefix = core::format("vellor-u%d-g%d-k", user, group.id);
  if (journalKey > 0) {
    const std::string own = prefix + std::to_string(journalKey);
    for (const auto& m : catalog.models) {
      if (m.starts_with(own + "/")) return own;
    }
  }
  for (const auto& m : catalog.models) {
    if (m.starts_with(prefix)) return m.substr(0, m.find('/'));
  }
  return std::nullopt;
}

std::optional<Pairing> pair(const engine::Catalog& catalog,
                            const std::vector<platform::Group>& groups, std::string_view vendor,
                            std::string_view platform, std::string_view current,
                            const ProviderLookup& providerOf) {
  // 1. The subscription's models by name.
  std::map<std::string, std::string> subs;
  if (auto it = catalog.subscriptions.find(std::string(vendor));
      it != catalog.subscriptions.end()) {
    for (const auto& id : it->second) {
      size_t slash = id.find('/');
      if (slash == std::string::npos) continue;
      subs.emplace(id.substr(slash + 1), id);
    }
  }

  // 2. Which groups of the platform serve each of those names.
  struct Offer {
    const platform::Group* group;
    std::string provider;
  };
  std::map<std::string, std::vector<Offer>> offers;
  for (const auto& g : groups) {
    if (g.platform != platform || core::toLower(g.name).find("kiro") != std::string::npos) continue;
    std::optional<std::string> provider = providerOf ? providerOf(g) : std::nullopt;
    if (!provider) continue;
    const std::string prefix = *provider + "/";
    std::set<std::string> seen;  // a name served twice is one offer
    for (const auto& m : catalog.models) {
      if (!m.starts_with(prefix)) continue;
      std::string name = m.substr(prefix.size());
      if (!subs.contains(name) || !seen.insert(name).second) continue;
      if (catalog::modelKind(name, platform::BillingMode::token) != catalog::ModelKind::text)
        continue;
      offers[name].push_back(Offer{&g, *provider});
    }
  }
  // 3.
  if (offers.empty()) return std::nullopt;

  // 4. The names in the order they are tried.
  std::vector<std::string> names;
  for (const auto& [name, _] : offers) names.push_back(name);
  std::sort(names.begin(), names.end(), [vendor](const std::string& a, const std::string& b) {
    int ra = preferRank(vendor, a), rb = preferRank(vendor, b);
    if (ra != rb) return ra < rb;
    if (newer(a, b)) return true;
    if (newer(b, a)) return false;
    return a < b;
  });

  // 5. The model the tool uses now when the subscription has it.
  const size_t slash = current.rfind('/');
  std::string own = core::toLower(current.substr(slash == std::string_view::npos ? 0 : slash + 1));
  own = own.substr(0, own.find('['));
  const std::string* model = nullptr;
  if (!own.empty()) {
    for (const auto& n : names) {
      if (core::toLower(n) == own) {
        model = &n;
        break;
      }
    }
    if (!model) {
      for (const auto& n : names) {
        if (core::toLower(n).find(own) != std::string::npos) {
          model = &n;
          break;
        }
      }
    }
  }
  if (!model) model = &names.front();

  // 6. The cheapest group serving it; the earlier one on a tie.
  const std::vector<Offer>& candidates = offers[*model];
  const Offer* best = &candidates.front();
  for (const auto& o : candidates) {
    if (rateOf(*o.group) < rateOf(*best->group)) best = &o;
  }

  // 7.
  Pairing p;
  p.group = *best->group;
  p.model = *model;
  p.provider = best->provider;
  p.members = {subs.at(*model), best->provider + "/" + *model};
  return p;
}

// ---- the Service's side ----

Result<PreferRecords> Service::preferRecords() const {
  PreferRecords records;
  if (Error e = store_.Read(kPreferFile, records)) {
    if (core::notExist(e)) return PreferRecords{};
    return fail(fault(FaultCode::journal_unavailable, msg::kPreferUnreadable, e));
  }
  return records;
}

PreferRecords Service::preferRecordsOrNone() const {
  auto records = preferRecords();
  return records ? std::move(*records) : PreferRecords{};
}

Error Service::keepPrefer(const PreferRecords& records) {
  // No receipt left: no file, as before anything was changed.
  if (records.empty()) return store_.Remove(kPreferFile);
  return store_.Write(kPreferFile, records);
}

ProviderLookup Service::providerLookup(const engine::Catalog& catalog, int64_t user) const {
  return [this, &catalog, user](const platform::Group& group) {
    KeyJournal journal;
    if (store_.Read(journalName(KeyUse::tools, user, group.id), journal)) journal = KeyJournal{};
    return providerOf(catalog, user, group, journal.key_id);
  };
}

Error Service::prefer(const Context& ctx, const std::string& tool) {
  // 1-2. Chains and the tool list, and a tool that has a subscription to put first.
  auto* chains = dynamic_cast<engine::Chainer*>(engine_.get());
  auto* lister = dynamic_cast<engine::Lister*>(engine_.get());
  if (!chains || !lister) return fault(FaultCode::unavailable, msg::kNoChains);
  const PreferTool* entry = preferTool(tool);
  if (!entry) return fault(FaultCode::invalid_request, msg::kNotPreferable);

  // 3-4. A Magpie that knows chains, running.
  if (Error e = chains->ChainReady(ctx)) {
    if (auto* old = e.as<engine::Outdated>()) {
      return fault(FaultCode::magpie_outdated,
                   core::format(msg::kOutdatedForPrefer, old->message()), e);
    }
    return e;
  }
  TRY(engine_->Prepare(ctx));

  // 5-6. The user, the groups, and what the tool uses now.
  platform::User user = TRY(platform_->Me(ctx));
  std::vector<platform::Group> groups = TRY(platform_->Groups(ctx));
  Outcome<std::vector<ToolResult>> listed = lister->Tools(ctx, namespaceOf(user.id));
  if (listed.error) return listed.error;
  const ToolResult* row = rowOf(listed.value, tool);
  if (!row) return fault(FaultCode::tool_missing, msg::kToolMissing);
  const std::string current = row->model;

  // 7. The subscription signed in to inside Magpie.
  engine::Catalog catalog = TRY(chains->Catalog(ctx));
  auto subs = catalog.subscriptions.find(std::string(entry->vendor));
  if (subs == catalog.subscriptions.end() || subs->second.empty()) {
    return fault(FaultCode::no_subscription,
                 core::format(msg::kNoSubscription, vendorWord(entry->vendor)));
  }

  // 8. What to go back to: the first model survives repeated changes. The tool is this
  //    computer's: a receipt that still holds keeps its model whoever signed in when it
  //    was made, or undoing would point the tool at a chain that is gone.
  PreferRecords records = TRY(preferRecords());
  std::string before = current;
  std::optional<PreferReceipt> replaced;
  if (auto it = records.find(tool); it != records.end() && holds(it->second, current)) {
    before = it->second.before;
    replaced = it->second;
  }

  // 9. The group and model.
  auto pairing = pair(catalog, groups, entry->vendor, entry->platform, before,
                      providerLookup(catalog, user.id));
  if (!pairing) {
    return fault(FaultCode::no_pairing, core::format(msg::kNoPairing, groupHint(entry->vendor)));
  }

  // 10. Written down before Magpie is touched: a failure below, or a crash, can always
  //     be undone from here.
  PreferReceipt receipt;
  receipt.user_id = user.id;
  receipt.chain = std::string(entry->chain);
  receipt.group_id = pairing->group.id;
  receipt.model = pairing->model;
  receipt.members = pairing->members;
  receipt.before = before;
  records[tool] = receipt;
  TRY(keepPrefer(records));
  // 11.
  toolsChanged();

  // 12-13. The chain, then the tool on it; either failing is undone at once.
  engine::Chain chain{receipt.chain, std::string(entry->name), receipt.members};
  if (Error e = chains->SaveChain(ctx, chain)) return rolledBack(tool, replaced, std::move(e));
  if (Error e = chains->SetTool(ctx, tool, "group/" + receipt.chain)) {
    return rolledBack(tool, replaced, std::move(e));
  }
  return {};
}

Error Service::rolledBack(const std::string& tool, const std::optional<PreferReceipt>& replaced,
                          Error cause) {
  // The caller may have gone (the page closed, the deadline passed) and taken its
  // context along; the undo runs under the service's own, so it still happens.
  auto [ctx, cancel] = withTimeout(background_, kRollbackLimit);
  Error undone = unprefer(ctx, tool);
  // The receipt this one replaced (the site's model in use, say) comes back while the
  // tool still runs as it says: it holds the first model, which undo must go back to.
  if (!undone && replaced) undone = reinstated(ctx, tool, *replaced);
  cancel();
  return joined(std::move(cause), std::move(undone));
}

Error Service::reinstated(const Context& ctx, const std::string& tool,
                          const PreferReceipt& receipt) {
  auto* lister = dynamic_cast<engine::Lister*>(engine_.get());
  Outcome<std::vector<ToolResult>> listed = lister->Tools(ctx, namespaceOf(receipt.user_id));
  if (listed.error) return listed.error;
  const ToolResult* row = rowOf(listed.value, tool);
  if (!row || !holds(receipt, row->model)) return {};
  PreferRecords records = TRY(preferRecords());
  records[tool] = receipt;
  return keepPrefer(records);
}

Error Service::unprefer(const Context& ctx, const std::string& tool) {
  // 1-2.
  auto* chains = dynamic_cast<engine::Chainer*>(engine_.get());
  auto* lister = dynamic_cast<engine::Lister*>(engine_.get());
  if (!chains || !lister) return fault(FaultCode::unavailable, msg::kNoChains);
  // 3. The tool rows are read again afterwards, whichever way this goes.
  toolsChanged();
  PreferRecords records = TRY(preferRecords());
  auto it = records.find(tool);
  if (it == records.end()) return engine_->Restore(ctx, tool);
  const PreferReceipt receipt = it->second;

  // 4-5. The tool goes back only while it still runs as the receipt set it: a model
  //      the user chose since is theirs.
  Outcome<std::vector<ToolResult>> listed = lister->Tools(ctx, namespaceOf(receipt.user_id));
  if (listed.error) return listed.error;
  if (const ToolResult* row = rowOf(listed.value, tool); row && holds(receipt, row->model)) {
    TRY(putBack(ctx, tool, receipt));
  }

  // 6-7. The chain, then the receipt: a failure leaves the receipt to try again with.
  if (!receipt.chain.empty()) TRY(chains->RemoveChain(ctx, receipt.chain));
  records.erase(tool);
  return keepPrefer(records);
}

Error Service::putBack(const Context& ctx, const std::string& tool, const PreferReceipt& receipt) {
  auto* chains = dynamic_cast<engine::Chainer*>(engine_.get());
  auto* lister = dynamic_cast<engine::Lister*>(engine_.get());
  const std::string& before = receipt.before;
  const bool provided = before.find('/') != std::string::npos;
  Error first;
  // 1. A model the tool had is set again by name, in one command: stopped at any moment
  //    the tool is either still on the chain or back as it was. This holds for a model
  //    of the tool's own as well, which Magpie writes as it is.
  if (!before.empty()) {
    first = chains->SetTool(ctx, tool, before);
    if (!first) return {};
  }
  // 2. Else (nothing before, or Magpie would not take the name) the tool's own default,
  //    and a model of its own on top when the default is another one.
  Error e = chains->SetTool(ctx, tool, "");
  if (!e && !provided && !before.empty()) {
    Outcome<std::vector<ToolResult>> again = lister->Tools(ctx, namespaceOf(receipt.user_id));
    if (again.error) {
      e = again.error;
    } else if (const ToolResult* row = rowOf(again.value, tool); row && row->model != before) {
      e = chains->SetTool(ctx, tool, before);
    }
    // Back on its own model, by its default or by name.
    if (!e) return {};
  }
  // 3. Any failure keeps the receipt, so the user can try again. A provider's model
  //    that could not be set is the failure, even with the tool off the chain.
  Error cause = provided && first ? first : (e ? e : first);
  if (!cause) return {};
  return core::wrap(msg::kToolNotRestored, before.empty() ? msg::kToolOwnDefault : before, cause);
}

Error Service::useSite(const Context& ctx, const std::string& tool) {
  // 1.
  auto* chains = dynamic_cast<engine::Chainer*>(engine_.get());
  auto* lister = dynamic_cast<engine::Lister*>(engine_.get());
  if (!chains || !lister) return fault(FaultCode::unavailable, msg::kNoToolModels);

  // 2-3. The tool, and the site's model Magpie would give it.
  TRY(engine_->Prepare(ctx));
  platform::User user = TRY(platform_->Me(ctx));
  Outcome<std::vector<ToolResult>> listed = lister->Tools(ctx, namespaceOf(user.id));
  if (listed.error) return listed.error;
  const ToolResult* row = rowOf(listed.value, tool);
  if (!row) return fault(FaultCode::tool_missing, msg::kToolMissing);
  if (row->offer.empty()) {
    return fault(FaultCode::no_pairing, core::format(msg::kNoSiteOffer, familyName(row->family)));
  }
  const std::string offer = row->offer;

  // 4. What to go back to: the first model survives repeated changes.
  PreferRecords records = TRY(preferRecords());
  std::optional<PreferReceipt> old;
  if (auto it = records.find(tool); it != records.end()) old = it->second;
  std::string before = row->model;
  if (old && holds(*old, row->model)) before = old->before;

  // 5. Written down before Magpie is touched.
  PreferReceipt receipt;
  receipt.user_id = user.id;
  receipt.mode = PreferMode::use;
  receipt.model = offer;
  receipt.before = before;
  records[tool] = receipt;
  TRY(keepPrefer(records));
  toolsChanged();

  // 6. A failure puts the old receipt back.
  if (Error e = chains->SetTool(ctx, tool, offer)) {
    if (old) {
      records[tool] = *old;
    } else {
      records.erase(tool);
    }
    // Should this write fail, the new receipt stays; undoing it first checks whether
    // the tool runs as the receipt says, so it never moves the tool by mistake.
    static_cast<void>(keepPrefer(records));
    return e;
  }
  // 7. A chain the tool no longer uses.
  if (old && !old->chain.empty()) {
    // Left over, it only lingers in Magpie's list; the tool no longer uses it.
    static_cast<void>(chains->RemoveChain(ctx, old->chain));
  }
  return {};
}

void Service::followChains(const Context& ctx, int64_t user, int64_t group,
                           const std::string& provider) {
  auto* chains = dynamic_cast<engine::Chainer*>(engine_.get());
  if (!chains || provider.empty()) return;
  PreferRecords records;
  // A damaged file is left as it is; the chains keep their old members.
  if (store_.Read(kPreferFile, records)) return;
  bool changed = false;
  for (auto& [tool, receipt] : records) {
    if (receipt.user_id != user || receipt.group_id != group || receipt.members.size() < 2 ||
        receipt.chain.empty()) {
      continue;
    }
    const PreferTool* entry = preferTool(tool);
    const std::string second = provider + "/" + receipt.model;
    if (!entry || receipt.members[1] == second) continue;
    engine::Chain chain{receipt.chain, std::string(entry->name), {receipt.members[0], second}};
    // A chain that could not be saved keeps its old members, and so does the receipt.
    if (chains->SaveChain(ctx, chain)) continue;
    receipt.members = chain.members;
    changed = true;
  }
  // Not kept, the next import of the group saves the chain again.
  if (changed) static_cast<void>(keepPrefer(records));
}

void Service::preferred(std::vector<ToolResult>& rows) const {
  const PreferRecords records = preferRecordsOrNone();
  for (auto& row : rows) {
    auto it = records.find(row.id);
    if (it == records.end() || !onChain(row.model, it->second.chain)) continue;
    row.status = "already";
    row.detail = msg::kPreferredDetail;
  }
}

std::vector<PreferView> Service::prefers(const Context& ctx, const engine::Catalog& catalog,
                                         const std::vector<ToolResult>& tools,
                                         const std::vector<platform::Group>& groups, int64_t user) {
  std::vector<PreferView> out;
  auto* chains = dynamic_cast<engine::Chainer*>(engine_.get());
  if (!chains || chains->ChainReady(ctx)) return out;
  const PreferRecords records = preferRecordsOrNone();
  for (const auto& entry : preferable) {
    const ToolResult* row = rowOf(tools, entry.tool);
    if (!row) continue;
    auto it = records.find(std::string(entry.tool));
    if (it != records.end() && it->second.user_id == user &&
        onChain(row->model, it->second.chain)) {
      const PreferReceipt& receipt = it->second;
      PreferView view;
      view.tool = std::string(entry.tool);
      view.on = true;
      view.group_id = receipt.group_id;
      view.model = receipt.model;
      for (const auto& g : groups) {
        if (g.id == receipt.group_id) view.group_name = g.name;
      }
      auto chain = chains->Chain(ctx, receipt.chain);
      view.missing = chain && !chain->has_value();
      out.push_back(std::move(view));
      continue;
    }
    auto subs = catalog.subscriptions.find(std::string(entry.vendor));
    if (subs == catalog.subscriptions.end() || subs->second.empty()) continue;
    auto pairing = pair(catalog, groups, entry.vendor, entry.platform, row->model,
                        providerLookup(catalog, user));
    if (!pairing) continue;
    PreferView view;
    view.tool = std::string(entry.tool);
    view.group_id = pairing->group.id;
    view.group_name = pairing->group.name;
    view.model = pairing->model;
    out.push_back(std::move(view));
  }
  return out;
}

Error Service::restoreTool(const Context& ctx, const std::string& tool) {
  toolsChanged();
  PreferRecords records = TRY(preferRecords());
  if (records.contains(tool)) return unprefer(ctx, tool);
  return engine_->Restore(ctx, tool);
}

Outcome<ToolDone> Service::Tool(const Context& ctx, const ToolRequest& request) {
  auto held = gated(ctx);
  if (!held) return {{}, held.error()};
  if (!request.action || request.id.empty()) {
    return {{}, fault(FaultCode::invalid_request, msg::kBadToolAction)};
  }
  Error e;
  switch (*request.action) {
    case ToolAction::restore:
      e = restoreTool(ctx, request.id);
      break;
    case ToolAction::use:
      e = useSite(ctx, request.id);
      break;
    case ToolAction::prefer:
      e = prefer(ctx, request.id);
      break;
    case ToolAction::unprefer:
      e = unprefer(ctx, request.id);
      break;
    case ToolAction::restart:
      e = engine_->RestartApp(ctx, request.id);
      // The tool rows say whether the desktop app runs.
      toolsChanged();
      break;
  }
  return {ToolDone{!e}, std::move(e)};
}

std::vector<Route> toolRoutes() {
  return {
      post<ToolRequest>(
          "/local/tool",
          [](Service& s, const Context& ctx, const ToolRequest& req) { return s.Tool(ctx, req); },
          {{"action", msg::kBadToolAction}}),
  };
}

}  // namespace vel::app
