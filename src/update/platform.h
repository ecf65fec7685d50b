#pragma once
// Which system this copy runs on, and how it takes a new version there: on Linux by
// replacing its own file (self.h), on macOS by swapping its app bundle (bundle.h).
// The system is a value, so both ways run in tests on either.

#include <array>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/record.h"
#include "update/bundle.h"
#include "update/self.h"

namespace vel::update {

// The systems by the names release files use. (`linux` is a predefined macro of GNU
// C++, hence the underscore.)
enum class Os { linux_, darwin };
constexpr auto enumNames(Os) {
  return std::array{EnumName{Os::linux_, "linux"}, EnumName{Os::darwin, "darwin"}};
}

Os hostOs();

// This computer's processor by the names release files use ("amd64", "arm64"). On
// macOS it is the machine's own, also when this copy runs translated on it.
std::string hostArch();

// What decides how this copy takes a new version.
struct Platform {
  Os os = hostOs();
  std::string arch = hostArch();
  int pid = 0;                            // the process that quits for the new version; 0: this one
  core::ProcessRunner* runner = nullptr;  // null: the system's
  Surroundings where;                     // where the running program is
  bool reopen = false;                    // start the new version once this process has ended
  std::vector<std::string> args;          // Linux: the arguments it is started again with
  std::string downloads;                  // macOS: the updater's download folder
  MacTools mac;                           // macOS: the programs the install runs
};

Placement placementFor(const Platform& platform);

}  // namespace vel::update
