#pragma once
// Desktop notifications through the running GTK application. GTK stays in notify.cpp.

#include <string>

#include "app/notify.h"

namespace vel::shell {

// Sends through the process's GTK application (the one Shell::create made); does
// nothing while none runs. Usable from any thread: the work is done on the main thread.
class DesktopNotifier : public app::Notifier {
 public:
  // Asks the main thread; false when the loop does not answer within a second (no
  // window is running, so none is in front).
  bool InFront() const override;
  void Notify(const std::string& id, const std::string& title, const std::string& body) override;
};

}  // namespace vel::shell
