// Profile, groups, keys, channel monitor, model plaza, and the relay's model lists.

#include <algorithm>

#include "core/crypto.h"
#include "core/text.h"
#include "standins/site/wire.h"

namespace vel::standins::site {

namespace {

using std::chrono::seconds;

// The start that the session handlers below share: sessionUser gives the account, or null with
// `refused` already filled in, and that reply goes back unchanged.
Reply profile(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  return ok(userJson(*a));
}

Reply groups(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  Value list = Value::array();
  for (const Group* g : availableGroups(c.st, *a)) list.push_back(groupJson(*g));
  return ok(list);
}

// The pointers lead into st.keys, so they must be used before a key is removed. The walk covers
// the keys of all accounts and picks out this user's.
std::vector<const Key*> keysOf(const State& st, int64_t user) {
  std::vector<const Key*> out;
  for (const auto& [id, k] : st.keys) {
    if (k.user_id == user) out.push_back(&k);
  }
  // Newest first, as the site's key page shows them.
  std::sort(out.begin(), out.end(), [](const Key* a, const Key* b) {
    // Keys made at the same moment fall back to the higher id, which keeps the order fixed, so
    // that pages of an unchanged list neither repeat nor skip a key.
    return a->created_at != b->created_at ? a->created_at > b->created_at : a->id > b->id;
  });
  return out;
}

Reply listKeys(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  auto p = paging(c.req, Style::envelope, refused);
  if (!p) return refused;
  // Only the asked page's keys are written out: a large account is read page by page.
  std::vector<const Key*> keys = keysOf(c.st, a->id);
  return ok(pageOf(int64_t(keys.size()), *p, [&](size_t i) { return keyJson(c.st, *keys[i]); }));
}

// Checks the body, then the group, then the idempotency key, and adds the key last, so a refused
// request leaves no key behind. An absent or null group_id makes a key without a group.
Reply createKey(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  auto body = bodyObject(c.req, refused);
  if (!body) return refused;
  std::string name = core::trim(text(*body, "name"));
  if (name.empty()) return failure(400, "INVALID_REQUEST", "name is required");
  if (name.size() > 100) return failure(400, "INVALID_REQUEST", "name is too long");
  std::optional<int64_t> group;
  if (auto g = body->find("group_id"); g != body->end() && !g->is_null()) {
    if (!g->is_number_integer())
      return failure(400, "INVALID_REQUEST", "group_id must be an integer");
    group = g->get<int64_t>();
  }
  int64_t concurrency = 0;
  if (auto l = body->find("concurrency_limit"); l != body->end() && !l->is_null()) {
    if (!l->is_number_integer() || l->get<int64_t>() < 0) {
      return failure(400, "INVALID_REQUEST", "concurrency_limit must be a non-negative integer");
    }
    concurrency = l->get<int64_t>();
  }
  if (group) {
    auto avail = availableGroups(c.st, *a);
    auto it =
        std::find_if(avail.begin(), avail.end(), [&](const Group* g) { return g->id == *group; });
    if (it == avail.end())
      return failure(403, "GROUP_NOT_ALLOWED", "group is not available to this user");
    if ((*it)->status != "active") return failure(400, "GROUP_NOT_ACTIVE", "group is not active");
  }

  std::string idem = c.req.header("idempotency-key");
  std::string slot;
  // What has to match for a repeat to count as the same request: name ci, group 7 and limit 0 give
  // the lines ci, 7 and 0, with - for no group. The name is the trimmed one, so extra spaces
  // around it make no difference.
  const std::string fingerprint =
      name + "\n" + (group ? std::to_string(*group) : "-") + "\n" + std::to_string(concurrency);
  if (!idem.empty()) {
    if (idem.size() > 128)
      return failure(400, "INVALID_IDEMPOTENCY_KEY", "idempotency key is too long");
    // The account id is part of the slot, so two users may send the same idempotency key without
    // meeting: user 12 with abc uses 12:abc.
    slot = std::to_string(a->id) + ":" + idem;
    if (auto seen = c.st.idempotency.find(slot); seen != c.st.idempotency.end()) {
      if (seen->second.fingerprint != fingerprint) {
        return failure(409, "IDEMPOTENCY_KEY_CONFLICT",
                       "idempotency key was used for a different request");
      }
      c.site.count("key.replayed");
      // The first answer is sent again as stored, even if the key was since renamed or deleted,
      // and no second key is made.
      return ok(*json::parse(seen->second.answer));
    }
  }

  Value answer = keyJson(c.st, addKey(c.st, a->id, name, group, c.now));
  // Saved only now that the key exists, so a refused attempt does not use up its idempotency key
  // and can be corrected and sent again.
  if (!slot.empty()) c.st.idempotency[slot] = IdempotentCreation{fingerprint, json::dump(answer)};
  c.site.count("key.created");
  return ok(answer);
}

// Finds the key named in the path for the handlers that read, change or delete one. The pointer
// leads into the state, so updateKey's writes through it are lasting.
Key* ownKey(Call& c, const Account& a, Reply& refused) {
  const auto parsed = core::parseInt64(c.req.params.at(0));
  if (!parsed) {
    refused = failure(400, "INVALID_REQUEST", "invalid key id");
    return nullptr;
  }
  const int64_t id = *parsed;
  auto it = c.st.keys.find(id);
  // Another user's key answers just like a missing one, so the reply does not reveal that the id
  // exists.
  if (it == c.st.keys.end() || it->second.user_id != a.id) {
    refused = failure(404, "API_KEY_NOT_FOUND", "api key not found");
    return nullptr;
  }
  return &it->second;
}

Reply getKey(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  Key* k = ownKey(c, *a, refused);
  if (!k) return refused;
  return ok(keyJson(c.st, *k));
}

Reply updateKey(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  Key* k = ownKey(c, *a, refused);
  if (!k) return refused;
  auto body = bodyObject(c.req, refused);
  if (!body) return refused;
  if (std::string name = core::trim(text(*body, "name")); !name.empty()) k->name = name;
  if (std::string status = text(*body, "status"); !status.empty()) {
    if (status != "active" && status != "inactive") {
      return failure(400, "INVALID_REQUEST", "status must be active or inactive");
    }
    k->status = status;
  }
  return ok(keyJson(c.st, *k));
}

Reply deleteKey(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  Key* k = ownKey(c, *a, refused);
  if (!k) return refused;
  c.st.keys.erase(k->id);
  c.site.count("key.deleted");
  return ok(nullptr);
}

// ---- channel monitor ----------------------------------------------------------

Value componentJson(const MonitorComponent& m, Time now, int64_t intervalMinutes) {
  // Turns a string of cell letters into a timeline, one letter per interval with the oldest first,
  // and works out availability along the way.
  Value v = Value::object();
  v["id"] = m.id;
  v["group_id"] = m.group_id;
  v["name"] = m.name;
  v["description"] = m.description;
  v["model"] = m.model;
  v["status"] = m.status;
  // At least one minute, because a step of zero would divide by zero in the alignment below.
  const auto step = std::chrono::minutes(std::max<int64_t>(1, intervalMinutes));
  // Cells start on whole intervals, the newest at the current one.
  const int64_t minute = std::chrono::floor<std::chrono::minutes>(now).time_since_epoch().count();
  // Rounds down to a multiple of the step: with 5 minutes, minute 1003 becomes 1000, and three
  // cells start at 990, 995 and 1000.
  const Time aligned{std::chrono::minutes(minute - minute % step.count())};
  Value cells = Value::array();
  double good = 0;
  int measured = 0;
  std::optional<Time> last;
  const size_t n = m.cells.size();
  for (size_t i = 0; i < n; ++i) {
    char letter = m.cells[i];
    if (letter == '-') {
      // A gap still takes up its place as null, so the cells after it keep their times.
      cells.push_back(nullptr);
      continue;
    }
    Time start = aligned - step * int64_t(n - 1 - i);
    Value cell = Value::object();
    cell["start"] = stamp(start);
    double rate = 0;
    std::optional<int64_t> ttft;
    std::string status = "unknown";
    switch (letter) {
      case 'o':
        status = "operational";
        // Values follow from the cell's index, so they vary a little yet repeat exactly: cell 4
        // gets a rate of 0.993 and 620 + 148 = 768 ms.
        rate = 0.995 - 0.002 * double(i % 3);
        ttft = 620 + int64_t(i * 37 % 400);
        good += 1;
        break;
      case 'd':
        status = "degraded";
        rate = 0.93;
        ttft = 2400 + int64_t(i * 53 % 900);
        good += 0.5;
        break;
      case 'x':
        status = "down";
        rate = 0.41;
        break;
      case 'i':
        status = "insufficient";
        break;
      default:
        break;
    }
    // Insufficient and unknown cells are left out of the average and of the last data time. The
    // letters od-x give (1 + 0.5 + 0) / 3 = 0.5.
    if (letter == 'o' || letter == 'd' || letter == 'x') {
      ++measured;
      last = start;
    }
    cell["status"] = status;
    cell["success_rate"] = rate;
    cell["ttft_p50_ms"] = ttft ? Value(*ttft) : Value(nullptr);
    cells.push_back(cell);
  }
  // Null rather than 0 when nothing was measured, which also avoids dividing by zero.
  v["availability"] = measured ? Value(good / measured) : Value(nullptr);
  v["last_data_at"] = last ? Value(stamp(*last)) : Value(nullptr);
  v["cells"] = cells;
  return v;
}

Reply monitorStatus(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  const Monitor& m = c.st.monitor;
  if (m.mode == "disabled") {
    return failure(404, "CHANNEL_MONITOR_DISABLED", "channel monitor is disabled");
  }
  if (m.mode == "mismatch") {
    return failure(409, "CHANNEL_MONITOR_MODE_MISMATCH", "channel monitor runs in another mode");
  }
  Value v = Value::object();
  v["generated_at"] = stamp(c.now);
  v["interval_minutes"] = m.interval_minutes;
  v["availability_range"] = m.availability_range;
  Value featured = nullptr;
  Value categories = Value::array();
  for (const auto& cat : m.categories) {
    Value comps = Value::array();
    for (const auto& comp : cat.components) {
      Value j = componentJson(comp, c.now, m.interval_minutes);
      // Copied before the move on the next line empties j. Featured stays null when no component
      // has the wanted id.
      if (comp.id == m.featured) featured = j;
      comps.push_back(std::move(j));
    }
    Value cv = Value::object();
    cv["name"] = cat.name;
    cv["components"] = std::move(comps);
    categories.push_back(std::move(cv));
  }
  v["featured"] = std::move(featured);
  v["categories"] = std::move(categories);
  v["open_incidents"] = m.open_incidents;
  return ok(std::move(v));
}

// ---- model plaza ----------------------------------------------------------------

Reply modelPlaza(Call& c) {
  Reply refused;
  Account* a = sessionUser(c, Style::envelope, refused);
  if (!a) return refused;
  Value groups = Value::array();
  for (const Group* g : availableGroups(c.st, *a)) {
    if (!g->in_plaza) continue;
    Value v = Value::object();
    v["id"] = g->id;
    v["name"] = g->name;
    v["platform"] = g->platform;
    v["rate_multiplier"] = g->rate_multiplier;
    v["image_rate_independent"] = g->image_rate_independent;
    v["image_rate_multiplier"] = g->image_rate_multiplier;
    v["video_rate_independent"] = g->video_rate_independent;
    v["video_rate_multiplier"] = g->video_rate_multiplier;
    // A rate of the user's own is reported beside the group's, not merged into it; null says there
    // is none.
    if (auto r = a->group_rates.find(g->id); r != a->group_rates.end()) {
      v["user_rate_multiplier"] = r->second;
    } else {
      v["user_rate_multiplier"] = nullptr;
    }
    Value models = Value::array();
    for (const auto& m : g->models) {
      Value mv = Value::object();
      mv["name"] = m.name;
      if (!m.display_name.empty()) mv["display_name"] = m.display_name;
      mv["pricing"] = priceJson(m.pricing);
      mv["official_pricing"] = priceJson(m.official_pricing);
      mv["long_context_basis"] = m.long_context_basis;
      models.push_back(std::move(mv));
    }
    v["models"] = std::move(models);
    groups.push_back(std::move(v));
  }
  Value out = Value::object();
  out["groups"] = std::move(groups);
  return ok(std::move(out));
}

// ---- relay model lists ------------------------------------------------------------

// The key of a relay call: a bearer token, x-api-key, x-goog-api-key or ?key=.
std::string relayKeyText(const Request& req) {
  // A Bearer header wins even if its token is blank; the others are then not tried.
  std::string auth = req.header("authorization");
  if (core::startsWith(auth, "Bearer ")) return core::trim(auth.substr(7));
  for (const char* h : {"x-api-key", "x-goog-api-key"}) {
    if (std::string v = core::trim(req.header(h)); !v.empty()) return v;
  }
  return core::trim(req.arg("key"));
}

enum class Shape { openai, gemini };

// Settles which key is calling and whether the key, its owner and its single group may be used,
// then lists that group's models in the asked shape. The checks run in a fixed order, so a
// disabled key of a user without balance is reported as disabled.
Reply relayModels(Call& c, Shape shape) {
  std::string given = relayKeyText(c.req);
  const Key* key = nullptr;
  for (const auto& [id, k] : c.st.keys) {
    // The loop goes on after a match, so its length does not tell which key fitted. An empty text
    // matches nothing.
    if (!given.empty() && core::constantTimeEqual(k.key, given)) key = &k;
  }
  if (!key) return relayError(401, "invalid api key", "invalid_api_key");
  if (key->status != "active") return relayError(403, "api key is disabled", "api_key_disabled");
  if (key->expires_at) {
    auto t = core::parseRFC3339(*key->expires_at);
    // An expiry that cannot be read counts as passed, and so does one equal to the present moment.
    if (!t || *t <= c.now) return relayError(403, "api key has expired", "api_key_expired");
  }
  // at() throws for an unknown id, so this relies on every key's user being among the accounts.
  const Account& owner = c.st.accounts.at(key->user_id);
  if (owner.status != "active") return relayError(403, "user is not active", "user_not_active");
  if (owner.balance <= 0) return relayError(403, "insufficient balance", "insufficient_quota");
  if (key->group_ids.size() > 1 || (!key->group_id && key->group_ids.empty())) {
    return relayError(403, "api key is not bound to a single group", "group_required");
  }
  // The list takes precedence over group_id: {7} with group_id 4 gives 7, an empty list gives 4,
  // and {4, 7} was refused above.
  int64_t groupId = key->group_ids.empty() ? *key->group_id : key->group_ids[0];
  auto g = c.st.groups.find(groupId);
  if (g == c.st.groups.end() || g->second.status != "active") {
    return relayError(503, "group is not available", "group_unavailable");
  }
  Value out = Value::object();
  Value list = Value::array();
  // A made-up creation time shared by all models: 30 days before now, in whole Unix seconds.
  const auto created =
      std::chrono::duration_cast<seconds>(
          std::chrono::floor<seconds>(c.now - std::chrono::hours(24 * 30)).time_since_epoch())
          .count();
  for (const auto& m : g->second.models) {
    Value v = Value::object();
    if (shape == Shape::gemini) {
      v["name"] = "models/" + m.name;
      v["displayName"] = m.display_name.empty() ? m.name : m.display_name;
      v["supportedGenerationMethods"] = Value::array({"generateContent", "countTokens"});
    } else {
      v["id"] = m.name;
      v["object"] = "model";
      v["created"] = created;
      v["owned_by"] = g->second.platform;
      if (!m.display_name.empty()) v["name"] = m.display_name;
    }
    list.push_back(v);
  }
  if (shape == Shape::gemini) {
    out["models"] = list;
  } else {
    out["object"] = "list";
    out["data"] = list;
  }
  c.site.count("relay.models");
  return plain(200, out);
}

}  // namespace

// Each route names the style its handler also uses for refusals, so the two have to change
// together. The :id part reaches ownKey as the first path parameter.
void addCatalogRoutes(std::vector<Route>& routes) {
  routes.push_back({"GET", "/api/v1/user/profile", Style::envelope, profile});
  routes.push_back({"GET", "/api/v1/groups/available", Style::envelope, groups});
  routes.push_back({"GET", "/api/v1/keys", Style::envelope, listKeys});
  routes.push_back({"POST", "/api/v1/keys", Style::envelope, createKey});
  routes.push_back({"GET", "/api/v1/keys/:id", Style::envelope, getKey});
  routes.push_back({"PUT", "/api/v1/keys/:id", Style::envelope, updateKey});
  routes.push_back({"DELETE", "/api/v1/keys/:id", Style::envelope, deleteKey});
  routes.push_back({"GET", "/api/v1/channel-monitor-v3/status", Style::envelope, monitorStatus});
  routes.push_back({"GET", "/api/v1/model-plaza", Style::envelope, modelPlaza});
  auto openai = [](Call& c) { return relayModels(c, Shape::openai); };
  routes.push_back({"GET", "/v1/models", Style::relay, openai});
  routes.push_back({"GET", "/antigravity/v1/models", Style::relay, openai});
  routes.push_back({"GET", "/v1beta/models", Style::relay,
                    [](Call& c) { return relayModels(c, Shape::gemini); }});
}

}  // namespace vel::standins::site
