#pragma once
// The pieces of installing Magpie that need no App: the desktop entry that makes
// magpie: links open the installed build, the words that tell the user how to quit
// an old instance, and reading process ids from a tool's output.

#include <string>
#include <string_view>
#include <vector>

#include "magpie/locate.h"

namespace vel::magpie {

// The desktop entry of an installed window build. A program path with characters the
// entry's Exec rules treat specially is quoted.
std::string desktopEntry(const std::string& program);

// Where the user quits a Magpie that would not go, on each system.
std::string quitHint(Os goos);

// Where an isolated run looks for Magpie: VELLOR_MAGPIE_BINARY when set, else only
// the places its own installs use (under `home`, or the `apps` folder on macOS), never
// the real user's folders or PATH. `localAppData` is Magpie's LOCALAPPDATA (Windows).
std::string locateIsolated(Os goos, const std::string& home, const std::string& apps,
                           const std::string& localAppData);

// Every positive whole number of `output` (split on white space), once each, in order.
std::vector<int> processIds(std::string_view output);

// The process ids `ss -p` names as "pid=N", once each, in order.
std::vector<int> ownerIds(std::string_view output);

}  // namespace vel::magpie
