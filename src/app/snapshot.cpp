// The snapshot: the account part from the site, the local parts from this computer.

#include "app/snapshot.h"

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

// The keys this program made for a group's tools or image-app use are found from their
// connection journals, which nothing writes yet: until connecting exists no key has a
// use, and model lists come from the plaza alone.
KeyFinder Service::keyFinder(int64_t, const platform::Group&, const std::vector<platform::Key>&) {
  return [](KeyUse) { return std::optional<platform::Key>(); };
}

Outcome<Service::AccountPart> Service::accountPart(const Context& ctx, Fetch fetch) {
  AccountPart part;
  app::Snapshot& snap = part.snapshot;
  snap.signed_in = platform_->SignedIn();
  snap.fixture = fixture_;
  if (!snap.signed_in) return {std::move(part), {}};

  auto me = platform_->Me(ctx);
  if (!me) return {std::move(part), me.error()};
  snap.user = part.user = *me;

  // Groups, keys and price facts load side by side; each task writes only its slot.
  Result<std::vector<platform::Group>> groups = fail(err(""));
  Result<std::vector<platform::Key>> keys = fail(err(""));
  std::shared_ptr<const PriceFacts> facts;
  {
    std::jthread groupTask([&] { groups = platform_->Groups(ctx); });
    std::jthread keyTask([&] { keys = platform_->Keys(ctx); });
    PriceReaders readers{[this](const Context& c) { return platform_->ModelPlaza(c); },
                         [this](const Context& c) { return platform_->Checkout(c); }, rates_};
    facts = book_.prices(ctx, part.user.id, readers);
  }
  if (!groups) return {std::move(part), groups.error()};
  part.groups = std::move(*groups);

  snap.pricing = catalog::note(*facts);
  ModelReader readModels = [this](const Context& c, const platform::Key& k,
                                  const platform::Group& g) { return platform_->Models(c, k, g); };
  for (const auto& g : part.groups) {
    GroupView view;
    view.group = g;
    GroupModels models;
    if (keys) {
      models = catalog::groupModels(ctx, g, *facts, fetch, keyFinder(part.user.id, g, *keys),
                                    listed_, readModels);
    }
    view.abilities = catalog::abilitiesOf(models, g);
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
  return {std::move(part), {}};
}

void Service::addLocal(const Context& ctx, app::Snapshot& snap) {
  snap.engine = engine_->Status(ctx);
  if (image_app_) {
    snap.cherry = image_app_->status(ctx);
    auto installer = installerFor(InstallTarget::cherry);
    snap.cherry.installable = installer.has_value();
  }
}

Result<Outcome<Snapshot>> Service::Snapshot(const Context& ctx) {
  // A snapshot that never started knows nothing, not even whether anyone is signed
  // in: only the error goes back.
  // (Result<Outcome<T>> takes the error as std::unexpected: TRY's failure would
  // also convert to an Outcome.)
  auto held = gated(ctx);
  if (!held) return std::unexpected(held.error());
  Outcome<AccountPart> part = accountPart(ctx, Fetch::allowed);
  app::Snapshot& snap = part.value.snapshot;
  if (part.error) {
    // The page keeps its older lists when these come back empty; what this computer
    // knows is still worth showing.
    snap.signed_in = platform_->SignedIn();
    if (snap.signed_in) addLocal(ctx, snap);
    return Outcome<app::Snapshot>{std::move(snap), part.error};
  }
  if (snap.signed_in) {
    addLocal(ctx, snap);
    StatusReader read = [this](const Context& c) { return platform_->ChannelStatus(c); };
    snap.monitor = monitor_.channels(ctx, part.value.user.id, part.value.groups, read);
  }
  return Outcome<app::Snapshot>{std::move(snap), {}};
}

Result<Outcome<Snapshot>> Service::Account(const Context& ctx) {
  auto held = reading(ctx);
  if (!held) return std::unexpected(held.error());
  Outcome<AccountPart> part = accountPart(ctx, Fetch::memoryOnly);
  part.value.snapshot.partial = true;
  return Outcome<app::Snapshot>{std::move(part.value.snapshot), part.error};
}

void Service::Rescan() {
  if (auto* r = dynamic_cast<engine::Rescanner*>(engine_.get())) r->Rescan();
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
