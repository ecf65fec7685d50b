/*
 * Appends a marker line with a version to a program's bytes, and reads it back from the end.
 */
#include "standins/common/stamp.h"

namespace vel::standins {
namespace {

constexpr std::string_view kMarker = "\n#velloran-standin-magpie-version:";

}  // namespace

std::string stampVersion(std::string_view program, std::string_view version) {
  std::string out(program);
  out += kMarker;
  out += version;
  out += "\n";
  return out;
}

std::optional<std::string> stampedVersion(std::string_view tail) {
  if (!tail.ends_with("\n")) return std::nullopt;
  // The last marker counts, so a copy stamped twice reports the later stamp.
  size_t at = tail.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = tail.substr(at + kMarker.size());
  v.remove_suffix(1);
  // Marker, 40 characters and newline make 75 bytes, within kStampTail.
  if (v.empty() || v.size() > 40 || v.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(v);
}

}  // namespace vel::standins
