#pragma once
// Where the program keeps its files, and the knobs that tests turn through the
// environment (all named VELLOR_STANDIN_MAGPIE_*, listed in README.md).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vel::standins::magpie {

// The version a build reports when no knob says otherwise; new enough for every
// feature the desktop program gates on.
inline constexpr char kVersion[] = "0.1.1300";
inline constexpr int kDefaultPort = 3425;

// An environment variable, or nullopt when it is not set at all.
std::optional<std::string> getEnv(const char* name);

struct Paths {
  std::string home;         // HOME (USERPROFILE when HOME is empty)
  std::string config_home;  // XDG_CONFIG_HOME when absolute, else <home>/.config
  std::string config_dir;   // <config_home>/magpie
  std::string settings;     // settings.json
  std::string state;        // state.json: providers, groups, tools, library
  std::string lock;         // taken around every read-modify-write of state.json
};

Result<Paths> findPaths();

struct Knobs {
  int delay_ms = 0;
  std::vector<std::string> fail;  // the command words that fail on request
  std::string fail_message;
  std::optional<std::string> last_line;
  std::string version = kVersion;
  int models_delay_ms = 0;
  std::optional<std::string> serve_exit;
  std::optional<std::string> agents;  // detected tools, overriding the folder test
  std::string subscriptions;          // "claude=m1,m2;codex=m3"
  std::vector<std::string> refuse_agents;
  std::string image_file;  // bytes served as every picture instead of a drawn PNG

  static Knobs fromEnvironment();

  // True when the invocation's words begin with the failing command's words.
  bool failsOn(const std::vector<std::string>& args) const;
  std::string failure() const;
};

int64_t nowMillis();

}  // namespace vel::standins::magpie
