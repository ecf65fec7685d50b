// The user's profile, groups and keys, key creation, and a group's model list.

#include "platform/account.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "core/text.h"
#include "platform/client.h"
#include "platform/messages.h"
#include "platform/wire.h"

namespace vel::platform {

namespace {

// At most this many pages of 100 keys are read; once the first page has told how many
// there are, all the others are asked for at once, so a large account waits for the
// site twice, not once per handful of pages.
constexpr int64_t kKeyPages = 25;
constexpr size_t kKeyPageReaders = kKeyPages - 1;

std::string keyPagePath(int64_t page) {
  return core::format("/api/v1/keys?page=%d&page_size=100", page);
}

struct KeyPage {
  std::optional<std::vector<Key>> items;
  int64_t pages = 0;
  int64_t page = 0;
  std::optional<int64_t> total;

  static constexpr auto fields() {
    return std::tuple{field("items", &KeyPage::items), field("pages", &KeyPage::pages),
                      field("page", &KeyPage::page), field("total", &KeyPage::total)};
  }
};

// Fills answers[1] and on with read(page), pages counted from 1, kKeyPageReaders at a
// time (all of them, as kKeyPages bounds the list). After a failed page no later one is asked for
// (the check stops there), but earlier ones still are, as they come first.
template <class Read>
void readRest(std::vector<Result<KeyPage>>& answers, Read read) {
  std::mutex mu;
  size_t next = 1;
  size_t failedAt = answers.size();
  auto reader = [&] {
    while (true) {
      size_t i;
      {
        std::lock_guard lock(mu);
        if (next >= failedAt) return;
        i = next++;
      }
      Result<KeyPage> answer = read(static_cast<int64_t>(i) + 1);
      std::lock_guard lock(mu);
      if (!answer) failedAt = std::min(failedAt, i);
      answers[i] = std::move(answer);
    }
  };
  std::vector<std::jthread> helpers;
  size_t readers = std::min(kKeyPageReaders, answers.size() - 1);
  for (size_t r = 1; r < readers; ++r) helpers.emplace_back(reader);
  reader();  // the calling thread is one of the readers
}

struct NamedModel {
  std::string name;
  std::string display_name;

  static constexpr auto fields() {
    return std::tuple{field("name", &NamedModel::name),
                      field("displayName", &NamedModel::display_name)};
  }
};

// A relay's model list: the OpenAI shape in `data`, the Gemini shape in `models`.
struct ModelList {
  std::optional<std::vector<Model>> data;
  std::optional<std::vector<NamedModel>> models;

