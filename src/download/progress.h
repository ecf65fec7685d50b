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

// Why an install failed, as far as the page can say it in its own words; other
// failures carry only their text.
enum class FailReason {
  cancelled,
  stalled,
  wrong_size,
  wrong_sum,
  no_checksum,
  bad_status,
  not_writable,     // the install folder cannot be written
  feed_unreadable,  // the release feed could not be read
  no_asset,         // the feed offers no usable build for this computer
  not_placed,       // the verified file could not take its place
  not_quit,         // installed, but the old instance is still running
  not_started,      // installed, but the new build did not start
};
constexpr auto enumNames(FailReason) {
  using enum FailReason;
  return std::array{
      EnumName{cancelled, "cancelled"},       EnumName{stalled, "stalled"},
      EnumName{wrong_size, "wrong_size"},     EnumName{wrong_sum, "wrong_sum"},
      EnumName{no_checksum, "no_checksum"},   EnumName{bad_status, "bad_status"},
      EnumName{not_writable, "not_writable"}, EnumName{feed_unreadable, "feed_unreadable"},
      EnumName{no_asset, "no_asset"},         EnumName{not_placed, "not_placed"},
      EnumName{not_quit, "not_quit"},         EnumName{not_started, "not_started"}};
}

// A failure with its reason. Its text is the wrapped error's, word for word.
class ReasonedError : public core::ErrorNode {
 public:
  ReasonedError(FailReason reason, core::Error error) : reason_(reason), error_(std::move(error)) {}
  std::string message() const override { return error_.message(); }
  const core::Error* cause() const override { return &error_; }
  FailReason reason() const { return reason_; }

 private:
  FailReason reason_;
  core::Error error_;
};

inline core::Error withReason(FailReason reason, core::Error error) {
  return core::Error::make<ReasonedError>(reason, std::move(error));
}

struct Progress {
  std::optional<State> state;        // empty before the first install
  std::string version;               // set by the installer
  int64_t done = 0;                  // bytes received so far
  int64_t total = 0;                 // bytes expected; 0 when unknown
  std::string error;                 // the failure's text when failed
  std::optional<FailReason> reason;  // why, when the failure has a known reason

  // An install is under way: checking, downloading, verifying, installing or restarting.
  bool running() const;

  static constexpr auto fields() {
    using P = Progress;
    return std::tuple{
        field("state", &P::state, omitEmpty), field("version", &P::version, omitEmpty),
        field("done", &P::done, omitEmpty),   field("total", &P::total, omitEmpty),
        field("error", &P::error, omitEmpty), field("reason", &P::reason, omitEmpty)};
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
