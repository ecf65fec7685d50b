#pragma once
// Release versions: exactly three whole numbers, "1.2.3".

#include <compare>
#include <string_view>

#include "core/result.h"

namespace vel::update {

struct Version {
  int major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "0.1.10" parses; "0.1.09", "1.2", "1.2.3.4" and numbers above 99999 do not.
Result<Version> parseVersion(std::string_view text);

// Whether `a` is a later version than `b`; false when either does not parse.
bool Newer(std::string_view a, std::string_view b);

}  // namespace vel::update
