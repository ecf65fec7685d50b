#pragma once
// Window mode's window, loaded on demand. The executable carries the window module
// (GTK and WebKitGTK) as bytes; only window mode loads it, so serve mode and
// --version start without the window libraries, and the program stays one file that
// an update replaces whole.

#include "core/result.h"
#include "shell/window.h"

namespace vel {

// Loads the carried module once and returns its entry table. A module that fails to
// load (a missing system library, another build's module) is an error naming why.
Result<const shell::WindowModule*> loadWindowModule();

}  // namespace vel
