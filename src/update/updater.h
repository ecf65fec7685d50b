#pragma once
// The program's own updates as the rest of the program sees them: the state the
// window shows and the operations the service drives.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/record.h"
#include "core/result.h"
#include "core/time.h"

namespace vel::update {

// What the updater is doing; `none` ("") before the first check.
enum class Stage { none, checking, latest, downloading, ready, manual, failed };
constexpr auto enumNames(Stage) {
  using enum Stage;
  return std::array{EnumName{none, ""},         EnumName{checking, "checking"},
                    EnumName{latest, "latest"}, EnumName{downloading, "downloading"},
                    EnumName{ready, "ready"},   EnumName{manual, "manual"},
                    EnumName{failed, "failed"}};
}

// Why a check or an install failed, so the window can say it in its own words.
enum class Failure {
  unreachable,  // no release address answered with a manifest
  rejected,     // manifests came, but none was signed, well-formed and new enough
  download,     // the new version did not download
  mismatch,     // it downloaded, but its size or checksum was not the release's
  install,      // the downloaded version could not be put in place
};
constexpr auto enumNames(Failure) {
  using enum Failure;
  return std::array{EnumName{unreachable, "unreachable"}, EnumName{rejected, "rejected"},
                    EnumName{download, "download"}, EnumName{mismatch, "mismatch"},
                    EnumName{install, "install"}};
}

// How a copy that cannot replace itself is updated by hand.
enum class How {
  download,  // from the release's download page
  package,   // the system's package manager installed it and updates it
};
constexpr auto enumNames(How) {
  return std::array{EnumName{How::download, "download"}, EnumName{How::package, "package"}};
}

struct State {
  std::string current;
  bool enabled = false;
  Stage state = Stage::none;
  std::string version;  // the newer version found
  std::string notes;
  bool required = false;  // the running version is below the release's minimum
  int64_t done = 0;
  int64_t total = 0;
  std::string error;
  std::optional<Failure> reason;  // with `error`, when the failure has a known kind
  std::optional<How> how;         // with "manual"
  std::optional<Time> checked_at;

  static constexpr auto fields() {
    return std::tuple{field("current", &State::current),
                      field("enabled", &State::enabled),
                      field("state", &State::state),
                      field("version", &State::version, omitEmpty),
                      field("notes", &State::notes, omitEmpty),
                      field("required", &State::required, omitEmpty),
                      field("done", &State::done, omitEmpty),
                      field("total", &State::total, omitEmpty),
                      field("error", &State::error, omitEmpty),
                      field("reason", &State::reason, omitEmpty),
                      field("how", &State::how, omitEmpty),
                      field("checked_at", &State::checked_at, omitEmpty)};
  }
};

// A failure with its kind. Its text is the wrapped error's, word for word.
class FailureError : public core::ErrorNode {
 public:
  FailureError(Failure kind, Error error) : kind_(kind), error_(std::move(error)) {}
  std::string message() const override { return error_.message(); }
  const Error* cause() const override { return &error_; }
  Failure kind() const { return kind_; }

 private:
  Failure kind_;
  Error error_;
};

inline Error withFailure(Failure kind, Error error) {
  return Error::make<FailureError>(kind, std::move(error));
}

// The kind of the first FailureError in the chain, if any.
inline std::optional<Failure> failureOf(const Error& e) {
  const auto* f = e.as<FailureError>();
  return f ? std::optional(f->kind()) : std::nullopt;
}

// Install() found nothing downloaded to install.
const Error& errNotReady();

// What the service uses.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual State Get() const = 0;
  [[nodiscard]] virtual Error Install() = 0;
  [[nodiscard]] virtual Error Refresh() = 0;
};

// What start-up holds: the service's operations plus the periodic checks' life.
class AppUpdater : public Updater {
 public:
  virtual void Start() = 0;
  virtual void Close() = 0;
};

}  // namespace vel::update
