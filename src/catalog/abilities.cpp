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
    // A model without pricing counts as billed by token, which leaves its kind to be judged from
    // its name alone.
    out.models.push_back(ListedModel{m.name, m.pricing
                                                 ? platform::billingMode(m.pricing->billing_mode)
                                                 : platform::BillingMode::token});
  }
  return out;
}

// This list carries no billing data, so an image model is recognised later only by its id. An
// empty list still counts as known.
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

core::FreshCache<Result<ModelListCache::Models>>& ModelListCache::of(int64_t keyId) {
  std::lock_guard lock(mu_);
  // A key seen for the first time gets a null slot here and its cache just below. The list itself
  // is read after mu_ is released, so a slow read for one key does not hold up lookups of others.
  auto& slot = listed_[keyId];
  if (!slot) slot = std::make_unique<core::FreshCache<Result<Models>>>(kFresh, now_);
  return *slot;
}

// Unlike of(), adds no entry for a key not seen before.
const core::FreshCache<Result<ModelListCache::Models>>* ModelListCache::find(int64_t keyId) const {
  std::lock_guard lock(mu_);
  auto it = listed_.find(keyId);
  return it == listed_.end() ? nullptr : it->second.get();
}

std::optional<ModelListCache::Models> ModelListCache::list(const Context& ctx, int64_t keyId,
                                                           Fetch fetch, const Read& read) {
  // An empty `read` is treated like memoryOnly, even when fetching is allowed.
  if (fetch != Fetch::allowed || !read) {
    // Entries are never removed, so the cache outlives the map's lock.
    const auto* cache = find(keyId);
    if (!cache) return std::nullopt;
    auto kept = cache->kept(0);
    if (!kept || !*kept) return std::nullopt;
    return **kept;
  }
  // The predicate lets only successful results be kept, so the next call after a failure reads
  // again.
  auto got = of(keyId).get(ctx, 0, read, [](const Result<Models>& r) { return r.has_value(); });
  if (!got || !**got) return std::nullopt;
  return ***got;
}

GroupModels groupModels(const Context& ctx, const platform::Group& group, const PriceFacts& facts,
                        Fetch fetch, const KeyFinder& keyFor, ModelListCache& cache,
                        const ModelReader& readModels) {
  // A plaza entry with no models does not count as an answer; the keys are tried next.
  if (auto it = facts.plaza.find(group.id); it != facts.plaza.end() && !it->second.models.empty()) {
    return fromPlaza(it->second);
  }
  if (!keyFor) return {};
  for (KeyUse use : {KeyUse::tools, KeyUse::cherry}) {
    auto key = keyFor(use);
    if (!key || !key->Usable()) continue;
    ModelListCache::Read read;
    // The lambda holds `key` by reference, so it must not outlive this pass of the loop.
    if (readModels) read = [&](const Context& c) { return readModels(c, *key, group); };
    // A failed or missing list moves on to the next use, but a list that was read and is empty
    // ends the search.
    if (auto listed = cache.list(ctx, key->id, fetch, read)) return fromList(*listed);
  }
  return {};
}

ModelKind modelKind(std::string_view id, platform::BillingMode billingMode) {
  using platform::BillingMode;
  std::string lower = core::toLower(id);
  // Video is tested before image because names can match both: "grok-imagine-video" billed by
  // token is video, though it also contains "imagine".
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
  // With no list, chat is assumed and drawing follows the group's own flag; `known` stays false so
  // callers can tell this from a real finding.
  if (!models.known) return Abilities{true, group.allow_image_generation, false, {}};
  Abilities a;
  a.known = true;
  for (const auto& m : models.models) {
    ModelKind kind = modelKind(m.id, m.billing_mode);
    if (kind == ModelKind::text) a.chat = true;
    // The retired ids are compared exactly in lower case, while the list keeps the id as the
    // source spelled it.
    if (kind == ModelKind::image && !retiredImage(core::toLower(m.id))) {
      a.image_models.push_back(m.id);
    }
  }
  // Both are needed: a group whose only image model is retired cannot draw, and one without the
  // flag cannot either, though its image_models may still be filled.
  a.image = group.allow_image_generation && !a.image_models.empty();
  return a;
}

}  // namespace vel::catalog
