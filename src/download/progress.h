#pragma once
// The state of one install as the window polls it, and the locked holder each
// installable app keeps for the life of the program.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/record.h"

namespace vel::download {

enum class State { checking, downloading, verifying, installing, restarting, done, failed };
constexpr auto enumNames(State) {
  using enum State;
  return std::array{EnumName{checking, "checking"},     EnumName{downloading, "downloading"},
                    EnumName{verifying, "verifying"},   EnumName{installing, "installing"},
                    EnumName{restarting, "restarting"}, EnumName{done, "done"},
                    EnumName{failed, "failed"}};
}

struct Progress {
  std::optional<State> state;  // empty before the first install
  std::string version;         // set by the installer
  int64_t done = 0;            // bytes received so far
  int64_t total = 0;           // bytes expected; 0 when unknown
  std::string error;           // the failure's text when failed

  // An install is under way: checking, downloading, verifying, installing or restarting.
  bool running() const;

  static constexpr auto fields() {
    using P = Progress;
    return std::tuple{field("state", &P::state, omitEmpty),
                      field("version", &P::version, omitEmpty), field("done", &P::done, omitEmpty),
                      field("total", &P::total, omitEmpty), field("error", &P::error, omitEmpty)};
  }
};

// One app's install progress behind a lock. Change functions run with the lock held:
// they must be short and must not call back into the tracker.
class Tracker {
 public:
  Progress Get() const;
  // False while an install runs (nothing changes then); otherwise a fresh progress in
  // `checking` and true. Only the caller that got true may go on installing.
  bool Begin();
  void Set(const std::function<void(Progress&)>& change);
  // failed with the error's text, or done with the error cleared; the counts and the
  // version stay.
  void Finish(const Error& e);

 private:
  mutable std::mutex mu_;
  Progress progress_;  // guarded by mu_
};

}  // namespace vel::download
