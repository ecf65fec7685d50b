#pragma once
// System libraries opened when first needed instead of at start. The TLS stack behind
// libcurl, the Secret Service client and GIO bring some forty libraries between them;
// serve mode and --version start without them, and a session that never signs in or
// looks for an app never loads them at all.
//
// A library is opened by its soname (the one the build's headers describe), every
// symbol the program uses is resolved at once, and the outcome is kept for the
// process: a library that is missing or lacks a symbol gives the same error to every
// caller.

#include <dlfcn.h>

#include <string>

#include "core/error.h"

namespace vel::core {

// One opened library. `bind` resolves a function into a typed pointer; the first
// symbol that is missing becomes `error()` and the library counts as unusable.
class DynLib {
 public:
  explicit DynLib(const char* soname);
  ~DynLib();
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  template <class F>
  void bind(F*& slot, const char* name) {
    slot = reinterpret_cast<F*>(lookup(name));
  }

  // Empty when the library opened and every bound symbol was found.
  const Error& error() const { return error_; }

 private:
  void* lookup(const char* name);

  std::string soname_;
  void* handle_ = nullptr;
  Error error_;
};

}  // namespace vel::core
