#pragma once
// The environment every Magpie process gets. Magpie reads its own MAGPIE_*
// variables, so none of ours leak into it; an isolated run (a private HOME) also
// loses every variable that would point Magpie or the coding tools it edits back at
// the real user's folders.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vel::magpie {

// Variables cleared when the overrides give Magpie a home of its own: each names a
// folder, a credential or a start-up script outside that home.
extern const std::array<std::string_view, 73> sandboxCleared;

// The name of a NAME=value entry: the text before the first "=" after the first
// character (so "=C:=C:\\" names "=C:").
std::string_view envKey(std::string_view entry);

// `parent` without MAGPIE_* (and, when `overrides` set HOME or USERPROFILE, without
// XDG_* and sandboxCleared), then `overrides` (never MAGPIE_*), then `owned`. A later
// entry replaces an earlier one of the same name in its place.
std::vector<std::string> launchEnv(const std::vector<std::string>& parent,
                                   const std::vector<std::string>& overrides,
                                   const std::vector<std::string>& owned);

// Sets one NAME=value entry: in the place of an entry of that name, else at the end.
void setEnv(std::vector<std::string>& env, const std::string& entry);

// The value of the last entry named `name`, or empty.
std::string lookupEnv(const std::vector<std::string>& env, std::string_view name);

}  // namespace vel::magpie
