// Connecting a group: its key imported into Magpie for the coding tools, or handed to
// the image app through the app's own import window.

#include "app/fault.h"
#include "app/keys.h"
#include "app/messages.h"
#include "app/routes.h"
#include "app/service.h"
#include "catalog/icon.h"
#include "engine/engine.h"
#include "platform/client.h"

namespace vel::app {

// Runs as a chain of stages: gate, key, models, provider, apply. out.stage is set before each
// step, so a failure returns the stage it stopped in along with whatever was filled in by then,
// such as a key already created. The gate result stays in held until the method returns.
Outcome<Connection> Service::Connect(const Context& ctx, const ConnectRequest& req) {
  Connection out;
  out.stage = "checking";
  auto held = gated(ctx);
  if (!held) return {out, held.error()};
  // Copies out as it stands at the moment of the call, so stage and key fields must be set before
  // a step that can fail. The message is read before e is moved away.
  auto stop = [&out](Error e) {
    out.error = e.message();
    return Outcome<Connection>{out, std::move(e)};
  };

  const std::string& base = platform_->BaseURL();
  // Handed to keyFor to vet the group before a key is made for it. The trial provider therefore
  // gets no models and no key; only its error matters and the result is dropped.
  Ready ready = [&](const platform::User& user, const platform::Group& group) -> Error {
    if (auto p = providerFor(base, user.id, {}, {}, group); !p) return p.error();
    return engine_->Prepare(ctx);
  };
  auto keyed = keyFor(ctx, req.group_id, req.key_id, req.recreate, KeyUse::tools, out.stage, ready);
  if (!keyed) return stop(keyed.error());
  out.key_id = keyed->key.id;
  out.key_created = keyed->created;

  out.stage = "loading_models";
  auto listed = platform_->Models(ctx, keyed->key, keyed->group);
  if (!listed) return stop(listed.error());
  std::vector<platform::Model> models = std::move(*listed);
  // An empty list from the site goes on to the import, but a list emptied by the user's choice
  // stops. With three models listed and all three switched off the answer is no_models_chosen;
  // with none listed it is not.
  if (!models.empty()) {
    models = chosen(keyed->user.id, keyed->group.id, models);
    if (models.empty()) return stop(fault(FaultCode::no_models_chosen, msg::kNoModelsChosen));
  }

  auto provider = providerFor(base, keyed->user.id, models, keyed->key, keyed->group);
  if (!provider) return stop(provider.error());
  const auto order =
      vendor_first_ ? catalog::IconOrder::vendorFirst : catalog::IconOrder::productFirst;
  // A group without an icon is still imported, with an empty icon.
  provider->icon = catalog::providerIcon(icons_, order, keyed->group).value_or("");

  out.stage = "applying";
  Outcome<engine::Applied> applied = engine_->Apply(ctx, *provider, req.connect_all);
  // Called before the error is looked at, because a failed Apply may already have changed some
  // tools. The fields below are copied on failure too, for the same reason.
  toolsChanged();
  out.provider_id = applied.value.provider_id;
  out.imported = applied.value.imported;
  out.models_ready = applied.value.models_ready;
  out.results = std::move(applied.value.results);
  // A tool on its subscription-first chain already runs on the site as far as it
  // should.
  preferred(out.results);
  if (applied.error) {
    // Imported, but the gateway never listed the models: not done, and said so.
    if (out.imported && !out.models_ready && !applied.error.is(core::canceled()) &&
        !applied.error.is(core::deadlineExceeded())) {
      return stop(fault(FaultCode::engine_unverified, msg::kEngineUnverified, applied.error));
    }
    return stop(applied.error);
  }

  if (!out.imported || !out.models_ready) {
    return stop(fault(FaultCode::engine_unverified, msg::kEngineUnverified));
  }
  // A chain whose second member was this group under an older key follows the new one.
  followChains(ctx, keyed->user.id, keyed->group.id, out.provider_id);
  // Reached only when the provider is imported and its models are ready, so a half-done import is
  // never noted.
  noteImported(keyed->user.id, keyed->group.id);
  out.stage = "complete";
  bool someUnfinished = false;
  for (const auto& r : out.results) {
    someUnfinished = someUnfinished || r.status == "failed" || r.status == "manual";
  }
  // Partial is not an error: one configured and one manual row give "partial" with an empty error.
  // No rows at all count as partial only when connect_all asked for tools.
  if ((req.connect_all && out.results.empty()) || someUnfinished) out.stage = "partial";
  return {out, {}};
}

Outcome<Handoff> Service::Import(const Context& ctx, const ImportRequest& req) {
  Handoff out;
  out.stage = "checking";
  auto held = gated(ctx);
  if (!held) return {out, held.error()};
  auto stop = [&out](Error e) {
    out.error = e.message();
    return Outcome<Handoff>{out, std::move(e)};
  };
  // Must come before ready is used, since that callback dereferences image_app_.
  if (!image_app_) return stop(fault(FaultCode::unavailable, msg::kNoImageApp));

  const std::string& base = platform_->BaseURL();
  Ready ready = [&](const platform::User& user, const platform::Group& group) -> Error {
    if (!group.allow_image_generation) {
      return fault(FaultCode::not_image_channel, msg::kNotImageChannel);
    }
    if (auto p = imageProviderFor(base, user.id, {}, group); !p) return p.error();
    imageapp::Status status = image_app_->status(ctx);
    if (!status.installed) return fault(FaultCode::client_missing, msg::kClientMissing);
    if (!status.error.empty()) return fault(FaultCode::client_not_ready, status.error);
    return {};
  };
  auto keyed =
      keyFor(ctx, req.group_id, req.key_id, req.recreate, KeyUse::cherry, out.stage, ready);
  if (!keyed) return stop(keyed.error());
  out.key_id = keyed->key.id;
  out.key_created = keyed->created;

  auto provider = imageProviderFor(base, keyed->user.id, keyed->key, keyed->group);
  if (!provider) return stop(provider.error());

  out.stage = "opening";
  // Success means the app accepted the handoff, hence "opened" rather than "complete". On failure
  // the stage stays "opening" and the key remains reported.
  if (Error e = image_app_->importProvider(ctx, *provider)) {
    return stop(fault(FaultCode::open_failed, msg::kOpenFailed + e.message(), e));
  }
  out.opened = true;
  out.stage = "opened";
  return {out, {}};
}

std::vector<Route> connectRoutes() {
  return {
      post<ConnectRequest>("/local/connect",
                           [](Service& s, const Context& ctx, const ConnectRequest& req) {
                             return s.Connect(ctx, req);
                           }),
      post<ImportRequest>("/local/import",
                          [](Service& s, const Context& ctx, const ImportRequest& req) {
                            return s.Import(ctx, req);
                          }),
  };
}

}  // namespace vel::app
