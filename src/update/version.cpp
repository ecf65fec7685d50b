/*
 * Reads three-part versions strictly and compares them as numbers, so 0.1.10 is later than 0.1.9,
 * which plain text order would get wrong.
 */
#include "update/version.h"

#include "core/text.h"
#include "update/messages.h"

namespace vel::update {
namespace {

constexpr int kMaxPart = 99999;

// One part: digits only, no leading zero unless it is "0", at most kMaxPart.
bool parsePart(std::string_view s, int& out) {
  // Checked before the sum, so `v` cannot overflow; five characters are enough for kMaxPart.
  if (s.empty() || s.size() > 5) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > kMaxPart) return false;
  out = v;
  return true;
}

}  // namespace

Result<Version> parseVersion(std::string_view text) {
  Version v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return fail(core::errorf(msg::kBadVersion, text));
    std::string_view part = last ? rest : rest.substr(0, dot);
    if (!parsePart(part, *parts[i])) return fail(core::errorf(msg::kBadVersion, text));
    if (!last) rest.remove_prefix(dot + 1);
  }
  return v;
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  return va && vb && *va > *vb;
}

}  // namespace vel::update
