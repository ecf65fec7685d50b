/*
 * Builds the environment a child process gets and reads or changes single entries of such a list.
 * launchEnv filters the parent's entries, lays the overrides over them and adds the owned entries
 * last, so a later source wins. Names are compared through envKey throughout, and case matters.
 */
#include "magpie/environment.h"

#include <algorithm>
#include <unordered_map>

#include "core/text.h"

namespace vel::magpie {

// Parent variables dropped when the overrides bring a home of their own, because they could point
// a child back outside it. The array size must follow the list: too small fails to compile, too
// large leaves empty names at the end.
const std::array<std::string_view, 73> sandboxCleared = {
    "CLAUDE_CONFIG_DIR",
    "CODEX_HOME",
    "COPILOT_HOME",
    "CLAUDE_CODE_TMPDIR",
    "CODEX_SQLITE_HOME",
    "GEMINI_CLI_HOME",
    "CLINE_DIR",
    "CLINE_DATA_DIR",
    "CLINE_SESSION_DATA_DIR",
    "CLINE_MCP_SETTINGS_PATH",
    "PI_CODING_AGENT_DIR",
    "PI_CODING_AGENT_SESSION_DIR",
    "PI_CONFIG_DIR",
    "PI_PROFILE",
    "OMO_CODING_AGENT_DIR",
    "SENPI_CODING_AGENT_DIR",
    "PRIME_AGENT_CODING_AGENT_DIR",
    "STEP_CODING_AGENT_DIR",
    "STEPCODE_CONFIG_DIR",
    "OMP_PROFILE",
    "QODER_CONFIG_DIR",
    "QODERCN_CONFIG_DIR",
    "GROK_HOME",
    "GROK_BIN_DIR",
    "GROK_APP_HOME",
    "KIMI_CODE_HOME",
    "KIMI_SHARE_DIR",
    "QWEN_HOME",
    "ANTE_HOME",
    "ASTRBOT_ROOT",
    "JCODE_HOME",
    "MIMOCODE_HOME",
    "MINIMAX_DATA_DIR",
    "HANA_HOME",
    "HERMES_HOME",
    "DSH_HOME",
    "WORKBUDDY_CONFIG_DIR",
    "CODEBUDDY_CONFIG_DIR",
    "DEVECO_CONFIG_DIR",
    "ALMA_DATA_DIR",
    "REASONIX_HOME",
    "REASONIX_STATE_HOME",
    "PI_DESKTOP_DATA_DIR",
    "MISTER_MORPH_CONFIG",
    "T3CODE_HOME",
    "ATOMCODE_HOME",
    "SNOW_CONFIG_DIR",
    "CURSOR_CONFIG_DIR",
    "CURSOR_DATA_DIR",
    "OPENCODE_CONFIG",
    "OPENCODE_CONFIG_DIR",
    "OPENCODE_DB",
    "OPENCHAMBER_DATA_DIR",
    "FACTORY_HOME_OVERRIDE",
    "WINDSURF_API_SERVER_URL",
    "ZCODE_CREDENTIAL_SECRET",
    "NVM_DIR",
    "FNM_DIR",
    "MISE_DATA_DIR",
    "ASDF_DIR",
    "GOOGLE_APPLICATION_CREDENTIALS",
    "CLOUDSDK_CONFIG",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_USE_MANTLE",
    "CLAUDE_CODE_USE_ANTHROPIC_AWS",
    "CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD",
    "APPDATA",
    "LOCALAPPDATA",
    "ZDOTDIR",
    "BASH_ENV",
    "ENV",
};

namespace {

bool cleared(std::string_view name) {
  return std::find(sandboxCleared.begin(), sandboxCleared.end(), name) != sandboxCleared.end();
}

// Entries in order, where a name seen again takes the place of its first entry.
class Builder {
 public:
  // try_emplace records the index the entry would get. A=1, B=2, A=3 therefore ends as A=3, B=2,
  // with A keeping its first place.
  void put(const std::string& entry) {
    std::string name(envKey(entry));
    auto [it, added] = where_.try_emplace(name, out_.size());
    if (added) {
      out_.push_back(entry);
    } else {
      out_[it->second] = entry;
    }
  }
  std::vector<std::string> take() { return std::move(out_); }

 private:
  std::vector<std::string> out_;
  std::unordered_map<std::string, size_t> where_;
};

}  // namespace

// The search starts at index 1 so that Windows entries such as "=C:=C:\dir" give the name "=C:".
// An entry without a separator is its own name. The result is a view into the entry and must not
// outlive it.
std::string_view envKey(std::string_view entry) {
  size_t eq = entry.size() > 1 ? entry.find('=', 1) : std::string_view::npos;
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> launchEnv(const std::vector<std::string>& parent,
                                   const std::vector<std::string>& overrides,
                                   const std::vector<std::string>& owned) {
  // Decided by the overrides alone; a HOME in the parent does not trigger the clearing.
  bool isolating = std::any_of(overrides.begin(), overrides.end(), [](const std::string& e) {
    auto name = envKey(e);
    return name == "HOME" || name == "USERPROFILE";
  });
  Builder env;
  for (const auto& entry : parent) {
    auto name = envKey(entry);
    if (core::startsWith(name, "MAGPIE_")) continue;
    if (isolating && (core::startsWith(name, "XDG_") || cleared(name))) continue;
    env.put(entry);
  }
  // The clearing does not apply here, so an override may set an XDG_ name or a listed one again.
  for (const auto& entry : overrides) {
    if (!core::startsWith(envKey(entry), "MAGPIE_")) env.put(entry);
  }
  // Unfiltered and last, which makes this the one way for a MAGPIE_ name to reach the child.
  for (const auto& entry : owned) env.put(entry);
  return env.take();
}

// Replaces the first entry of that name in place and stops, which is enough for a list from
// launchEnv, where names are unique.
void setEnv(std::vector<std::string>& env, const std::string& entry) {
  auto name = envKey(entry);
  for (auto& e : env) {
    if (envKey(e) == name) {
      e = entry;
      return;
    }
  }
  env.push_back(entry);
}

// Searches from the back, so the last duplicate wins. Unset, empty and separator-less entries all
// give an empty string.
std::string lookupEnv(const std::vector<std::string>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (envKey(*it) == name) {
      return it->size() > name.size() ? it->substr(name.size() + 1) : std::string();
    }
  }
  return {};
}

}  // namespace vel::magpie
