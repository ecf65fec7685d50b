#pragma once
// Finding an installed Magpie: an ordered list of sources, cheap file tests first and
// slow processes (Spotlight, a login shell) last, each giving candidate paths; the
// first candidate that is a usable executable wins. No state: the App caches.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "core/record.h"

namespace vel::magpie {

// The operating systems Magpie runs on, by the names its releases use. (`linux` is a
// predefined macro of GNU C++, hence the underscore.)
enum class Os { linux_, darwin, windows };
constexpr auto enumNames(Os) {
  return std::array{EnumName{Os::linux_, "linux"}, EnumName{Os::darwin, "darwin"},
                    EnumName{Os::windows, "windows"}};
}

// Magpie's bundle identifier, asked of Spotlight.
inline constexpr const char* kBundleID = "app.magpie.Magpie";

using Candidates = std::function<std::vector<std::string>()>;

struct Finder {
  Os goos = Os::linux_;
  std::string home;
  std::function<std::string(std::string_view)> env;  // the program's own variables
  std::vector<std::string> apps;                     // folders holding .app bundles
  std::vector<std::string> system;                   // the system's command folders
  Candidates spotlight;                              // unset gives nothing
  Candidates registered;
  Candidates shell_path;

  // The first usable candidate of the first source that has one, or empty.
  std::string find() const;

  // The sources, each as a list of candidates.
  std::vector<std::string> bundles() const;
  std::vector<std::string> dirs() const;
  std::vector<std::string> pathDirs() const;
  std::vector<std::string> desktopEntries() const;
  std::vector<std::string> downloads() const;

  // The first usable executable among `paths` (a folder stands for the executable
  // names inside it), resolved; or empty.
  std::string first(const std::vector<std::string>& paths) const;
  // The resolved path of a usable executable, or empty.
  std::string usable(const std::string& path) const;
  // The executable's file names on this system.
  std::vector<std::string> names() const;
};

// The finder of this computer, with Spotlight and the login shell run through `runner`.
Finder systemFinder(Os goos, core::ProcessRunner& runner);

// VELLOR_MAGPIE_BINARY when set (untested here), else what the system finder finds.
std::string locateInstalled(Os goos, core::ProcessRunner& runner);

// Spotlight's answer for Magpie's bundle identifier, as executables inside the bundles.
std::vector<std::string> spotlight(core::ProcessRunner& runner,
                                   const std::vector<std::string>& env);
std::vector<std::string> spotlit(std::string_view output);

// The PATH a login shell sets up (a program started from the Finder has a short one).
std::vector<std::string> loginShellPath(core::ProcessRunner& runner, const std::string& shell,
                                        const std::vector<std::string>& env);
// The text between the first two "__vellor_path__" markers, trimmed; empty without both.
std::string between(std::string_view output);

// The executable of a desktop entry's [Desktop Entry] Exec= line, or empty.
std::string desktopExec(std::string_view entry);
// A quoted first word without its quotes, else the text before the first space.
std::string firstWord(std::string_view text);

}  // namespace vel::magpie
