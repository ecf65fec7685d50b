#pragma once
// Build-time facts carried inside the executable: the version text, the releases
// settings and a few defaults.

#include <string>

#include "core/result.h"

namespace vel {

// The embedded version text with surrounding white space removed ("0.1.9").
std::string appVersion();

// The application's reverse-domain identifier (single instance, secret-store item).
std::string appId();

// The production site API base (https, no trailing slash).
std::string productionBase();

// Build-time defaults of VELLOR_USD_CNY and VELLOR_MAGPIE_MIRROR (empty unless set
// when the program was built).
std::string builtUsdCny();
std::string builtMagpieMirror();

struct ReleaseSettings {
  std::string repo;
  std::string mirror;
  std::string public_key;  // 32 raw bytes, or empty
};

// Parses releases settings text; the embedded file when `text` is omitted.
Result<ReleaseSettings> readReleases();
Result<ReleaseSettings> readReleases(std::string_view text);

}  // namespace vel
