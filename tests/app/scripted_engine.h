#pragma once
// An engine whose Magpie is a few tables in memory: the coding tools with the model
// each uses, the chains, the catalog. It records every call in order ("SetTool codex
// group/vellor-gpt-first"), fails any call on demand, and runs a test's hook just
// before a call, so a test can change the world at exactly that moment.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace vel::app::testing {

class ScriptedEngine : public engine::Engine, public engine::Lister, public engine::Chainer {
 public:
  struct Tool {
    std::string id;
    std::string name;
    std::string family;
    std::string model;  // what it uses now; "" for nothing
    std::string own;    // what it uses after `default`
    std::string offer;  // the site model Magpie would give it
  };

  // ---- the world ----
  void addTool(Tool tool) {
    std::lock_guard lock(mu_);
    tools_.push_back(std::move(tool));
  }
  void removeTool(const std::string& tool) {
    std::lock_guard lock(mu_);
    std::erase_if(tools_, [&](const Tool& t) { return t.id == tool; });
  }
  std::string modelOf(const std::string& tool) {
    std::lock_guard lock(mu_);
    auto* t = find(tool);
    return t ? t->model : "<no such tool>";
  }
  void setModel(const std::string& tool, const std::string& model) {
    std::lock_guard lock(mu_);
    if (auto* t = find(tool)) t->model = model;
  }
  void setOffer(const std::string& tool, const std::string& offer) {
    std::lock_guard lock(mu_);
    if (auto* t = find(tool)) t->offer = offer;
  }
  std::optional<engine::Chain> chainOf(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = chains_.find(id);
    if (it == chains_.end()) return std::nullopt;
    return it->second;
  }
  void dropChain(const std::string& id) {
    std::lock_guard lock(mu_);
    chains_.erase(id);
  }
  void setCatalog(engine::Catalog catalog) {
    std::lock_guard lock(mu_);
    catalog_ = std::move(catalog);
  }
  void setOutdated(std::optional<engine::Outdated> outdated) {
    std::lock_guard lock(mu_);
    outdated_ = std::move(outdated);
  }
  // The rows Apply answers with (after it imported the provider).
  void setApplyRows(std::vector<engine::ToolResult> rows) {
    std::lock_guard lock(mu_);
    apply_rows_ = std::move(rows);
  }

