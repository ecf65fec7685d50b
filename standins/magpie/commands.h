#pragma once
// The command line, one function per command family. Each gives the text to print
// or an error whose message is printed as the last line.

#include <string>
#include <vector>

#include "core/result.h"
#include "standins/magpie/env.h"

namespace vel::standins::magpie {

struct Invocation {
  std::vector<std::string> args;  // without the program name
  Paths paths;
  Knobs knobs;
};

// Every command except serve and tray, which main runs itself.
Result<std::string> runCommand(const Invocation& inv);

Result<std::string> libraryCommand(const Invocation& inv);
Result<std::string> claudeDesktopCommand(const Invocation& inv);

// The key Claude Desktop is given for this gateway (the desktop program reads the
// list Claude Desktop sees with it, so both sides take it from the same build setting).
inline constexpr char kDesktopKey[] = VEL_MAGPIE_DESKTOP_KEY;

}  // namespace vel::standins::magpie
