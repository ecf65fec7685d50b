#pragma once
// The scripted engine with Magpie Image: its state (image model, tool, agents,
// readers) is a record in memory that Draw changes and Undraw puts back, with the
// calls recorded and failures on demand as for the rest of the scripted engine.

#include <optional>
#include <string>
#include <vector>

#include "scripted_engine.h"

namespace vel::app::testing {

class DrawingEngine : public ScriptedEngine, public engine::Drawer {
 public:
  // ---- the world ----
  void setDrawing(engine::Drawing d) {
    std::lock_guard lock(draw_mu_);
    drawing_ = std::move(d);
  }
  engine::Drawing drawing() {
    std::lock_guard lock(draw_mu_);
    return drawing_;
  }
  // The rows Draw answers with.
  void setDrawRows(std::vector<engine::ToolResult> rows) {
    std::lock_guard lock(draw_mu_);
    rows_ = std::move(rows);
  }
  void setPicture(Result<engine::Picture> picture) {
    std::lock_guard lock(draw_mu_);
    picture_ = std::move(picture);
  }
  void setDrawOutdated(std::optional<engine::Outdated> outdated) {
    std::lock_guard lock(draw_mu_);
    draw_outdated_ = std::move(outdated);
  }
  // The note of the last Draw.
  std::string lastNote() {
    std::lock_guard lock(draw_mu_);
    return note_;
  }

  // ---- Drawer ----
  Outcome<engine::Drawn> Draw(const Context& ctx, const std::string& model,
                              const std::string& note) override {
    engine::Drawn out;
    if (Error e = enterDraw(ctx, "Draw " + model)) return {out, e};
    std::lock_guard lock(draw_mu_);
    note_ = note;
    out.drawing = drawing_;
    drawing_.model = model;
    drawing_.tool = true;
    for (const auto& r : rows_) {
      if ((r.status == "configured" || r.status == "already") &&
          std::find(drawing_.tools.begin(), drawing_.tools.end(), r.id) == drawing_.tools.end()) {
        drawing_.tools.push_back(r.id);
      }
    }
    out.results = rows_;
    return {out, {}};
  }
  Error DrawReady(const Context& ctx) override {
    if (Error e = enterDraw(ctx, "DrawReady")) return e;
    std::lock_guard lock(draw_mu_);
    if (draw_outdated_) return Error::make<engine::Outdated>(*draw_outdated_);
    return {};
  }
  Result<engine::Drawing> Drawing(const Context& ctx) override {
    TRY(enterDraw(ctx, "Drawing"));
    std::lock_guard lock(draw_mu_);
    return drawing_;
  }
  std::string ImageModel(const Context& ctx) override {
    static_cast<void>(enterDraw(ctx, "ImageModel"));
    std::lock_guard lock(draw_mu_);
    return drawing_.model;
  }
  Result<engine::Picture> Sketch(const Context& ctx, const std::string& prompt) override {
    TRY(enterDraw(ctx, "Sketch " + prompt));
    std::lock_guard lock(draw_mu_);
    sketch_left_ = ctx.remaining();
    return picture_;
  }
  // How long the last test picture's caller would have waited.
  std::optional<core::Clock::duration> sketchLeft() {
    std::lock_guard lock(draw_mu_);
    return sketch_left_;
  }
  Error Undraw(const Context& ctx, const std::string& model,
               const engine::Drawing& before) override {
    if (Error e = enterDraw(ctx, "Undraw " + model + " back to " + before.model)) return e;
    std::lock_guard lock(draw_mu_);
    std::string current = drawing_.model;
    drawing_ = before;
    // A model the user chose since stays theirs.
    if (current != model) drawing_.model = current;
    return {};
  }

 private:
  Error enterDraw(const Context&, const std::string& text) { return enter(text); }

  std::mutex draw_mu_;
  engine::Drawing drawing_;                                    // guarded by draw_mu_
  std::vector<engine::ToolResult> rows_;                       // guarded by draw_mu_
  Result<engine::Picture> picture_ = fail(err("no picture"));  // guarded by draw_mu_
  std::optional<engine::Outdated> draw_outdated_;              // guarded by draw_mu_
  std::string note_;                                           // guarded by draw_mu_
  std::optional<core::Clock::duration> sketch_left_;           // guarded by draw_mu_
};

}  // namespace vel::app::testing
