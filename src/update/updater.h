#pragma once
// The program's own updates as the rest of the program sees them: the state the
// window shows and the operations the service drives.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.h"
#include "core/result.h"
#include "core/time.h"

namespace vel::update {

// What the updater is doing; "" before the first check.
inline constexpr const char* kChecking = "checking";
inline constexpr const char* kLatest = "latest";
inline constexpr const char* kDownloading = "downloading";
inline constexpr const char* kReady = "ready";
inline constexpr const char* kManual = "manual";
inline constexpr const char* kFailed = "failed";

struct State {
  std::string current;
  bool enabled = false;
  std::string state;
  std::string version;  // the newer version found
  std::string notes;
  bool required = false;  // the running version is below the release's minimum
  int64_t done = 0;
  int64_t total = 0;
  std::string error;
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
                      field("checked_at", &State::checked_at, omitEmpty)};
  }
};

// What the service uses.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual State Get() const = 0;
  virtual Error Install() = 0;
  virtual Error Refresh() = 0;
};

// What start-up holds: the service's operations plus the periodic checks' life.
class AppUpdater : public Updater {
 public:
  virtual void Start() = 0;
  virtual void Close() = 0;
};

}  // namespace vel::update
