// Keys this computer makes on the site, the provider records built from them, the
// model choice per group, the image links and the tools list.

#include "app/keys.h"

#include <set>

#include "app/fault.h"
#include "app/messages.h"
#include "app/routes.h"
#include "app/service.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/api_error.h"
#include "platform/client.h"

namespace vel::app {
namespace {

// Turns one group of the signed-in user into something another program can use: it finds or
// creates the site key for the group, then builds provider records from that key. File names, key
// names and provider ids are formatted from the user, device and group ids, and later calls find
// earlier work by rebuilding the same strings. A journal per use, user and group records the key
// id and any creation attempt, so keyFor can resume after a failure. The read-only lookups go
// through the same journals and names but never create a key.
struct UseNames {
  const char* journal;
  const char* suffix;
};

UseNames namesOf(KeyUse use) {
  switch (use) {
    case KeyUse::tools:
      return {"connection", ""};
    case KeyUse::cherry:
      return {"cherry", "-cherry"};
  }
  // Reached only by a value outside the cases above, which is then treated like tools.
  return {"connection", ""};
}

// The callers append paths that start with a slash, so a base ending in one or more would
// otherwise give a double slash.
std::string withoutTrailingSlash(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// An empty status counts as active, so a group is turned away only when the site names some other
// state.
bool activeGroup(const platform::Group& g) {
  return g.status.empty() || g.status == "active";
}

Error keyUnusable() {
  return fault(FaultCode::key_unavailable, msg::kKeyUnusable);
}

}  // namespace

// The user id is part of the name, so two accounts on one computer keep separate journals. For
// user 3 and group 5 the tools use gives connection-u3-g5.json and the cherry use gives
// cherry-u3-g5.json.
std::string journalName(KeyUse use, int64_t user, int64_t group) {
  return core::format("%s-u%d-g%d.json", namesOf(use).journal, user, group);
}

// This name is how a key is recognised while no id is in the journal. With device ab and group 5
// it is vellor-ab-g5 for tools and vellor-ab-g5-cherry for cherry, so the two uses never pick up
// each other's key. With another format, keys made earlier would no longer be found by name.
std::string keyName(KeyUse use, std::string_view device, int64_t group) {
  return core::format("vellor-%s-g%d%s", device, group, namesOf(use).suffix);
}

std::string choiceName(int64_t user, int64_t group) {
  return core::format("models-u%d-g%d.json", user, group);
}

// Fails only for a platform it does not know; an empty base, key or model list is accepted.
// drawable and importTargets depend on that, since they call it with blanks just to learn which
// endpoints a group would get.
Result<engine::Provider> providerFor(std::string_view baseUrl, int64_t user,
                                     const std::vector<platform::Model>& models,
                                     const platform::Key& key, const platform::Group& group) {
  const std::string base = withoutTrailingSlash(baseUrl);
  engine::Provider p;
  // importedGroups and localTools search by the front part of this id, so its format has to change
  // together with theirs.
  p.id = core::format("vellor-u%d-g%d-k%d", user, group.id, key.id);
  p.name = "velloran · " + group.name;
  p.api_key = key.key;
  p.balance_url = base + "/v1/usage";
  p.models_url = base + "/v1/models";
  for (const auto& m : models) p.models.push_back(m.id);
  p.forward_user_agent = true;
  const std::string& platform = group.platform;
  if (platform == "grok" || platform == "composite") {
    p.endpoints.chat = base + "/v1";
  } else if (platform == "openai") {
    p.endpoints.responses = base + "/v1";
    p.native_compaction = true;
  } else if (platform == "anthropic") {
    // The messages endpoint takes the bare base, without the /v1 that the chat and responses
    // endpoints carry.
    p.endpoints.messages = base;
  } else if (platform == "gemini") {
    // Chat is offered for gemini only when the group may generate images, and it is this endpoint
    // that makes such a group drawable.
    if (group.allow_image_generation) p.endpoints.chat = base + "/v1";
    p.endpoints.gemini = base + "/v1beta";
    // Replaces the default model list address set above; the balance address stays under /v1.
    p.models_url = base + "/v1beta/models";
  } else if (platform == "antigravity") {
    p.endpoints.messages = base + "/antigravity";
    p.endpoints.gemini = base + "/antigravity/v1beta";
    p.models_url = base + "/antigravity/v1/models";
  } else {
    return fail(err(core::format(msg::kPlatformUnsupported, platform)));
  }
  return p;
}

// Supports fewer platforms than providerFor: anthropic and antigravity groups fail here although
// they get a provider there.
Result<imageapp::Provider> imageProviderFor(std::string_view baseUrl, int64_t user,
                                            const platform::Key& key,
                                            const platform::Group& group) {
  imageapp::Provider p;
  const std::string& platform = group.platform;
  if (platform == "openai" || platform == "grok" || platform == "composite") {
    p.type = "openai";
  } else if (platform == "gemini") {
    p.type = "gemini";
  } else {
    return fail(err(core::format(msg::kImagePlatformUnsupported, platform)));
  }
  // Unlike the id in providerFor, this one leaves out the key id, so it stays the same when the
  // group's key is replaced.
  p.id = core::format("vellor-u%d-g%d", user, group.id);
  p.name = "velloran · " + group.name;
  p.api_key = key.key;
  p.base_url = withoutTrailingSlash(baseUrl);
  return p;
}

// A dry run of providerFor with blank arguments: the group is drawable when the result has a chat
// or responses endpoint. A group with only messages or gemini endpoints is not.
bool drawable(const platform::Group& group) {
  auto p = providerFor("", 0, {}, {}, group);
  return p && (!p->endpoints.chat.empty() || !p->endpoints.responses.empty());
}

// Lists the ways in a fixed order. A gemini group that allows image generation and has both
// abilities gives work, image, draw; an antigravity group with the same settings gives only work.
std::vector<std::string> importTargets(const catalog::Abilities& abilities,
                                       const platform::Group& group) {
  std::vector<std::string> ways;
  if (abilities.chat && providerFor("", 0, {}, {}, group)) ways.push_back("work");
  if (group.allow_image_generation && abilities.image) {
    if (imageProviderFor("", 0, {}, group)) ways.push_back("image");
    if (drawable(group)) ways.push_back("draw");
  }
  return ways;
}

// Takes the sign-in from the first model of each vendor, as the text before its first slash: a
// model "a/b" gives "a". Without a slash the whole id is used, and a vendor with no models is left
// out.
std::map<std::string, std::string> signinsOf(const engine::Catalog& catalog) {
  std::map<std::string, std::string> out;
  for (const auto& [vendor, models] : catalog.subscriptions) {
    if (models.empty()) continue;
    const std::string& first = models.front();
    out[vendor] = first.substr(0, first.find('/'));
  }
  return out;
}

// ---- the Service's side ----

Result<Service::UserGroup> Service::groupFor(const Context& ctx, int64_t groupId) {
  // An inactive group and an absent one get the same fault, so callers need no check of their own.
  UserGroup out;
  out.user = TRY(platform_->Me(ctx));
  auto groups = TRY(platform_->Groups(ctx));
  for (const auto& g : groups) {
    if (g.id == groupId && activeGroup(g)) {
      out.group = g;
      return out;
    }
  }
  return fail(fault(FaultCode::group_unavailable, msg::kGroupUnavailable));
}

// Resolves a group to one usable key, creating it if needed. keyId 0 means the key this computer
// keeps for the use; a positive keyId means exactly that key. Creation is reached only with keyId
// 0, because a named key that is not listed stops at step 10. stage is written only just before
// the creation request, so after any earlier failure it still holds the caller's value.
Result<Service::Keyed> Service::keyFor(const Context& ctx, int64_t groupId, int64_t keyId,
                                       bool recreate, KeyUse use, std::string& stage,
                                       const Ready& ready) {
  // 1-2. The request, the user and the group.
  if (groupId < 1 || keyId < 0) {
    return fail(fault(FaultCode::invalid_request, msg::kBadGroupOrKey));
  }
  Keyed out;
  out.user = TRY(platform_->Me(ctx));
  auto groups = TRY(platform_->Groups(ctx));
  const platform::Group* group = nullptr;
  for (const auto& g : groups) {
    if (g.id == groupId) {
      group = &g;
      break;
    }
  }
  if (!group || !activeGroup(*group)) {
    return fail(fault(FaultCode::group_unavailable, msg::kGroupUnavailable));
  }
  out.group = *group;

  // 3. Nothing is listed or created for a way that cannot be used now.
  if (ready) TRY(ready(out.user, out.group));

  // 4. Every key: an incomplete list never passes for one without the key.
  auto keys = TRY(platform_->Keys(ctx));

  // 5. The journal, made with a fresh idempotency key on first use.
  const std::string file = journalName(use, out.user.id, groupId);
  KeyJournal journal;
  // Read gives an error on failure. Only a file that does not exist leads to a new journal; any
  // other failure stops here, since overwriting would lose the remembered key id and the attempt
  // flag.
  if (Error e = store_.Read(file, journal)) {
    if (!core::notExist(e)) {
      return fail(fault(FaultCode::journal_unavailable, msg::kJournalUnavailable, e));
    }
    auto id = core::randomHex(16);
    if (!id) return fail(fault(FaultCode::journal_unavailable, msg::kJournalUnavailable));
    journal = KeyJournal{*id, false, 0, false};
    if (Error w = store_.Write(file, journal)) {
      return fail(fault(FaultCode::journal_unavailable, msg::kJournalUnavailable, w));
    }
  }
  if (journal.id.empty()) {
    return fail(fault(FaultCode::journal_unavailable, msg::kJournalUnavailable));
  }

  // 6-7. Find the key: by id when one is known, else by this computer's name.
  const std::string name = keyName(use, device_, groupId);
  // The caller's id wins over the journal's. With keyId 0 and journal id 7 the target is 7; with
  // both 0 it stays 0 and the search goes by name, where only usable keys count.
  int64_t target = keyId != 0 ? keyId : journal.key_id;
  std::optional<platform::Key> found;
  int matches = 0;
  for (const auto& k : keys) {
    bool match = target > 0 ? k.id == target : (k.name == name && k.Usable());
    if (match) {
      found = k;
      ++matches;
    }
  }
  if (matches > 1) return fail(fault(FaultCode::ambiguous_key, msg::kAmbiguousKey));

  // 8. Whether the remembered key went away (or an earlier creation left none).
  bool gone = false;
  if (keyId == 0) {
    if (target > 0) {
      // A remembered key that is still listed but no longer usable counts as gone too.
      gone = !found || !found->Usable();
    } else {
      // An attempt was recorded, yet no usable key carries the name. Creating again silently could
      // make a second key, so this also waits for the user's consent.
      gone = !found && journal.attempted;
    }
  }

  // 9. A key that went away is replaced only when the user asked for it.
  if (gone) {
    if (!recreate) return fail(fault(FaultCode::key_missing, msg::kKeyMissing));
    auto id = core::randomHex(16);
    if (!id) return fail(fault(FaultCode::journal_unavailable, msg::kJournalUnavailable));
    // A fresh id makes the coming creation a new request to the site instead of a repeat of the
    // earlier one.
    journal.id = *id;
    journal.key_id = 0;
    journal.attempted = false;
    found.reset();
    matches = 0;
    // The first search may have gone by id, so the name is tried before creating: if key 7
    // vanished but a usable key with this computer's name exists, that one is adopted. Clearing
    // target afterwards lets step 10 pass.
    for (const auto& k : keys) {
      if (k.name == name && k.Usable()) {
        found = k;
        ++matches;
      }
    }
    if (matches > 1) return fail(fault(FaultCode::ambiguous_key, msg::kAmbiguousKey));
    target = 0;
  }

  // 10. A named key is never replaced by another.
  if (target > 0 && !found) {
    return fail(fault(FaultCode::key_unavailable, msg::kNamedKeyUnavailable));
  }

  // 11. Create one, with the attempt written down before the request leaves.
  if (!found) {
    journal.attempted = true;
    // If this write fails, no request is sent, so a key is never requested without a record of the
    // attempt.
    TRY(store_.Write(file, journal));
    stage = "creating_key";
    auto made = platform_->CreateKey(ctx, name, groupId, journal.id);
    if (!made) {
      auto* api = made.error().as<platform::APIError>();
      if (api && (api->notSent() || (api->status() >= 400 && api->status() < 500))) {
        // Nothing was made: the next attempt may create again under the same id.
        journal.attempted = false;
        // The attempt flag left true only makes the next attempt look before it
        // creates; the site's own refusal is what the user needs to hear.
        static_cast<void>(store_.Write(file, journal));
        return fail(made.error());
      }
      // The key may exist, so the attempt flag stays true on disk. The next call adopts the key if
      // it is listed under the name, and otherwise reports it missing until recreation is asked
      // for.
      return fail(
          fault(FaultCode::key_creation_uncertain, msg::kKeyCreationUncertain, made.error()));
    }
    found = *made;
    out.created = true;
  }

  // 12. Only a usable key bound to exactly this group and owned by this user.
  const platform::Key& key = *found;
  // Applies to a newly created key as well as a found one. The owner is compared only when the
  // site gives a user id above 0.
  if (key.id <= 0 || !key.Usable() || !key.InGroup(groupId) ||
      (key.user_id > 0 && key.user_id != out.user.id)) {
    return fail(keyUnusable());
  }

  // 13. Settle on it; a key the caller named is never written down.
  if (keyId == 0) {
    journal.key_id = key.id;
    TRY(store_.Write(file, journal));
  }
  out.key = key;
  return out;
}

// Looks up without creating or writing. A journal that cannot be read counts as empty, so the
// search falls back to the name. The key may be unusable, so a caller that needs a working one has
// to check that itself.
std::optional<platform::Key> Service::madeKey(int64_t user, int64_t groupId,
                                              const std::vector<platform::Key>& keys,
                                              KeyUse use) const {
  KeyJournal journal;
  if (store_.Read(journalName(use, user, groupId), journal)) journal = KeyJournal{};
  const std::string name = keyName(use, device_, groupId);
  for (const auto& k : keys) {
    if (journal.key_id > 0 ? k.id == journal.key_id : k.name == name) return k;
  }
  return std::nullopt;
}

// The choice file lists what is switched off, so a model the site adds later starts switched on.
// With no readable choice, every model is returned.
std::vector<platform::Model> Service::chosen(int64_t user, int64_t groupId,
                                             const std::vector<platform::Model>& models) const {
  ModelChoice choice;
  if (store_.Read(choiceName(user, groupId), choice)) return models;
  std::set<std::string> off(choice.off.begin(), choice.off.end());
  std::vector<platform::Model> on;
  for (const auto& m : models) {
    if (!off.contains(m.id)) on.push_back(m);
  }
  return on;
}

bool Service::importedNoted(int64_t user, int64_t groupId) const {
  KeyJournal journal;
  if (store_.Read(journalName(KeyUse::tools, user, groupId), journal)) return false;
  return journal.imported;
}

void Service::noteImported(int64_t user, int64_t groupId) {
  const std::string file = journalName(KeyUse::tools, user, groupId);
  KeyJournal journal;
  // Without a readable journal there is nothing to mark, and a journal already marked is not
  // written again.
  if (store_.Read(file, journal) || journal.imported) return;
  journal.imported = true;
  // The flag only spares the light refresh a question to Magpie; when it cannot be
  // written the full snapshot still finds the import in Magpie's catalog.
  static_cast<void>(store_.Write(file, journal));
}

// Asks the engine's catalog once and answers for each group from that copy. Without a catalog it
// falls back to the journal flag; that form keeps a pointer to the service and must not outlive
// it.
std::function<bool(int64_t)> Service::importedGroups(const Context& ctx, int64_t user) {
  if (auto* cataloger = dynamic_cast<engine::Cataloger*>(engine_.get())) {
    if (auto catalog = cataloger->Catalog(ctx)) {
      return [user, models = std::move(catalog->models)](int64_t group) {
        // The closing "-k" ends the group number, so group 1 does not match the models of group
        // 12.
        const std::string prefix = core::format("vellor-u%d-g%d-k", user, group);
        for (const auto& m : models) {
          if (m.starts_with(prefix)) return true;
        }
        return false;
      };
    }
  }
  return [this, user](int64_t group) { return importedNoted(user, group); };
}

std::vector<ImageLink> Service::imageLinks(const platform::User& user,
                                           const std::vector<platform::Group>& groups,
                                           const std::vector<platform::Key>& keys) const {
  std::vector<ImageLink> links;
  for (const auto& g : groups) {
    if (!g.allow_image_generation) continue;
    if (auto k = madeKey(user.id, g.id, keys, KeyUse::cherry)) {
      links.push_back(ImageLink{g.id, k->id, k->last_used_at.value_or("")});
    }
  }
  return links;
}

// Returns null only when the engine cannot list tools. Other failures come back as a snapshot with
// err set, so callers have to look at err before using the list.
std::shared_ptr<const ToolsCache> Service::localTools(const Context& ctx, int64_t user,
                                                      const GroupsSource& groups) {
  auto* lister = dynamic_cast<engine::Lister*>(engine_.get());
  if (!lister) return nullptr;
  auto fill = [this, lister, user, &groups](const Context& c) {
    ToolsCache cache;
    cache.user = user;
    auto tools = lister->Tools(c, core::format("vellor-u%d-", user));
    if (tools.error) {
      cache.err = tools.error.message();
      if (auto* f = tools.error.as<engine::Failure>()) cache.err_line = f->line();
      return cache;
    }
    cache.list = std::move(tools.value);
    auto* cataloger = dynamic_cast<engine::Cataloger*>(engine_.get());
    auto catalog = cataloger ? cataloger->Catalog(c) : fail(err(""));
    // The tools are still worth showing without a catalog; only the sign-ins and preferences stay
    // empty.
    if (!catalog) return cache;
    cache.signins = signinsOf(*catalog);
    // The groups come last: the site may still be answering for them.
    std::vector<platform::Group> list;
    if (auto known = groups ? groups(c) : fail(err(""))) {
      list = std::move(*known);
    } else {
      // The last groups seen stand in for the missing list, and the flag keeps this snapshot from
      // being stored.
      cache.without_groups = true;
      if (auto seen = groupsSeen(user)) list = std::move(*seen);
    }
    cache.prefer = prefers(c, *catalog, cache.list, list, user);
    return cache;
  };
  // Rows worked out without the group list are shown once, never kept.
  auto keep = [](const ToolsCache& cache) { return !cache.without_groups; };
  auto cached = tools_.get(ctx, user, fill, keep);
  if (!cached) {
    auto failed = std::make_shared<ToolsCache>();
    failed->user = user;
    failed->err = cached.error().message();
    return failed;
  }
  return *cached;
}

void Service::toolsChanged() {
  tools_.markStale();
}

std::optional<std::vector<platform::Group>> Service::groupsSeen(int64_t user) const {
  std::lock_guard lock(seen_mu_);
  // Groups remembered for another account are never handed out, and user 0 matches nothing. The
  // list is copied while the lock is held.
  if (user == 0 || seen_user_ != user) return std::nullopt;
  return groups_seen_;
}

// ---- operations ----

Outcome<GroupModelList> Service::Models(const Context& ctx, int64_t groupId) {
  GroupModelList out;
  out.group_id = groupId;
  auto held = reading(ctx);
  if (!held) return {out, held.error()};
  auto found = groupFor(ctx, groupId);
  if (!found) return {out, found.error()};
  const auto& [user, group] = *found;
  auto keys = platform_->Keys(ctx);
  if (!keys) return {out, keys.error()};

  catalog::PriceReaders readers{[this](const Context& c) { return platform_->ModelPlaza(c); },
                                [this](const Context& c) { return platform_->Checkout(c); },
                                rates_};
  auto facts = book_.prices(ctx, user.id, readers);
  const platform::PlazaGroup* plaza = nullptr;
  if (auto it = facts->plaza.find(groupId); it != facts->plaza.end()) plaza = &it->second;

  std::vector<platform::Model> models;
  auto key = madeKey(user.id, groupId, *keys, KeyUse::tools);
  // A usable key gives the group's real model list. Without one the public price list stands in,
  // marked by plaza, and if that is empty too the answer says a key is needed, which is not an
  // error.
  if (key && key->Usable()) {
    auto listed = platform_->Models(ctx, *key, group);
    if (!listed) return {out, listed.error()};
    models = std::move(*listed);
  } else if (!plaza || plaza->models.empty()) {
    out.needs_key = true;
    return {out, {}};
  } else {
    out.plaza = true;
    std::set<std::string> taken;
    for (const auto& m : plaza->models) {
      // Skips empty names and repeats, so each model gets a single row.
      if (m.name.empty() || !taken.insert(m.name).second) continue;
      models.push_back(platform::Model{m.name, ""});
    }
  }

  // Every model is returned, with those switched off marked as such, so the page can offer to
  // switch them on again.
  std::set<std::string> on;
  for (const auto& m : chosen(user.id, groupId, models)) on.insert(m.id);
  for (const auto& m : models) {
    ModelState state{m.id, on.contains(m.id), std::nullopt};
    if (plaza) {
      for (const auto& pm : plaza->models) {
        if (pm.name == m.id) {
          state.price = catalog::modelPrice(*plaza, pm, facts->top_up);
          break;
        }
      }
    }
    out.models.push_back(std::move(state));
  }
  return {out, {}};
}

// Stores a cleaned copy, not the request itself: ids are trimmed, and empty or repeated ones
// dropped, so " a", "a" and "" become just "a". The whole previous choice is replaced, and an
// empty list switches everything on.
Result<Saved> Service::ChooseModels(const Context& ctx, const ModelChoice& choice) {
  auto held = TRY(gated(ctx));
  auto found = TRY(groupFor(ctx, choice.group_id));
  ModelChoice stored;
  stored.group_id = found.group.id;
  std::set<std::string> seen;
  for (const auto& raw : choice.off) {
    std::string id = core::trim(raw);
    if (id.empty() || !seen.insert(id).second) continue;
    stored.off.push_back(std::move(id));
  }
  TRY(store_.Write(choiceName(found.user.id, found.group.id), stored));
  return Saved{true};
}

Result<std::vector<ImageLink>> Service::ImageLinks(const Context& ctx) {
  auto held = TRY(reading(ctx));
  platform::User user = platform_->CurrentUser();
  std::vector<platform::Group> groups;
  // Groups already seen for the current user save two site calls. Otherwise user and groups are
  // fetched together, so that both belong to the same account. The keys are always fetched.
  if (auto seen = groupsSeen(user.id)) {
    groups = std::move(*seen);
  } else {
    user = TRY(platform_->Me(ctx));
    groups = TRY(platform_->Groups(ctx));
  }
  auto keys = TRY(platform_->Keys(ctx));
  return imageLinks(user, groups, keys);
}

std::vector<Route> keyRoutes() {
  return {
      get("/local/models",
          [](Service& s, const Call& c) -> Result<Outcome<GroupModelList>> {
            // The id arrives as query text, so anything that is not a number of at least 1 is
            // refused before the service is asked.
            auto id = core::parseInt64(core::firstValue(c.query, "group_id"));
            if (!id || *id < 1) {
              return std::unexpected(fault(FaultCode::invalid_request, msg::kBadGroupId));
            }
            return s.Models(c.ctx, *id);
          }),
      post<ModelChoice>("/local/models",
                        [](Service& s, const Context& ctx, const ModelChoice& choice) {
                          return s.ChooseModels(ctx, choice);
                        }),
      get("/local/image-links", [](Service& s, const Call& c) { return s.ImageLinks(c.ctx); }),
  };
}

}  // namespace vel::app
