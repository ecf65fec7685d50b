#include "window_module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/error.h"
#include "core/text.h"

// The module's bytes, placed by window_blob.S.
extern "C" {
extern const unsigned char vel_window_so[];
extern const unsigned char vel_window_so_end[];
}

namespace vel {
namespace {

using EntryFunction = const shell::WindowModule* (*)();

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<const shell::WindowModule*> load() {
  // 1. Put the bytes in an anonymous in-memory file: nothing is written to disk, and
  //    no other process can swap the file between writing and loading.
  Fd file{::memfd_create("velloran-window", MFD_CLOEXEC)};
  if (file.fd < 0) return fail(core::sysError("memfd_create", "velloran-window", errno));
  const unsigned char* at = vel_window_so;
  while (at < vel_window_so_end) {
    ssize_t n = ::write(file.fd, at, static_cast<size_t>(vel_window_so_end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(core::sysError("write", "velloran-window", n < 0 ? errno : EIO));
    at += n;
  }

  // 2. Load it with every symbol bound now, so a missing library or symbol shows
  //    here and not halfway through drawing the window. It is never unloaded.
  std::string path = "/proc/self/fd/" + std::to_string(file.fd);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(core::errorf("the window could not be loaded: %s", why ? why : "unknown error"));
  }

  // 3. Find the entry and check that the module speaks this build's interface.
  auto entry = reinterpret_cast<EntryFunction>(::dlsym(handle, shell::kWindowEntry));
  if (!entry) return fail(core::err("the window module has no entry"));
  const shell::WindowModule* module = entry();
  if (!module || module->abi != shell::kWindowABI) {
    return fail(core::err("the window module belongs to another build of Velloran"));
  }
  return module;
}

}  // namespace

Result<const shell::WindowModule*> loadWindowModule() {
  static const Result<const shell::WindowModule*> loaded = load();
  return loaded;
}

}  // namespace vel
