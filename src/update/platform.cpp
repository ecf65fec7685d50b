/*
 * Works out which system and processor this copy is for and chooses how it takes a new version.
 * The host functions answer mostly from compile-time macros, while placementFor branches on the
 * Platform it is given, so the macOS path can be taken on another Unix.
 */
#include "update/platform.h"

#include <unistd.h>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include "update/self_updater.h"

namespace vel::update {

Os hostOs() {
#if defined(__APPLE__)
  return Os::darwin;
#else
  return Os::linux_;
#endif
}

std::string hostArch() {
#if defined(__APPLE__)
  // An Intel build may run translated on Apple's own processors; the next version
  // should be the one made for the machine.
  int translated = 0;
  size_t size = sizeof translated;
  // Where this name does not exist the call fails, and the architecture compiled for is returned
  // below.
  if (::sysctlbyname("sysctl.proc_translated", &translated, &size, nullptr, 0) == 0 &&
      translated == 1) {
    return "arm64";
  }
#endif
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

Placement placementFor(const Platform& p) {
  core::ProcessRunner& runner = p.runner ? *p.runner : core::systemProcessRunner();
  // A pid of 0 stands for this process.
  int pid = p.pid ? p.pid : static_cast<int>(::getpid());
  if (p.os == Os::darwin) {
    MacTools tools = p.mac;
    if (!tools.runner) tools.runner = &runner;
    // With an empty opener the swap script replaces the bundle but opens nothing.
    if (!p.reopen) tools.opener.clear();
    return macPlacement(p.where.exe, p.arch, pid, p.downloads, std::move(tools));
  }
  Relaunch relaunch;
  if (p.reopen) relaunch = shellRelaunch(runner, pid);
  return placementFor(locateSelf(p.where), runner, std::move(relaunch), p.args, p.arch);
}

}  // namespace vel::update
