#pragma once
// Where this copy of the program lives, and replacing it on Linux: a copy the user
// can write (an AppImage, or an executable they put in place themselves) is replaced
// by a rename and started again; a copy that belongs to the system (the package
// manager's, or anything under the system's own folders) is never touched and is
// updated by hand. The placement record and the small helpers here serve the macOS
// install (bundle.h) too.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/process.h"
#include "core/result.h"
#include "update/updater.h"

namespace vel::update {

enum class Way {
  replace,   // the file can be replaced in place
  package,   // the system's package manager installed it
  download,  // it cannot be replaced (a read-only or system folder): download by hand
};

struct Self {
  Way way = Way::download;
  std::string path;  // the program file (for an AppImage, the AppImage itself)
  bool appimage = false;
};

// Installs a verified download (`file`) of version `version`.
using InstallFunc =
    std::function<Error(const Context& ctx, const std::string& file, const std::string& version)>;

// The running program as this system names it: /proc/self/exe (a link to it) on
// Linux, the path it was started by on macOS.
std::string runningProgram();

// What locateSelf looks at; tests point it at their own files.
struct Surroundings {
  std::string exe = runningProgram();  // the running program, or a link to it
  std::string appimage;                // $APPIMAGE
  std::string appdir;                  // $APPDIR: where the AppImage is mounted
  std::string dpkg_info = "/var/lib/dpkg/info";
};

Self locateSelf(const Surroundings& where);

// Whether a file can be created (and so renamed over) in `dir`.
bool writableFolder(const std::string& dir);

// The first line of a tool's trimmed output, or the error's text when it wrote
// nothing.
std::string firstLine(const Outcome<core::RunOutput>& ran);

// Whether dpkg's file lists (the *.list files of `dpkgInfo`) name `path`.
bool listedByDpkg(const std::string& dpkgInfo, const std::string& path);

// The platform key of this copy's asset in a release: "linux-amd64", with
// "-appimage" for an AppImage and "-deb" for a copy the package manager installed.
std::string assetKey(std::string_view os, std::string_view arch, const Self& self);

// How this copy gets a new version, found when a newer release first needs it.
struct Placement {
  InstallFunc install;      // none: this copy is updated by hand
  How how = How::download;  // how, when by hand
  std::string asset;        // the platform key of this copy's file in a release
  // Keys taken in this order when a release has no file under `asset`.
  std::vector<std::string> fallbacks;
};

// Starts `program` with `args` once this process has ended.
using Relaunch =
    std::function<Error(const std::string& program, const std::vector<std::string>& args)>;

// How many tenths of a second the starter waits for this process to end.
inline constexpr int kRelaunchWait = 6000;

// The real starter: a detached /bin/sh that waits (at most kRelaunchWait tenths of a
// second) until process `pid` is gone, then becomes the program.
Relaunch shellRelaunch(core::ProcessRunner& runner, int pid, std::string shell = "/bin/sh");

// Puts `file` in place of `target` in one rename: the bytes are copied beside the
// target as ".vellor-update-*" with the target's mode (0755 when there is none yet),
// the copy must say it is Velloran `version` when run with --version, and only then
// does it take the target's name. On any failure the target is untouched.
Error replaceProgram(const Context& ctx, const std::string& file, const std::string& target,
                     std::string_view version, core::ProcessRunner& runner);

// Replaces `self` and, when `relaunch` is set, starts it again with `args`.
InstallFunc replaceAndRelaunch(Self self, core::ProcessRunner& runner, Relaunch relaunch,
                               std::vector<std::string> args);

}  // namespace vel::update
