#pragma once
// What the fuzz targets share: a property check that stops the run, naming what
// failed and the value that broke it, so that the saved input comes with a reason.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vel::fuzz {

[[noreturn]] inline void broken(const char* what, const char* file, int line,
                                std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  with: %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A SHA-256 sum as the feeds must give it: 64 lower-case hex digits. Written here on
// its own, so the targets do not check the program with the program's own reading.
inline bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vel::fuzz

// FUZZ_CHECK(condition, detail): `detail` is anything a std::string_view takes.
#define FUZZ_CHECK(cond, detail) \
  ((cond) ? void(0) : ::vel::fuzz::broken(#cond, __FILE__, __LINE__, (detail)))
