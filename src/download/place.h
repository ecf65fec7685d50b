#pragma once
// Where apps go, and placing a macOS app bundle from a downloaded zip.

#include <string>
#include <vector>

#include "core/context.h"
#include "core/process.h"
#include "core/result.h"

namespace vel::download {

// The folder apps are installed into: `system` ("/Applications") when a file can be
// made there, else "Applications" in `home` (which may not exist yet).
std::string Applications(const std::string& home, const std::string& system = "/Applications");

// The unpacking tool. Tests and other systems replace the program.
struct Ditto {
  core::ProcessRunner* runner = nullptr;  // null: the system's
  std::string program = "ditto";
  std::vector<std::string> env;  // empty: this process's environment
};

// Unpacks `zip` beside itself, then moves the bundle `bundle` ("Cherry Studio.app")
// into `folder`: first next to the old one as ".<bundle>.new", and only then over it,
// so an interrupted copy never leaves half an app under the bundle's name. Gives the
// installed bundle's path.
Result<std::string> MacApp(const Context& ctx, const std::string& zip, const std::string& bundle,
                           const std::string& folder, const Ditto& ditto = {});

}  // namespace vel::download
