#pragma once
// What an installable app offers the service: start an install, say whether this
// computer can install it, and show how the install goes.

#include "core/context.h"
#include "core/error.h"
#include "download/progress.h"

namespace vel::download {

class Installer {
 public:
  virtual ~Installer() = default;
  // Runs the whole install; an install already running is followed, not doubled.
  [[nodiscard]] virtual Error Install(const Context& ctx) = 0;
  virtual bool Installable() const = 0;
  virtual download::Progress InstallProgress() const = 0;
};

}  // namespace vel::download
