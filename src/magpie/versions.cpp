/*
 * Turns version text into lists of numbers and compares them place by place. older() parses both
 * sides through versionNumbers(), while reportedVersion() only picks a word out, so its result may
 * still prove unreadable.
 */
#include "magpie/versions.h"

#include <algorithm>
#include <limits>

#include "core/text.h"

namespace vel::magpie {

std::optional<std::vector<uint64_t>> versionNumbers(std::string_view version) {
  std::string text = core::trim(version);
  std::string_view v = text;
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // With no suffix the search gives npos, which min turns into the full length.
  v = v.substr(0, std::min(v.find_first_of("-+ "), v.size()));
  if (v.empty()) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (const std::string& piece : core::split(v, '.')) {
    if (piece.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, since unsigned overflow would wrap silently: after
      // 1844674407370955161 a digit 5 still fits, a 6 does not.
      if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
    numbers.push_back(n);
  }
  return numbers;
}

std::optional<std::string> reportedVersion(std::string_view output) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::string_view words[2];
  size_t found = 0;
  for (size_t i = 0; found < 2;) {
    size_t start = output.find_first_not_of(kSpace, i);
    if (start == std::string_view::npos) break;
    size_t end = std::min(output.find_first_of(kSpace, start), output.size());
    words[found++] = output.substr(start, end - start);
    i = end;
  }
  // The match is exact and case-sensitive; words after the second are never looked at.
  if (found < 2 || words[0] != "magpie") return std::nullopt;
  return std::string(words[1]);
}

bool older(std::string_view a, std::string_view b) {
  auto x = versionNumbers(a);
  auto y = versionNumbers(b);
  // Checked before `x`, so two unreadable versions give false.
  if (!y) return false;
  if (!x) return true;
  size_t n = std::max(x->size(), y->size());
  for (size_t i = 0; i < n; ++i) {
    // Padding makes "0.1" equal to "0.1.0" but older than "0.1.1".
    uint64_t p = i < x->size() ? (*x)[i] : 0;
    uint64_t q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q;
  }
  return false;
}

}  // namespace vel::magpie
