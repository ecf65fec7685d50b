// Drawing through Magpie Image: the draw import of a group, its undo, the snapshot's
// view of Magpie Image and the test picture.

#include "app/draw.h"

#include <algorithm>
#include <set>

#include "app/fault.h"
#include "app/messages.h"
#include "app/routes.h"
#include "app/service.h"
#include "catalog/abilities.h"
#include "catalog/icon.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/client.h"

namespace vel::app {

namespace {

const platform::PlazaGroup* plazaOf(const catalog::PriceFacts& facts, int64_t groupId) {
  auto it = facts.plaza.find(groupId);
  return it == facts.plaza.end() ? nullptr : &it->second;
}

bool among(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Rows that reached a tool (or wrote the note) are kept with the receipt.
bool reached(const engine::ToolResult& row) {
  return row.status == "configured" || row.status == "already" || row.status == "noted";
}

bool unfinished(const engine::ToolResult& row) {
  return row.status == "failed" || row.status == "manual";
}

}  // namespace

std::string shortModel(std::string_view model) {
  size_t slash = model.find('/');
  return std::string(slash == std::string_view::npos ? model : model.substr(slash + 1));
}

std::vector<std::string> imageModels(const catalog::PriceFacts& facts, int64_t groupId,
                                     const std::vector<platform::Model>& listed) {
  // 1. How the plaza bills each of the group's models it prices.
  std::map<std::string, platform::BillingMode> billed;
  if (const auto* plaza = plazaOf(facts, groupId)) {
    for (const auto& m : plaza->models) {
      if (m.pricing) billed.emplace(m.name, platform::billingMode(m.pricing->billing_mode));
    }
  }
  // 2. The site's models that make pictures, in its order.
  std::vector<std::string> out;
  for (const auto& m : listed) {
    auto it = billed.find(m.id);
    auto mode = it == billed.end() ? platform::BillingMode::token : it->second;
    if (catalog::modelKind(m.id, mode) != catalog::ModelKind::image) continue;
    if (catalog::retiredImage(core::toLower(m.id)) || among(out, m.id)) continue;
    out.push_back(m.id);
  }
  return out;
}

std::string defaultImage(const platform::Group& group, const std::vector<std::string>& images,
                         const std::string& previous) {
  if (!previous.empty() && among(images, previous)) return previous;
  std::vector<std::string_view> order(preferredImages.begin(), preferredImages.end());
  if (group.platform == "grok") {
    std::erase(order, std::string_view("grok-imagine-image"));
    order.insert(order.begin(), "grok-imagine-image");
  }
  for (auto m : order) {
    if (among(images, m)) return std::string(m);
  }
  return images.empty() ? std::string() : images.front();
}

std::string drawNote(const std::string& groupName, const std::string& model, bool codexDraws) {
  return core::join({msg::kNoteTitle, core::format(msg::kNoteUse, groupName, model),
                     codexDraws ? msg::kNoteCodexDraws : msg::kNoteCodexCannot, msg::kNoteOneTool},
                    "\n");
}

std::optional<double> picturePrice(const catalog::PriceFacts& facts, int64_t groupId,
                                   const std::string& model) {
  const auto* plaza = plazaOf(facts, groupId);
  if (!plaza) return std::nullopt;
  for (const auto& m : plaza->models) {
    if (m.name != model) continue;
    auto price = catalog::modelPrice(*plaza, m, facts.top_up);
    if (!price) return std::nullopt;
    std::optional<double> least = price->site_call;
    for (const auto& tier : price->each) {
      if (!least || tier.site < *least) least = tier.site;
    }
    return least;
  }
  return std::nullopt;
}

// ---- the Service's side ----

Result<std::optional<DrawReceipt>> Service::drawReceipt() const {
  DrawReceipt receipt;
  if (Error e = store_.Read(kDrawFile, receipt)) {
    if (core::notExist(e)) return std::optional<DrawReceipt>();
    return fail(fault(FaultCode::journal_unavailable, msg::kDrawUnreadable, e));
  }
  return std::optional<DrawReceipt>(std::move(receipt));
}

bool Service::codexDraws(const Context& ctx, const platform::User& user) {
  auto groups = platform_->Groups(ctx);
  if (!groups) return false;
  auto keys = platform_->Keys(ctx);
  if (!keys) return false;
  catalog::PriceReaders readers{[this](const Context& c) { return platform_->ModelPlaza(c); },
                                [this](const Context& c) { return platform_->Checkout(c); },
                                rates_};
  auto facts = book_.prices(ctx, user.id, readers);
  catalog::ModelReader readModels = [this](const Context& c, const platform::Key& k,
                                           const platform::Group& g) {
    return platform_->Models(c, k, g);
  };
  for (const auto& g : *groups) {
    auto key = madeKey(user.id, g.id, *keys, KeyUse::tools);
    if (!key || !key->Usable()) continue;
    auto listed = catalog::groupModels(ctx, g, *facts, catalog::Fetch::allowed,
                                       keyFinder(user.id, g, *keys), listed_, readModels);
    std::vector<platform::Model> models;
    for (const auto& m : listed.models) models.push_back(platform::Model{m.id, ""});
    for (const auto& m : chosen(user.id, g.id, models)) {
      if (core::toLower(m.id) == "gpt-image-2") return true;
    }
  }
  return false;
}

Error Service::undraw(const Context& ctx, int64_t groupId) {
  platform::User user = TRY(platform_->Me(ctx));
  auto receipt = TRY(drawReceipt());
  if (!receipt || receipt->user_id != user.id || receipt->group_id != groupId) {
    return fault(FaultCode::not_drawing, msg::kNotDrawing);
  }
  auto* drawer = dynamic_cast<engine::Drawer*>(engine_.get());
  toolsChanged();
  // A failure keeps the receipt, so the undo can be tried again.
  TRY(drawer->Undraw(ctx, receipt->model, receipt->before));
  return store_.Remove(kDrawFile);
}

Outcome<Drawn> Service::Draw(const Context& ctx, const DrawRequest& req) {
  // 1.
  Drawn out;
  out.stage = "checking";
  auto held = gated(ctx);
  if (!held) return {out, held.error()};
  auto stop = [&out](Error e) {
    out.error = e.message();
    return Outcome<Drawn>{out, std::move(e)};
  };
  // 2-3.
  auto* drawer = dynamic_cast<engine::Drawer*>(engine_.get());
  if (!drawer) return stop(fault(FaultCode::unavailable, msg::kNoDrawer));
  if (!req.action) return stop(fault(FaultCode::invalid_request, msg::kBadDrawAction));
  if (*req.action == DrawAction::undo) {
    if (Error e = undraw(ctx, req.group_id)) return stop(std::move(e));
    out.stage = "undone";
    return {out, {}};
  }

  // A receipt nobody can read stops here, before a key is made or Magpie touched.
  auto read = drawReceipt();
  if (!read) return stop(read.error());
  const std::optional<DrawReceipt> was = *read;

  // 4. The group's key, once the group can draw here at all.
  const std::string& base = platform_->BaseURL();
  Ready ready = [&](const platform::User&, const platform::Group& group) -> Error {
    if (!group.allow_image_generation) {
      return fault(FaultCode::not_image_channel, msg::kNoImagePermission);
    }
    if (!drawable(group)) return fault(FaultCode::not_drawable, msg::kNotDrawable);
    if (Error e = drawer->DrawReady(ctx)) {
      if (auto* old = e.as<engine::Outdated>()) {
        return fault(FaultCode::magpie_outdated,
                     core::format(msg::kOutdatedForDraw, old->message()), e);
      }
      return e;
    }
    return engine_->Prepare(ctx);
  };
  auto keyed = keyFor(ctx, req.group_id, 0, req.recreate, KeyUse::tools, out.stage, ready);
  if (!keyed) return stop(keyed.error());
  out.key_id = keyed->key.id;
  out.key_created = keyed->created;
  const platform::User& user = keyed->user;
  const platform::Group& group = keyed->group;

  // 5-6. The group's image models.
  out.stage = "loading_models";
  auto listed = platform_->Models(ctx, keyed->key, group);
  if (!listed) return stop(listed.error());
  catalog::PriceReaders readers{[this](const Context& c) { return platform_->ModelPlaza(c); },
                                [this](const Context& c) { return platform_->Checkout(c); },
                                rates_};
  auto facts = book_.prices(ctx, user.id, readers);
  out.models = imageModels(*facts, group.id, *listed);
  if (out.models.empty()) return stop(fault(FaultCode::no_image_model, msg::kNoImageModel));

  // 7-8. The model: the one asked for, else the one this group drew with last.
  std::string previous;
  if (was && was->user_id == user.id && was->group_id == group.id)
    previous = shortModel(was->model);
  const std::string image =
      req.model.empty() ? defaultImage(group, out.models, previous) : req.model;
  if (!among(out.models, image)) {
    return stop(fault(FaultCode::unknown_image_model, msg::kNoSuchImageModel));
  }

  // 9. A model that draws is always imported, even when the user switched it off.
  ModelChoice choice;
  if (!store_.Read(choiceName(user.id, group.id), choice) && among(choice.off, image)) {
    std::erase(choice.off, image);
    if (Error e = store_.Write(choiceName(user.id, group.id), choice)) return stop(e);
  }

  // 10. The import, as the coding tools' import makes it, without wiring them.
  auto provider = providerFor(base, user.id, chosen(user.id, group.id, *listed), keyed->key, group);
  if (!provider) return stop(provider.error());
  const auto order =
      vendor_first_ ? catalog::IconOrder::vendorFirst : catalog::IconOrder::productFirst;
  provider->icon = catalog::providerIcon(icons_, order, group).value_or("");
  out.stage = "applying";
  Outcome<engine::Applied> applied = engine_->Apply(ctx, *provider, false);
  toolsChanged();
  out.provider_id = applied.value.provider_id;
  out.imported = applied.value.imported;
  out.models_ready = applied.value.models_ready;
  if (applied.error) {
    if (out.imported && !out.models_ready && !applied.error.cancelled()) {
      return stop(fault(FaultCode::engine_unverified, msg::kEngineUnverified, applied.error));
    }
    return stop(applied.error);
  }
  if (!out.imported || !out.models_ready) {
    return stop(fault(FaultCode::engine_unverified, msg::kEngineUnverified));
  }

  // 11. The group counts as in Magpie from here on, whatever follows.
  followChains(ctx, user.id, group.id, out.provider_id);
  noteImported(user.id, group.id);

  // 12-13. The receipt before Magpie Image is touched. Its `before` stays the state
  //        before the first change as long as Magpie Image still draws with what this
  //        program set; otherwise what is there now is what undo must go back to.
  out.stage = "drawing";
  const std::string ref = out.provider_id + "/" + image;
  auto now = drawer->Drawing(ctx);
  if (!now) return stop(now.error());
  DrawReceipt receipt;
  receipt.before = was && was->model == now->model ? was->before : *now;
  receipt.user_id = user.id;
  receipt.group_id = group.id;
  receipt.model = ref;
  if (Error e = store_.Write(kDrawFile, receipt)) return stop(e);

  // 14-15. Magpie Image itself; a failure puts the receipt back as it was.
  std::string note = drawNote(group.name, image, codexDraws(ctx, user));
  Outcome<engine::Drawn> drawn = drawer->Draw(ctx, ref, note);
  toolsChanged();
  if (drawn.error) {
    // Draw fails only before it set the image model, so Magpie Image is as it was. A
    // new receipt left behind would be harmless: undo finds nobody drawing with its
    // model and its `before` is what is there now.
    static_cast<void>(was ? store_.Write(kDrawFile, *was) : store_.Remove(kDrawFile));
    return stop(drawn.error);
  }

  // 16. What Draw saw before it changed anything is the fresher state to go back to.
  if (!(was && was->model == drawn.value.drawing.model)) receipt.before = drawn.value.drawing;
  for (const auto& row : drawn.value.results) {
    if (!reached(row)) continue;
    engine::ToolResult kept = row;
    kept.app.clear();
    receipt.tools.push_back(std::move(kept));
  }
  if (Error e = store_.Write(kDrawFile, receipt)) return stop(e);

  // 17.
  out.model = ref;
  out.results = std::move(drawn.value.results);
  out.stage =
      std::any_of(out.results.begin(), out.results.end(), unfinished) ? "partial" : "complete";
  return {out, {}};
}

std::optional<MagpieImage> Service::magpieImage(const Context& ctx, int64_t user) {
  auto* drawer = dynamic_cast<engine::Drawer*>(engine_.get());
  if (!drawer) return std::nullopt;
  MagpieImage view;
  view.model = drawer->ImageModel(ctx);
  view.first.assign(preferredImages.begin(), preferredImages.end());
  if (Error e = drawer->DrawReady(ctx)) {
    if (auto* old = e.as<engine::Outdated>()) view.outdated = OutdatedView{old->have, old->need};
  }
  if (view.model.empty()) return view;
  // A receipt that cannot be read shows no group: Magpie Image's model is all there is.
  auto read = drawReceipt();
  if (!read || !*read) return view;
  const DrawReceipt& receipt = **read;
  if (receipt.model != view.model || receipt.user_id != user) return view;
  view.group_id = receipt.group_id;
  view.tools = receipt.tools;
  catalog::PriceReaders readers{[this](const Context& c) { return platform_->ModelPlaza(c); },
                                [this](const Context& c) { return platform_->Checkout(c); },
                                rates_};
  auto facts = book_.prices(ctx, user, readers);
  view.price = picturePrice(*facts, receipt.group_id, shortModel(view.model));
  return view;
}

Result<app::Sketch> Service::Sketch(const Context& ctx) {
  // Only to refuse when the service is closed: the picture is drawn outside the gate.
  { auto held = TRY(gated(ctx)); }
  auto* drawer = dynamic_cast<engine::Drawer*>(engine_.get());
  if (!drawer) return fail(fault(FaultCode::unavailable, msg::kNoSketch));
  auto picture = drawer->Sketch(ctx, kSketchPrompt);
  if (Error c = ctx.err()) return fail(c);
  if (!picture) {
    // What became of the picture says itself (with Magpie's reason beside it), as does
    // a Magpie that is not there or not running; anything else is a picture not drawn.
    const Error& e = picture.error();
    if (e.as<engine::Failure>()) return fail(e);
    return fail(fault(FaultCode::sketch_failed, e.message(), e));
  }
  return app::Sketch{picture->model,
                     "data:" + picture->type + ";base64," + core::base64Encode(picture->data)};
}

std::vector<Route> drawRoutes() {
  return {
      post<DrawRequest>(
          "/local/draw",
          [](Service& s, const Context& ctx, const DrawRequest& req) { return s.Draw(ctx, req); },
          {{"action", msg::kBadDrawAction}}),
      post<SketchRequest>("/local/sketch", [](Service& s, const Context& ctx,
                                              const SketchRequest&) { return s.Sketch(ctx); }),
  };
}

}  // namespace vel::app