  // ---- scripting ----
  // The next `times` calls whose text begins with `call` (an operation, optionally with
  // its arguments) fail with `e`.
  void failOn(const std::string& call, Error e, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) failures_.emplace_back(call, e);
  }
  // Runs `hook` (without the engine's lock) just before every call beginning with
  // `call`.
  void before(const std::string& call, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hooks_.emplace_back(call, std::move(hook));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls whose text begins with `call`.
  std::vector<std::string> callsTo(const std::string& call) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      if (matches(c, call)) out.push_back(c);
    }
    return out;
  }
  void forgetCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  // ---- Engine ----
  Outcome<engine::Applied> Apply(const Context&, const engine::Provider& p, bool all) override {
    if (Error e = enter("Apply " + p.id + (all ? " all" : ""))) return {{}, e};
    std::lock_guard lock(mu_);
    engine::Applied a;
    a.provider_id = p.id;
    a.imported = true;
    a.models_ready = true;
    for (const auto& m : p.models) {
      std::string id = p.id + "/" + m;
      if (std::find(catalog_.models.begin(), catalog_.models.end(), id) == catalog_.models.end()) {
        catalog_.models.push_back(id);
      }
    }
    a.results = apply_rows_;
    return {a, {}};
  }
  void Close() override { static_cast<void>(enter("Close")); }
  Error Prepare(const Context&) override { return enter("Prepare"); }
  Error RestartApp(const Context&, const std::string& tool) override {
    return enter("RestartApp " + tool);
  }
  Error Restore(const Context&, const std::string& tool) override {
    if (Error e = enter("Restore " + tool)) return e;
    std::lock_guard lock(mu_);
    auto* t = find(tool);
    if (!t) return err("不认识这个工具");
    t->model = t->own;
    return {};
  }
  Error Show(const Context&, const engine::View& view) override { return enter("Show " + view); }
  engine::Status Status(const Context&) override {
    static_cast<void>(enter("Status"));
    engine::Status s;
    s.installed = true;
    s.running = true;
    s.ready = true;
    s.version = "0.1.1300";
    return s;
  }

  // ---- Lister ----
  Outcome<std::vector<engine::ToolResult>> Tools(const Context&, const std::string& ns) override {
    if (Error e = enter("Tools " + ns)) return {{}, e};
    std::lock_guard lock(mu_);
    std::vector<engine::ToolResult> rows;
    for (const auto& t : tools_) {
      engine::ToolResult r;
      r.id = t.id;
      r.name = t.name;
      r.family = t.family;
      r.offer = t.offer;
      r.model = t.model;
      if (t.model.find('/') == std::string::npos) {
        r.status = "none";
      } else {
        r.status = t.model.starts_with(ns) ? "configured" : "other";
      }
      rows.push_back(std::move(r));
    }
    return {rows, {}};
  }

  // ---- Chainer ----
  Result<engine::Catalog> Catalog(const Context&) override {
    TRY(enter("Catalog"));
    std::lock_guard lock(mu_);
    return catalog_;
  }
  Result<std::optional<engine::Chain>> Chain(const Context&, const std::string& id) override {
    TRY(enter("Chain " + id));
    std::lock_guard lock(mu_);
    auto it = chains_.find(id);
    if (it == chains_.end()) return std::optional<engine::Chain>{};
    return std::optional<engine::Chain>{it->second};
  }
  Error ChainReady(const Context&) override {
    if (Error e = enter("ChainReady")) return e;
    std::lock_guard lock(mu_);
    if (outdated_) return Error::make<engine::Outdated>(*outdated_);
    return {};
  }
  Error RemoveChain(const Context&, const std::string& id) override {
    if (Error e = enter("RemoveChain " + id)) return e;
    std::lock_guard lock(mu_);
    chains_.erase(id);
    return {};
  }
  Error SaveChain(const Context&, const engine::Chain& chain) override {
    std::string text = "SaveChain " + chain.id;
    for (const auto& m : chain.members) text += " " + m;
    if (Error e = enter(text)) return e;
    std::lock_guard lock(mu_);
    chains_[chain.id] = chain;
    return {};
  }
  Error SetTool(const Context&, const std::string& tool, const std::string& model) override {
    if (Error e = enter("SetTool " + tool + " " + (model.empty() ? "default" : model))) return e;
    std::lock_guard lock(mu_);
    auto* t = find(tool);
    if (!t) return err("不认识这个工具");
    if (model.empty()) {
      t->model = t->own;
      return {};
    }
    if (!served(model)) return err("unknown model \"" + model + "\"; import its provider first");
    t->model = model;
    return {};
  }

 protected:
  static bool matches(const std::string& text, const std::string& call) {
    return text == call || text.starts_with(call + " ");
  }

  // Records the call, runs its hooks, and answers with a failure asked for it.
  Error enter(const std::string& text) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(text);
      for (const auto& [call, hook] : hooks_) {
        if (matches(text, call)) run.push_back(hook);
      }
    }
    for (const auto& hook : run) hook();
    std::lock_guard lock(mu_);
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (!matches(text, it->first)) continue;
      Error e = it->second;
      failures_.erase(it);
      return e;
    }
    return {};
  }

 private:
  Tool* find(const std::string& id) {
    for (auto& t : tools_) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }

  // A model Magpie serves: a provider's, a subscription's, or one of its chains.
  bool served(const std::string& model) const {
    std::string name = model.substr(0, model.find('['));
    if (name.find('/') == std::string::npos) return true;  // a model of the tool's own
    if (name.starts_with("group/")) return chains_.contains(name.substr(6));
    for (const auto& m : catalog_.models) {
      if (m == name) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::vector<Tool> tools_;                                           // guarded by mu_
  std::map<std::string, engine::Chain> chains_;                       // guarded by mu_
  engine::Catalog catalog_;                                           // guarded by mu_
  std::optional<engine::Outdated> outdated_;                          // guarded by mu_
  std::vector<engine::ToolResult> apply_rows_;                        // guarded by mu_
  std::vector<std::string> calls_;                                    // guarded by mu_
  std::vector<std::pair<std::string, Error>> failures_;               // guarded by mu_
  std::vector<std::pair<std::string, std::function<void()>>> hooks_;  // guarded by mu_
};

}  // namespace vel::app::testing
