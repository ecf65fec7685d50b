#pragma once
// Replacing this copy on macOS: the program runs from an app bundle ("Velloran.app");
// a new version comes as a zip of the whole bundle. It is unpacked into a private
// staging folder inside the updater's download folder, its code signature is checked
// against the running bundle's developer, and a small script started on its own swaps
// the bundles once this process has quit and opens the new one. A bundle whose folder
// this user cannot write is updated by hand.
//
// Everything runs through replaceable programs (ditto, codesign, the shell, the
// opener), so the whole of it runs on any Unix in tests.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/process.h"
#include "core/result.h"
#include "update/self.h"
#include "update/updater.h"

namespace vel::update {

// How many tenths of a second the swap script waits for this process to end.
inline constexpr int kSwapWait = 6000;

// The staging folders' names begin with this; the swap script removes only such a
// folder.
inline constexpr char kStagingPrefix[] = ".vellor-update-";

// The programs the macOS install uses. Tests point them at stand-ins.
struct MacTools {
  core::ProcessRunner* runner = nullptr;  // null: the system's
  std::string ditto = "/usr/bin/ditto";
  std::string codesign = "/usr/bin/codesign";
  std::string shell = "/bin/sh";
  // Opens the swapped bundle. Empty: nothing is opened (serve mode is started again by
  // hand).
  std::string opener = "/usr/bin/open";
  std::vector<std::string> env;  // empty: this process's environment
  int wait = kSwapWait;          // tenths of a second
};

// The app bundle holding the program at `exe`: the path is made absolute against the
// working folder, its links resolved, and its folders walked up to the first whose
// name ends in ".app". Empty when there is none.
std::string appBundle(const std::string& exe);

// Checks a bundle's code signature before it replaces `running`: the new bundle must
// verify (deep, strict), and when the running bundle names a developer team, the new
// one must be signed by that team too. An unsigned running copy accepts any bundle
// that verifies.
using Verifier =
    std::function<Error(const Context& ctx, const std::string& fresh, const std::string& running)>;
Verifier signatureCheck(MacTools tools);

// The TeamIdentifier value in `codesign -dv` output; empty when no line names one.
std::string teamIdentifier(std::string_view output);

// The swap script. Its arguments: the process to wait for, the running bundle, the
// new bundle (inside its staging folder), the opener (may be empty) and how many
// tenths of a second to wait. It moves the running bundle aside, moves the new one
// into its place (putting the old one back when that fails), removes the staging
// folder and opens what is then at the running bundle's path.
extern const char kSwapScript[];

// Installs the zip `archive` over `bundle`: unpacks it into a new private staging
// folder in `downloads`, finds the bundle of the same name in it, runs `verify`, then
// writes the swap script there and starts it on its own to wait for process `pid`.
// On any failure before the start the staging folder is removed and `bundle` is
// untouched; from the start on the folder belongs to the script.
Error installMac(const Context& ctx, const std::string& archive, const std::string& bundle, int pid,
                 const std::string& downloads, const MacTools& tools, const Verifier& verify);

// How the copy at `exe` takes a new version on macOS: the release file for `arch`
// ("darwin-arm64"), else the universal one ("darwin-universal"); installed in place
// when the program runs from a bundle whose folder can be written, by hand otherwise.
Placement macPlacement(const std::string& exe, std::string_view arch, int pid,
                       const std::string& downloads, MacTools tools);

}  // namespace vel::update
