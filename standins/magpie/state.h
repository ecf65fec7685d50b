#pragma once
// What the program keeps between invocations: imported providers, routing groups,
// the tool library and the Claude Desktop wiring (the coding tools keep their models
// in their own settings files, tools.h). One JSON file in the configuration folder,
// replaced whole on every change, so a running gateway and later commands always see
// a complete state.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/record.h"
#include "core/result.h"
#include "standins/magpie/env.h"

namespace vel::standins::magpie {

struct Provider {
  std::string id;
  std::string name;
  std::string key;
  std::string website;
  std::string chat;
  std::string responses;
  std::string anthropic;
  std::string gemini;
  std::vector<std::string> models;
  std::map<std::string, std::string> settings;  // provider set: balance, models.url, ...
  int64_t ready_at = 0;  // unix milliseconds; the gateway lists the models from then on

  static constexpr auto fields() {
    return std::tuple{field("id", &Provider::id),
                      field("name", &Provider::name),
                      field("key", &Provider::key),
                      field("website", &Provider::website, omitEmpty),
                      field("chat", &Provider::chat, omitEmpty),
                      field("responses", &Provider::responses, omitEmpty),
                      field("anthropic", &Provider::anthropic, omitEmpty),
                      field("gemini", &Provider::gemini, omitEmpty),
                      field("models", &Provider::models),
                      field("settings", &Provider::settings, omitEmpty),
                      field("ready_at", &Provider::ready_at, omitEmpty)};
  }
};

struct Group {
  std::string id;
  std::string name;
  std::vector<std::string> models;
  std::string routing = "order";

  static constexpr auto fields() {
    return std::tuple{field("id", &Group::id), field("name", &Group::name),
                      field("models", &Group::models), field("routing", &Group::routing)};
  }
};

struct McpServer {
  std::string name;
  std::vector<std::string> command;
  std::vector<std::string> agents;

  static constexpr auto fields() {
    return std::tuple{field("name", &McpServer::name), field("command", &McpServer::command),
                      field("agents", &McpServer::agents)};
  }
};

struct Library {
  std::vector<McpServer> servers;
  std::string instructions;
  std::vector<std::string> readers;

  static constexpr auto fields() {
    return std::tuple{field("servers", &Library::servers),
                      field("instructions", &Library::instructions),
                      field("readers", &Library::readers)};
  }
};

// What Claude Desktop had applied before this program wired it, to put back.
struct Desktop {
  bool wired = false;
  bool had_meta = false;
  std::string previous;

  static constexpr auto fields() {
    return std::tuple{field("wired", &Desktop::wired), field("had_meta", &Desktop::had_meta),
                      field("previous", &Desktop::previous, omitEmpty)};
  }
};

struct State {
  std::vector<Provider> providers;
  std::vector<Group> groups;
  Library library;
  Desktop desktop;

  static constexpr auto fields() {
    return std::tuple{field("providers", &State::providers), field("groups", &State::groups),
                      field("library", &State::library), field("desktop", &State::desktop)};
  }

  Provider* provider(std::string_view id);
  Group* group(std::string_view id);
};

// A missing file is an empty state.
Result<State> loadState(const Paths& paths);
Error saveState(const Paths& paths, const State& state);

// Exclusive hold of the state for one read-modify-write; released on destruction.
class StateLock {
 public:
  static Result<StateLock> take(const Paths& paths);
  StateLock(StateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Runs `change` on the state under the lock and saves it when `change` succeeds.
template <class F>
Result<std::string> updateState(const Paths& paths, F change) {
  auto lock = TRY(StateLock::take(paths));
  State state = TRY(loadState(paths));
  std::string out = TRY(change(state));
  TRY(saveState(paths, state));
  return out;
}

// settings.json: the gateway port (3425 unless a usable `port` is set), read the way
// the desktop program reads it, and the image model `imageGen`.
int gatewayPort(const Paths& paths);
Result<std::string> imageModel(const Paths& paths);

}  // namespace vel::standins::magpie
