#include "core/dynlib.h"

#include "core/text.h"

namespace vel::core {

DynLib::DynLib(const char* soname) : soname_(soname) {
  // RTLD_LOCAL: the library's symbols serve only the pointers bound here, so a second
  // copy loaded by someone else (the window's toolkit) cannot be mixed up with it.
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    error_ = errorf("cannot load %s: %s", soname_, why ? why : "unknown error");
  }
}

// The handle stays open for the life of the process: pointers bound from it may be
// used until the very end, and unloading TLS libraries at exit is known to race with
// their own exit handlers.
DynLib::~DynLib() = default;

void* DynLib::lookup(const char* name) {
  if (!handle_) return nullptr;
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (!p && !error_) error_ = errorf("%s has no %s", soname_, name);
  return p;
}

}  // namespace vel::core