  static constexpr auto fields() {
    return std::tuple{field("data", &ModelList::data), field("models", &ModelList::models)};
  }
};

std::string modelsPath(const Group& group) {
  if (group.platform == "antigravity") return "/antigravity/v1/models";
  if (group.platform == "gemini") return "/v1beta/models";
  return "/v1/models";
}

bool validModelId(const std::string& id) {
  return !id.empty() && id.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

bool Key::InGroup(int64_t groupId) const {
  if (group_ids.empty()) return group_id == groupId;
  return group_ids.size() == 1 && group_ids[0] == groupId;
}

bool Key::Usable(Time now) const {
  if (status != "active" || key.empty()) return false;
  if (!expires_at) return true;
  auto t = core::parseRFC3339(*expires_at);
  return t && *t > now;
}

Result<User> Client::Me(const Context& ctx) {
  // 1. Which session asked: a user read under an earlier one must not land in a later.
  const uint64_t asked = Session();
  User user = TRY(get<User>(ctx, "/api/v1/user/profile"));
  if (user.id <= 0) return fail(readError(ReadTrouble::incomplete, msg::kNoAccountIdentity));
  std::lock_guard state(state_mu_);
  if (session_ == asked && !tokens_.empty()) tokens_.user = user;
  return user;
}

Result<std::vector<Group>> Client::Groups(const Context& ctx) {
  return get<std::vector<Group>>(ctx, "/api/v1/groups/available");
}

Result<std::vector<Key>> Client::Keys(const Context& ctx) {
  // The first page says how many there are; the others are read a few at a time and
  // then checked in page order exactly as if read one after another, so the fault
  // reported is the first one in page order whatever order the answers came in.
  // A slot never read holds an empty page, which the checks refuse as incomplete.
  std::vector<Result<KeyPage>> answers{get<KeyPage>(ctx, keyPagePath(1))};
  if (const auto& first = answers[0]; first && first->items && first->pages > 1) {
    answers.resize(static_cast<size_t>(std::min(first->pages, kKeyPages)));
    readRest(answers, [&](int64_t page) { return get<KeyPage>(ctx, keyPagePath(page)); });
  }

  std::vector<Key> keys;
  std::set<int64_t> seen;
  std::optional<int64_t> total;
  int64_t pages = 0;  // unknown until the first page
  for (int64_t page = 1;; ++page) {
    if (page > kKeyPages)
      return fail(readError(ReadTrouble::too_many_keys, msg::kKeyPagesExceeded));
    // A page past the first answer's count was never asked for: the count changed.
    if (static_cast<size_t>(page) > answers.size()) {
      return fail(readError(ReadTrouble::keys_changed, msg::kKeyPagesChanged));
    }
    auto answer = TRY(std::move(answers[page - 1]));
    // An incomplete list must never pass for an empty one: a missing key gets created.
    if (!answer.items || answer.pages <= 0) {
      return fail(readError(ReadTrouble::incomplete, msg::kKeyListIncomplete));
    }
    if (answer.page != 0 && answer.page != page) {
      return fail(readError(ReadTrouble::incomplete, msg::kKeyPageMismatch));
    }
    if (pages != 0 && answer.pages != pages) {
      return fail(readError(ReadTrouble::keys_changed, msg::kKeyPagesChanged));
    }
    if (answer.total) {
      if (total && *total != *answer.total) {
        return fail(readError(ReadTrouble::keys_changed, msg::kKeyTotalChanged));
      }
      total = answer.total;
    }
    for (const Key& k : *answer.items) {
      if (k.id < 1 || !seen.insert(k.id).second) {
        return fail(readError(ReadTrouble::incomplete, msg::kKeyInvalidId));
      }
    }
    keys.insert(keys.end(), answer.items->begin(), answer.items->end());
    pages = answer.pages;
    if (page >= pages) break;
  }
  if (total && *total != static_cast<int64_t>(keys.size())) {
    return fail(readError(ReadTrouble::incomplete, msg::kKeyCountShort));
  }
  return keys;
}

Result<Key> Client::CreateKey(const Context& ctx, std::string_view name, int64_t groupId,
                              std::string_view idempotencyKey) {
  Key out;
  json::Value body = json::Value::object();
  body["name"] = std::string(name);
  body["group_id"] = groupId;
  body["concurrency_limit"] = 0;
  auto call = wire::post("/api/v1/keys", body, wire::into(out));
  if (!idempotencyKey.empty()) call.headers.emplace_back("Idempotency-Key", idempotencyKey);
  TRY(authed(ctx, call, Replay::allowed));
  return out;
}

Result<std::vector<Model>> Client::Models(const Context& ctx, const Key& key, const Group& group) {
  // 1. The relay's own list, read with the key rather than the session.
  auto res =
      http_->exchange(ctx, request(wire::get(modelsPath(group)), key.key), wire::exchangeOptions());
  if (!res) {
    return fail(readError(ReadTrouble::models_unreachable, msg::kModelsUnreachable, res.error()));
  }
  if (res->status != 200) {
    return fail(
        readError(ReadTrouble::models_refused, core::format(msg::kModelsRefused, res->status)));
  }

  // 2. Either shape, or both.
  ModelList list;
  if (json::decodeText(res->body, list)) {
    return fail(readError(ReadTrouble::incomplete, msg::kModelsIncompatible));
  }
  std::vector<Model> models = list.data.value_or(std::vector<Model>{});
  for (const auto& m : list.models.value_or(std::vector<NamedModel>{})) {
    std::string id = m.name;
    if (core::startsWith(id, "models/")) id = id.substr(7);
    models.push_back(Model{id, m.display_name});
  }

  // 3. No guessing: an empty list or one bad id fails the whole answer.
  if (models.empty()) return fail(readError(ReadTrouble::models_empty, msg::kModelsEmpty));
  for (const auto& m : models) {
    if (!validModelId(m.id)) return fail(readError(ReadTrouble::incomplete, msg::kModelsInvalidId));
  }
  return models;
}

}  // namespace vel::platform
