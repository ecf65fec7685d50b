#pragma once
// Single instance where there is no session bus: an advisory lock on a file in the
// runtime folder names the owner, and a Unix socket beside it carries a later
// launch's "bring your window forward" to the owner.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace vel::shell {

// $XDG_RUNTIME_DIR when set; otherwise a private folder under /tmp named by the user
// id, created with mode 0700 and refused when it is a link, someone else's or open
// to others.
Result<std::string> runtimeDir();
// The private folder `base`/velloran-<uid>, made or checked as runtimeDir() does.
Result<std::string> privateRuntimeDir(const std::string& base);

// How long a later launch keeps trying an owner that holds the lock but does not
// answer yet; its start-up between taking the lock and listening is far shorter.
inline constexpr std::chrono::milliseconds kHandOverPatience{5000};

class InstanceLock {
 public:
  // What claim() found: this process owns the lock, or it told the owner to present
  // itself and should leave.
  struct Claim {
    std::unique_ptr<InstanceLock> lock;  // empty when handed over
    bool handedOver() const { return lock == nullptr; }
  };

  // Takes `<dir>/<name>.lock`, or hands over through `<dir>/<name>.sock`. While an
  // owner holds the lock but does not listen yet (it is starting, or just ended), the
  // claim keeps trying both for `patience` before it gives up with an error.
  static Result<Claim> claim(const std::string& dir, const std::string& name,
                             std::chrono::milliseconds patience = kHandOverPatience);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Calls `present` from the default main context for every later launch that hands
  // over (connections from other users are ignored). Until called, hand-overs wait in
  // the socket's backlog.
  void listen(std::function<void()> present);

 private:
  InstanceLock(int lockFd, int socketFd, std::string socketPath);
  int lock_fd_;
  int socket_fd_;
  std::string socket_path_;
  unsigned watch_ = 0;  // GLib source of the socket while listening
  std::function<void()> present_;
};

}  // namespace vel::shell
