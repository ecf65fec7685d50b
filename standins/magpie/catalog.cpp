/*
 * Works out which coding tools are present and which models are on offer, from the saved state,
 * the knobs and the folders on disk. The tools come from one fixed table, and each is looked for
 * in its own folder unless a knob lists them instead. The model list is built afresh on each call,
 * and serves() searches that same list.
 */
#include "standins/magpie/catalog.h"

#include <sys/stat.h>

#include "core/files.h"
#include "core/text.h"

namespace vel::standins::magpie {

namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string agentFolder(std::string_view id, const Paths& paths) {
  // An unset variable and a relative path both give an empty string, and the caller then uses the
  // usual folder.
  auto overridden = [](const char* name) -> std::string {
    std::string v = getEnv(name).value_or("");
    return core::isAbsPath(v) ? v : std::string();
  };
  const std::string& home = paths.home;
  if (id == "claude") {
    std::string v = overridden("CLAUDE_CONFIG_DIR");
    return v.empty() ? core::joinPath(home, ".claude") : v;
  }
  if (id == "claude-desktop") return core::joinPath(paths.config_home, "Claude-3p");
  if (id == "codex") {
    std::string v = overridden("CODEX_HOME");
    return v.empty() ? core::joinPath(home, ".codex") : v;
  }
  if (id == "opencode") return core::joinPath(paths.config_home, "opencode");
  if (id == "gemini") return core::joinPath(home, ".gemini");
  if (id == "qwen") return core::joinPath(home, ".qwen");
  if (id == "kimi") return core::joinPath(home, ".kimi");
  if (id == "crush") return core::joinPath(paths.config_home, "crush");
  if (id == "droid") return core::joinPath(home, ".factory");
  if (id == "codebuddy") return core::joinPath(home, ".codebuddy");
  if (id == "qoder") return core::joinPath(home, ".qoder");
  if (id == "grok") {
    std::string v = overridden("GROK_HOME");
    return v.empty() ? core::joinPath(home, ".grok") : v;
  }
  return "";
}

namespace {

// Case is ignored and the first tier found wins: "My-Opus-2" gives opus. A name with none of the
// three gives an empty family.
std::string modelFamily(std::string_view model) {
  std::string lower = core::toLower(model);
  for (const char* tier : {"opus", "sonnet", "haiku"}) {
    if (lower.find(tier) != std::string::npos) return tier;
  }
  return "";
}

// Owner "p" labelled "Shop" with model "big-sonnet" gives id "p/big-sonnet", shown as "big-sonnet
// · Shop", with 1000000 input tokens.
Served modelOf(const std::string& owner, const std::string& label, const std::string& model) {
  Served s;
  s.id = owner + "/" + model;
  s.owned_by = owner;
  s.display_name = model + " · " + label;
  s.family = modelFamily(model);
  s.max_input_tokens = s.family == "sonnet" ? 1000000 : 200000;
  return s;
}

// VELLOR_STANDIN_MAGPIE_SUBSCRIPTIONS: "claude=m1,m2;codex=m3".
std::vector<std::pair<std::string, std::vector<std::string>>> subscriptions(const Knobs& knobs) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& part : core::split(knobs.subscriptions, ';')) {
    size_t eq = part.find('=');
    // A part without "=" or without a sign-in name is skipped, not refused; "a=" is kept but
    // serves no model.
    if (eq == std::string::npos) continue;
    std::string signin = core::trim(part.substr(0, eq));
    if (signin.empty()) continue;
    std::vector<std::string> models;
    for (const auto& m : core::split(part.substr(eq + 1), ',')) {
      if (!core::trim(m).empty()) models.push_back(core::trim(m));
    }
    out.emplace_back(signin, std::move(models));
  }
  return out;
}

}  // namespace

const std::vector<Agent>& agents() {
  // Static, so the pointers findAgent hands out stay valid; this order is also the order of `ls`.
  static const std::vector<Agent> table = {
      {"claude", "Claude Code"}, {"claude-desktop", "Claude Desktop"},
      {"codex", "Codex"},        {"opencode", "OpenCode"},
      {"gemini", "Gemini CLI"},  {"qwen", "Qwen Code"},
      {"kimi", "Kimi Code"},     {"crush", "Crush"},
      {"droid", "Droid"},        {"codebuddy", "CodeBuddy Code"},
      {"qoder", "Qoder"},        {"grok", "Grok Build"},
  };
  return table;
}

const Agent* findAgent(std::string_view id) {
  for (const auto& a : agents()) {
    if (id == a.id) return &a;
  }
  return nullptr;
}

std::vector<std::string> detectedAgents(const Paths& paths, const Knobs& knobs) {
  std::vector<std::string> out;
  // A set knob replaces the folder search altogether, even when it is empty. Unknown ids are
  // dropped and the knob's order is kept.
  if (knobs.agents) {
    for (const auto& id : core::split(*knobs.agents, ',')) {
      std::string t = core::trim(id);
      if (findAgent(t)) out.push_back(t);
    }
    return out;
  }
  for (const auto& a : agents()) {
    if (isDir(agentFolder(a.id, paths))) out.push_back(a.id);
  }
  return out;
}

std::vector<Served> servedModels(const State& state, const Knobs& knobs, Pending pending) {
  std::vector<Served> out;
  int64_t now = nowMillis();
  for (const auto& p : state.providers) {
    if (pending == Pending::hide && p.ready_at > now) continue;
    for (const auto& m : p.models) out.push_back(modelOf(p.id, p.name, m));
  }
  for (const auto& [signin, models] : subscriptions(knobs)) {
    for (const auto& m : models) out.push_back(modelOf(signin, signin + " subscription", m));
  }
  for (const auto& g : state.groups) {
    // A group is listed whatever its members are; they are not checked against the served models.
    Served s;
    s.id = "group/" + g.id;
    s.owned_by = "group";
    s.display_name = g.name.empty() ? g.id : g.name;
    s.max_input_tokens = 200000;
    out.push_back(std::move(s));
  }
  return out;
}

bool serves(const State& state, const Knobs& knobs, std::string_view model) {
  // Only the text before "[" is compared: "p/m[x]" is looked up as "p/m". Models still in their
  // delay count, so a tool can be pointed at them early.
  std::string_view base = model.substr(0, model.find('['));
  for (const auto& s : servedModels(state, knobs, Pending::show)) {
    if (s.id == base) return true;
  }
  return false;
}

}  // namespace vel::standins::magpie
