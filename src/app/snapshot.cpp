// The snapshot: the account part from the site, the local parts from this computer.

#include "app/snapshot.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/routes.h"
#include "app/service.h"
#include "core/json.h"
#include "core/url.h"
#include "engine/engine.h"
#include "platform/client.h"

namespace vel::app {

using catalog::Fetch;
using catalog::GroupModels;
using catalog::KeyFinder;
using catalog::KeyUse;
using catalog::ModelReader;
using catalog::PriceFacts;
using catalog::PriceReaders;
using catalog::StatusReader;

namespace {

// Groups whose model lists are read from the site at the same time.
constexpr size_t kModelListReaders = 8;

// Runs work(0) ... work(count - 1) on up to `workers` threads (the caller's among
// them) and returns when all are done. Each call must touch only its own slot.
template <class Work>
void forEachAtOnce(size_t count, size_t workers, const Work& work) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::jthread> helpers;
  for (size_t w = 1; w < std::min(workers, count); ++w) helpers.emplace_back(worker);
  worker();
}

}  // namespace

json::Value toJson(const GroupView& view) {
  json::Value v = json::toValue(view.group);
  v["import_targets"] = json::toValue(view.import_targets);
  v["abilities"] = json::toValue(view.abilities);
  if (view.saving) v["saving"] = json::toValue(*view.saving);
  if (view.imported) v["imported"] = true;
  return v;
}

std::string maskKey(std::string_view key) {
  if (key.size() > 10) {
    return std::string(key.substr(0, 6)) + "••••" + std::string(key.substr(key.size() - 4));
  }
  return "••••••••";
}

namespace {

// The name of the snapshot group a key is bound to, or empty.
std::string boundGroupName(const platform::Key& key, const std::vector<platform::Group>& groups) {
  for (const auto& g : groups) {
    if (key.InGroup(g.id)) return g.name;
  }
  return "";
}

}  // namespace

// The keys this program made for the group, found from their journals.
KeyFinder Service::keyFinder(int64_t user, const platform::Group& group,
                             const std::vector<platform::Key>& keys) {
  return [this, user, id = group.id, &keys](KeyUse use) { return madeKey(user, id, keys, use); };
}

void GroupsLatch::set(Result<std::vector<platform::Group>> groups) {
  {
    std::lock_guard lock(mu_);
    if (groups_) return;
    groups_ = std::move(groups);
  }
  cv_.notify_all();
}

Result<std::vector<platform::Group>> GroupsLatch::wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  TRY(ctx.wait(lock, cv_, [this] { return groups_.has_value(); }));
  return *groups_;
}

Outcome<Service::AccountPart> Service::accountPart(const Context& ctx, Fetch fetch,
                                                   GroupsLatch* latch) {
  AccountPart part;
  app::Snapshot& snap = part.snapshot;
  snap.signed_in = platform_->SignedIn();
  snap.fixture = fixture_;
  if (!snap.signed_in) return {std::move(part), {}};

  // 1. Everything that needs no earlier answer is asked at once: the user, the groups,
  //    the keys, and the price facts of the user the session names. Each task writes
  //    only its own slot.
  const int64_t sessionUser = platform_->CurrentUser().id;
  PriceReaders readers{[this](const Context& c) { return platform_->ModelPlaza(c); },
                       [this](const Context& c) { return platform_->Checkout(c); }, rates_};
  Result<platform::User> me = fail(err(""));
  Result<std::vector<platform::Group>> groups = fail(err(""));
  Result<std::vector<platform::Key>> keys = fail(err(""));
  std::shared_ptr<const PriceFacts> facts;
  {
    std::jthread meTask([&] { me = platform_->Me(ctx); });
    // This computer's side waits for the groups alone, not for the slowest read.
    std::jthread groupTask([&] {
      groups = platform_->Groups(ctx);
      if (latch) latch->set(groups);
    });
    std::jthread keyTask([&] { keys = platform_->Keys(ctx); });
    if (sessionUser > 0) facts = book_.prices(ctx, sessionUser, readers);
  }
  if (!me) return {std::move(part), me.error()};
  snap.user = part.user = *me;
  noteBalance(me->id, me->balance);
  // 2. The site names another user than the session did (or the session named none):
  //    that user's price facts.
  if (!facts || part.user.id != sessionUser) facts = book_.prices(ctx, part.user.id, readers);
  if (!groups) return {std::move(part), groups.error()};
  part.groups = std::move(*groups);
  {
    std::lock_guard lock(seen_mu_);
    seen_user_ = part.user.id;
    groups_seen_ = part.groups;
  }

  snap.pricing = catalog::note(*facts);
  // 3. What needs the keys: the groups' model lists, read side by side.
  std::vector<GroupModels> models(part.groups.size());
  if (keys) {
    ModelReader readModels = [this](const Context& c, const platform::Key& k,
                                    const platform::Group& g) {
      return platform_->Models(c, k, g);
    };
    forEachAtOnce(
        part.groups.size(), fetch == Fetch::allowed ? kModelListReaders : 1, [&](size_t i) {
          const platform::Group& g = part.groups[i];
          models[i] = catalog::groupModels(ctx, g, *facts, fetch, keyFinder(part.user.id, g, *keys),
                                           listed_, readModels);
        });
  }
  for (size_t i = 0; i < part.groups.size(); ++i) {
    const platform::Group& g = part.groups[i];
    GroupView view;
    view.group = g;
    view.abilities = catalog::abilitiesOf(models[i], g);
    view.import_targets = importTargets(view.abilities, g);
    view.saving = catalog::saving(*facts, g);
    snap.groups.push_back(std::move(view));
  }
  if (!keys) return {std::move(part), keys.error()};

  for (const auto& k : *keys) {
    KeyView view;
    view.id = k.id;
    view.name = k.name;
    view.masked = maskKey(k.key);
    view.group_id = k.group_id;
    view.group_name = boundGroupName(k, part.groups);
    view.active = k.Usable();
    snap.keys.push_back(std::move(view));
  }
  // The keys this computer made, tools first: a key serving both ways shows the
  // image app's use.
  for (const auto& g : part.groups) {
    for (auto [use, name] :
         {std::pair{KeyUse::tools, "tools"}, std::pair{KeyUse::cherry, "cherry"}}) {
      auto made = madeKey(part.user.id, g.id, *keys, use);
      if (!made) continue;
      for (auto& view : snap.keys) {
        if (view.id == made->id) view.use = name;
      }
    }
  }
  snap.image_links = imageLinks(part.user, part.groups, *keys);
  return {std::move(part), {}};
}

