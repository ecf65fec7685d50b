#pragma once
// What a group can do: its models and their kinds (text, image, video), whether it
// chats and draws, and with which image models. The model list comes from the plaza
// when the site publishes one for the group, else from the relay itself, read with a
// key this program made for the group and kept for ten minutes.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/pricing.h"
#include "core/cache.h"
#include "core/context.h"
#include "core/record.h"
#include "core/result.h"
#include "platform/account.h"

namespace vel::catalog {

// The two uses a key can be made for: the coding tools and the image app.
enum class KeyUse { tools, cherry };

// Whether model lists may be read from the site or only taken from memory.
enum class Fetch { allowed, memoryOnly };

// A model of a group and how the plaza bills it (by token when unknown).
struct ListedModel {
  std::string id;
  platform::BillingMode billing_mode = platform::BillingMode::token;
};

struct GroupModels {
  std::vector<ListedModel> models;
  bool known = false;  // some source gave the list; otherwise `models` is empty
};

// The key made for a group and use, if there is one.
using KeyFinder = std::function<std::optional<platform::Key>(KeyUse)>;
// The relay's model list read with a key (the Service passes Client::Models).
using ModelReader = std::function<Result<std::vector<platform::Model>>(
    const Context&, const platform::Key&, const platform::Group&)>;

// Model lists by the id of the site key they were read with, each kept ten minutes.
// One read per key at a time: callers asking for a key whose list is being read wait
// for it and share it, or give up when their own context ends. Failed reads, and
// reads cut short by their caller, are not kept.
class ModelListCache {
 public:
  using Models = std::vector<platform::Model>;
  using Now = core::FreshCache<Models>::Now;
  using Read = std::function<Result<Models>(const Context&)>;
  static constexpr std::chrono::seconds kFresh{600};

  explicit ModelListCache(Now now = core::Clock::now) : now_(std::move(now)) {}

  // The key's list: with Fetch::allowed a fresh one, read with `read` when none is
  // kept; with Fetch::memoryOnly one of any age, never read. Empty when there is none
  // (the read failed, or the caller's context ended while it waited).
  std::optional<Models> list(const Context& ctx, int64_t keyId, Fetch fetch, const Read& read);

 private:
  // The key's cache, made on first use; the map's lock covers the map only.
  core::FreshCache<Result<Models>>& of(int64_t keyId);
  const core::FreshCache<Result<Models>>* find(int64_t keyId) const;

  Now now_;
  mutable std::mutex mu_;
  std::map<int64_t, std::unique_ptr<core::FreshCache<Result<Models>>>> listed_;  // guarded by mu_
};

// The group's models: the plaza's, else the list of the key made for the tools, then
// for the image app. Failures are silent: the models are then unknown.
GroupModels groupModels(const Context& ctx, const platform::Group& group, const PriceFacts& facts,
                        Fetch fetch, const KeyFinder& keyFor, ModelListCache& cache,
                        const ModelReader& readModels);

enum class ModelKind { text, image, video };
constexpr auto enumNames(ModelKind) {
  return std::array{EnumName{ModelKind::text, "text"}, EnumName{ModelKind::image, "image"},
                    EnumName{ModelKind::video, "video"}};
}

// What a model makes: its billing mode, else what its name says.
ModelKind modelKind(std::string_view id, platform::BillingMode billingMode);

// Image models no longer offered for drawing, by lower-case id.
bool retiredImage(std::string_view lowerId);

struct Abilities {
  bool chat = false;
  bool image = false;
  bool known = false;  // the model list was known
  std::vector<std::string> image_models;

  static constexpr auto fields() {
    return std::tuple{field("chat", &Abilities::chat), field("image", &Abilities::image),
                      field("known", &Abilities::known),
                      field("image_models", &Abilities::image_models, omitEmpty)};
  }
};

Abilities abilitiesOf(const GroupModels& models, const platform::Group& group);

}  // namespace vel::catalog
