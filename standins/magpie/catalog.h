#pragma once
// What the gateway serves and which coding tools it sees on this computer.

#include <optional>
#include <string>
#include <vector>

#include "standins/magpie/env.h"
#include "standins/magpie/state.h"

namespace vel::standins::magpie {

// One coding tool the program can point at a model. `name` is how `ls` lists it.
struct Agent {
  const char* id;
  const char* name;
};

const std::vector<Agent>& agents();
const Agent* findAgent(std::string_view id);

// A tool's own folder: its override variable when that holds an absolute path,
// else the usual place under the home or configuration folder.
std::string agentFolder(std::string_view id, const Paths& paths);

// The tools present: the ids of VELLOR_STANDIN_MAGPIE_AGENTS when it is set, else
// the tools whose own configuration folder exists in the home folder.
std::vector<std::string> detectedAgents(const Paths& paths, const Knobs& knobs);

// One model of the gateway's list.
struct Served {
  std::string id;        // <provider>/<model>, or group/<id>
  std::string owned_by;  // the provider, the sign-in, or "group"
  std::string display_name;
  std::string family;  // opus, sonnet, haiku or empty
  int64_t max_input_tokens = 0;
};

enum class Pending { hide, show };

// Every model served, in order: imported providers (those still in their delay
// hidden unless asked), the subscriptions signed in to, then routing groups.
std::vector<Served> servedModels(const State& state, const Knobs& knobs, Pending pending);

// True when `model` (a trailing "[...]" variant mark ignored) is served.
bool serves(const State& state, const Knobs& knobs, std::string_view model);

}  // namespace vel::standins::magpie
