#pragma once
// A version stamped on a copy of the stand-in Magpie program: the stand-in site
// appends it to the builds its release feed serves, and the program reports it when
// no knob names a version, so an installed "new" Magpie tells itself apart from the
// one it replaced.

#include <optional>
#include <string>
#include <string_view>

namespace vel::standins {

// `program` with `version` stamped on at its end (executables ignore trailing bytes).
std::string stampVersion(std::string_view program, std::string_view version);

// The version stamped on at the end of `tail` (the last bytes of a program), if any.
std::optional<std::string> stampedVersion(std::string_view tail);

// How many bytes at the end of a program hold the stamp, at most.
inline constexpr size_t kStampTail = 128;

}  // namespace vel::standins
