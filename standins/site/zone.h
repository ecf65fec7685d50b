#pragma once
// Civil dates in a named time zone, read from the system's zone files, so usage
// reports group requests by the day the customer sees.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace vel::standins::site {

class Zone {
 public:
  // A zone with one fixed offset (seconds east of UTC).
  static std::shared_ptr<const Zone> fixed(int32_t offset);
  // Parses the bytes of a TZif file.
  static Result<std::shared_ptr<const Zone>> parse(std::string_view tzif);

  // Seconds east of UTC in force at `t`.
  int32_t offsetAt(Time t) const;
  // "2026-01-31" of `t` in this zone.
  std::string date(Time t) const;

 private:
  std::vector<int64_t> transitions_;  // Unix seconds, ascending
  std::vector<int32_t> offsets_;      // offset from each transition on
  int32_t initial_ = 0;               // offset before the first transition
};

// The zone named `name` ("Asia/Shanghai", "UTC"); an error for a malformed name or a
// zone this machine does not know. Zones are read once and kept.
Result<std::shared_ptr<const Zone>> findZone(std::string_view name);

// Parses "YYYY-MM-DD" (a real calendar date) and writes it back normalised.
bool validDate(std::string_view text);

}  // namespace vel::standins::site
