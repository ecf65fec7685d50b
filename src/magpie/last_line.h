#pragma once
// What of a failed command's output reaches a message: its last line, without
// terminal colours, with the key masked, and short enough to read.

#include <string>
#include <string_view>

namespace vel::magpie {

inline constexpr size_t kLastLineChars = 200;

// The last line of the trimmed `output`, itself trimmed: ANSI sequences and other
// control characters removed,
// every occurrence of `secret` (when non-empty) shown as "••••", and anything past 200
// characters (not bytes) cut and marked with "…".
std::string lastLine(std::string_view output, std::string_view secret);

}  // namespace vel::magpie
