#pragma once
// Whether this Linux computer has WebKitGTK 4.1, which Magpie's tray app and window
// need; without it only its gateway (`serve`) can run.

#include <string>
#include <vector>

#include "core/process.h"

namespace vel::magpie {

// Asks the dynamic linker's cache (`ldconfig -p`, from PATH or /sbin or /usr/sbin);
// the first ldconfig that runs decides. When none runs, looks for the library in the
// usual folders under `root` ("" for the real file system).
bool hasWebKit(core::ProcessRunner& runner, const std::vector<std::string>& env,
               const std::string& root = "");

}  // namespace vel::magpie
