#pragma once
// Drawing through Magpie Image: a group that may generate images is imported into
// Magpie, one of its image models becomes Magpie Image's model, and the coding tools
// get the image tool with a short note for the AI. What Magpie Image was before is
// kept in the receipt magpie-image.json, written before Magpie is touched, so that
// undo goes back exactly to the state before the first change.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/keys.h"
#include "catalog/pricing.h"
#include "core/record.h"
#include "engine/engine.h"
#include "platform/account.h"

namespace vel::app {

// The order in which a group's image model is picked when none is asked for.
inline constexpr std::array<std::string_view, 4> preferredImages = {
    "gpt-image-2", "gpt-image-1.5", "gpt-image-1", "grok-imagine-image"};

inline constexpr const char* kDrawFile = "magpie-image.json";

// The test picture's prompt.
inline constexpr const char* kSketchPrompt =
    "一只橘色的小猫趴在笔记本电脑的键盘上睡觉，扁平插画风格，暖色调";

// What Magpie Image was before this program first changed it, and what it set.
struct DrawReceipt {
  int64_t user_id = 0;
  int64_t group_id = 0;
  std::string model;  // <provider>/<image model>
  engine::Drawing before;
  std::vector<engine::ToolResult> tools;  // the rows that reached a tool, for display
  static constexpr auto fields() {
    using R = DrawReceipt;
    return std::tuple{field("user_id", &R::user_id), field("group_id", &R::group_id),
                      field("model", &R::model), field("before", &R::before),
                      field("tools", &R::tools)};
  }
};

enum class DrawAction { connect, undo };
constexpr auto enumNames(DrawAction) {
  return std::array{EnumName{DrawAction::connect, "connect"}, EnumName{DrawAction::undo, "undo"}};
}

// POST /local/draw.
struct DrawRequest {
  std::optional<DrawAction> action;
  int64_t group_id = 0;
  std::string model;  // empty: picked by default
  bool recreate = false;
  static constexpr auto fields() {
    using R = DrawRequest;
    return std::tuple{field("action", &R::action), field("group_id", &R::group_id),
                      field("model", &R::model, omitEmpty),
                      field("recreate", &R::recreate, omitEmpty)};
  }
};

// The answer: how far the import got, then the model set and the group's image models.
struct Drawn : Connection {
  std::string model;
  std::vector<std::string> models;
  static constexpr auto fields() {
    return std::tuple_cat(Connection::fields(), std::tuple{field("model", &Drawn::model, omitEmpty),
                                                           field("models", &Drawn::models)});
  }
};

// The answer of POST /local/sketch: the picture as a data URL.
struct Sketch {
  std::string model;
  std::string image;
  static constexpr auto fields() {
    return std::tuple{field("model", &Sketch::model, omitEmpty), field("image", &Sketch::image)};
  }
};

// POST /local/sketch takes an empty object.
struct SketchRequest {
  static constexpr auto fields() { return std::tuple{}; }
};

// Magpie too old for Magpie Image, as the page shows it.
struct OutdatedView {
  std::string have;
  std::string need;
  static constexpr auto fields() {
    return std::tuple{field("have", &OutdatedView::have), field("need", &OutdatedView::need)};
  }
};

// The snapshot's magpie_image.
struct MagpieImage {
  std::string model;  // Magpie Image's model now
  std::vector<std::string> first;
  std::optional<double> price;  // one picture, in yuan as the site prices it
  int64_t group_id = 0;         // the user's group that set `model`
  std::vector<engine::ToolResult> tools;
  std::optional<OutdatedView> outdated;
  static constexpr auto fields() {
    using M = MagpieImage;
    return std::tuple{
        field("model", &M::model, omitEmpty), field("first", &M::first),
        field("price", &M::price, omitEmpty), field("group_id", &M::group_id, omitEmpty),
        field("tools", &M::tools, omitEmpty), field("outdated", &M::outdated, omitEmpty)};
  }
};

// The group's image models among the site's list, in its order: each model whose kind
// (by the plaza's billing mode when it prices the model, else by its name) is image,
// the retired ones left out.
std::vector<std::string> imageModels(const catalog::PriceFacts& facts, int64_t groupId,
                                     const std::vector<platform::Model>& listed);

// The model drawn with when none is asked for: `previous` while the group still has it,
// else the first of preferredImages it has (Grok's own first on a grok group), else
// its first.
std::string defaultImage(const platform::Group& group, const std::vector<std::string>& images,
                         const std::string& previous);

// The note for the coding tools.
std::string drawNote(const std::string& groupName, const std::string& model, bool codexDraws);

// The cheapest price of one picture of `model` in the group, or none.
std::optional<double> picturePrice(const catalog::PriceFacts& facts, int64_t groupId,
                                   const std::string& model);

// The part of a model reference after its first "/".
std::string shortModel(std::string_view model);

}  // namespace vel::app
