#pragma once
// Magpie's version texts: "0.1.1246", "v0.1.1300", "0.1.1246-beta". Features gate on
// a minimum, and an unreadable version never passes a gate.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::magpie {

// The numbers of a version, or nullopt when it cannot be read: trimmed, one leading
// "v" dropped, cut at the first "-", "+" or space, split on "." into whole numbers.
std::optional<std::vector<uint64_t>> versionNumbers(std::string_view version);

// True when `a` is older than `b`. Missing numbers count as 0; an unreadable `a` is
// older than any readable `b`, and nothing is older than an unreadable `b`.
bool older(std::string_view a, std::string_view b);

// The version that `magpie version` printed: the second word of its output when the
// first is "magpie" (words split on ASCII white space), else nullopt.
std::optional<std::string> reportedVersion(std::string_view output);

}  // namespace vel::magpie