void Service::addLocal(const Context& ctx, app::Snapshot& snap, int64_t user,
                       const GroupsSource& groups) {
  snap.engine = engine_->Status(ctx);
  snap.engine.installable = installerFor(InstallTarget::magpie).has_value();
  if (image_app_) {
    snap.cherry = image_app_->status(ctx);
    auto installer = installerFor(InstallTarget::cherry);
    snap.cherry.installable = installer.has_value();
  }
  if (!snap.engine.installed) return;
  snap.magpie_image = magpieImage(ctx, user);
  if (auto tools = localTools(ctx, user, groups)) {
    snap.tools = tools->list;
    snap.tools_error = tools->err;
    snap.tools_detail = tools->err_line;
    snap.prefer = tools->prefer;
    snap.signins = tools->signins;
  }
}

Result<Outcome<Snapshot>> Service::Snapshot(const Context& ctx) {
  // A snapshot that never started knows nothing, not even whether anyone is signed
  // in: only the error goes back.
  // (Result<Outcome<T>> takes the error as std::unexpected: TRY's failure would
  // also convert to an Outcome.)
  auto held = gated(ctx);
  if (!held) return std::unexpected(held.error());

  // The account part, this computer's side (Magpie and its tools) and the channel
  // monitor's reading wait for nobody: all three start at once. The local side and the
  // monitor are read for the user the session names; a different user from the site
  // (rare) has them read again below.
  const int64_t sessionUser = platform_->SignedIn() ? platform_->CurrentUser().id : 0;
  StatusReader readStatus = [this](const Context& c) { return platform_->ChannelStatus(c); };
  app::Snapshot local;
  Outcome<AccountPart> part;
  GroupsLatch latch;
  {
    std::jthread localTask([&] {
      if (sessionUser > 0) {
        addLocal(ctx, local, sessionUser, [&](const Context& c) { return latch.wait(c); });
      }
    });
    std::jthread monitorTask([&] {
      if (sessionUser > 0) monitor_.prefetch(ctx, sessionUser, readStatus);
    });
    part = accountPart(ctx, Fetch::allowed, &latch);
    // Signed out meanwhile, the site was never asked: nobody waits for nothing.
    latch.set(fail(err("no group list")));
  }
  app::Snapshot& snap = part.value.snapshot;
  auto takeLocal = [&](int64_t user) {
    if (user == sessionUser) {
      snap.engine = std::move(local.engine);
      snap.cherry = std::move(local.cherry);
      snap.magpie_image = std::move(local.magpie_image);
      snap.tools = std::move(local.tools);
      snap.tools_error = std::move(local.tools_error);
      snap.tools_detail = std::move(local.tools_detail);
      snap.prefer = std::move(local.prefer);
      snap.signins = std::move(local.signins);
    } else {
      // Another user than the session named: their groups are the ones just read.
      const std::vector<platform::Group> groups = part.value.groups;
      addLocal(ctx, snap, user, [groups](const Context&) -> Result<std::vector<platform::Group>> {
        if (groups.empty()) return fail(err("no group list"));
        return groups;
      });
    }
  };
  if (part.error) {
    // The page keeps its older lists when these come back empty; what this computer
    // knows is still worth showing.
    snap.signed_in = platform_->SignedIn();
    if (snap.signed_in) takeLocal(platform_->CurrentUser().id);
    return Outcome<app::Snapshot>{std::move(snap), part.error};
  }
  if (snap.signed_in) {
    takeLocal(part.value.user.id);
    if (snap.engine.installed) {
      auto imported = importedGroups(ctx, part.value.user.id);
      for (auto& view : snap.groups) view.imported = imported(view.group.id);
    }
    snap.monitor = monitor_.channels(ctx, part.value.user.id, part.value.groups, readStatus);
  }
  return Outcome<app::Snapshot>{std::move(snap), {}};
}

Result<Outcome<Snapshot>> Service::Account(const Context& ctx) {
  auto held = reading(ctx);
  if (!held) return std::unexpected(held.error());
  Outcome<AccountPart> part = accountPart(ctx, Fetch::memoryOnly);
  part.value.snapshot.partial = true;
  if (!part.error && part.value.snapshot.signed_in) {
    for (auto& view : part.value.snapshot.groups) {
      view.imported = importedNoted(part.value.user.id, view.group.id);
    }
  }
  return Outcome<app::Snapshot>{std::move(part.value.snapshot), part.error};
}

void Service::Rescan() {
  if (auto* r = dynamic_cast<engine::Rescanner*>(engine_.get())) r->Rescan();
  toolsChanged();
}

std::vector<Route> snapshotRoutes() {
  return {
      get("/local/state",
          [](Service& s, const Call& c) {
            if (core::firstValue(c.query, "rescan") == "1") s.Rescan();
            if (core::firstValue(c.query, "part") == "account") return s.Account(c.ctx);
            return s.Snapshot(c.ctx);
          }),
  };
}

}  // namespace vel::app
