// Models of a group and what they let the group do.

#include "catalog/abilities.h"

#include <array>

#include "core/text.h"

namespace vel::catalog {

namespace {

GroupModels fromPlaza(const platform::PlazaGroup& g) {
  GroupModels out{{}, true};
  out.models.reserve(g.models.size());
  for (const auto& m : g.models) {
    out.models.push_back(ListedModel{m.name, m.pricing
                                                 ? platform::billingMode(m.pricing->billing_mode)
                                                 : platform::BillingMode::token});
  }
  return out;
}

GroupModels fromList(const std::vector<platform::Model>& list) {
  GroupModels out{{}, true};
  out.models.reserve(list.size());
  for (const auto& m : list) out.models.push_back(ListedModel{m.id, platform::BillingMode::token});
  return out;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

std::optional<std::vector<platform::Model>> ModelListCache::find(int64_t keyId, Fetch fetch) const {
  auto now = now_();
  std::lock_guard lock(mu_);
  auto it = listed_.find(keyId);
  if (it == listed_.end()) return std::nullopt;
  if (fetch == Fetch::allowed && now - it->second.at >= kFresh) return std::nullopt;
  return it->second.models;
}

void ModelListCache::store(int64_t keyId, std::vector<platform::Model> models) {
  auto now = now_();
  std::lock_guard lock(mu_);
  listed_.insert_or_assign(keyId, Listing{now, std::move(models)});
}

GroupModels groupModels(const Context& ctx, const platform::Group& group, const PriceFacts& facts,
                        Fetch fetch, const KeyFinder& keyFor, ModelListCache& cache,
                        const ModelReader& readModels) {
  if (auto it = facts.plaza.find(group.id); it != facts.plaza.end() && !it->second.models.empty()) {
    return fromPlaza(it->second);
  }
  if (!keyFor) return {};
  for (KeyUse use : {KeyUse::tools, KeyUse::cherry}) {
    auto key = keyFor(use);
    if (!key || !key->Usable()) continue;
    if (auto kept = cache.find(key->id, fetch)) return fromList(*kept);
    if (fetch != Fetch::allowed || !readModels) continue;
    auto read = readModels(ctx, *key, group);
    if (!read) continue;
    cache.store(key->id, *read);
    return fromList(*read);
  }
  return {};
}

ModelKind modelKind(std::string_view id, platform::BillingMode billingMode) {
  using platform::BillingMode;
  std::string lower = core::toLower(id);
  if (billingMode == BillingMode::video || contains(lower, "video")) return ModelKind::video;
  if (billingMode == BillingMode::image || contains(lower, "image") || contains(lower, "imagine") ||
      core::startsWith(lower, "dall-e") || core::startsWith(lower, "imagen")) {
    return ModelKind::image;
  }
  return ModelKind::text;
}

bool retiredImage(std::string_view lowerId) {
  static constexpr std::array<std::string_view, 1> kRetired{"grok-imagine-image-quality"};
  for (auto id : kRetired) {
    if (id == lowerId) return true;
  }
  return false;
}

Abilities abilitiesOf(const GroupModels& models, const platform::Group& group) {
  if (!models.known) return Abilities{true, group.allow_image_generation, false, {}};
  Abilities a;
  a.known = true;
  for (const auto& m : models.models) {
    ModelKind kind = modelKind(m.id, m.billing_mode);
    if (kind == ModelKind::text) a.chat = true;
    if (kind == ModelKind::image && !retiredImage(core::toLower(m.id))) {
      a.image_models.push_back(m.id);
    }
  }
  a.image = group.allow_image_generation && !a.image_models.empty();
  return a;
}

}  // namespace vel::catalog
