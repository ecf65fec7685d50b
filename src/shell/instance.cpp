#define G_LOG_DOMAIN "velloran-shell"
#include "shell/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/files.h"
#include "core/text.h"

namespace vel::shell {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryPause = 50ms;
constexpr char kPresent[] = "present\n";

Error sysFail(const char* op, const std::string& path) {
  return core::sysError(op, path, errno);
}

}  // namespace

Result<std::string> privateRuntimeDir(const std::string& base) {
  std::string dir = core::joinPath(base, format("velloran-%d", static_cast<int>(::getuid())));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysFail("mkdir", dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(sysFail("lstat", dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail(errorf("runtime folder %s is not a private folder of this user", dir));
  }
  return dir;
}

namespace {

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Locks `path` without waiting: the descriptor when this process now owns it, -1 when
// someone else does.
Result<int> tryLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(sysFail("open", path));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  int saved = errno;
  ::close(fd);
  if (saved == EWOULDBLOCK) return -1;
  errno = saved;
  return fail(sysFail("flock", path));
}

Result<int> listenOn(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return fail(errorf("socket path too long: %s", path));
  // Only the lock's owner gets here, so whatever lies at the path is a dead owner's.
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(sysFail("socket", path));
  // The folder already keeps others out (and the owner checks each caller's uid);
  // the mode says the same for whoever looks. No umask games: it is process-wide.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    Error e = sysFail("listen", path);
    ::close(fd);
    return fail(e);
  }
  return fd;
}

// True when the owner took the message (it reads it once its main loop runs).
bool askOwner(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              ::send(fd, kPresent, sizeof(kPresent) - 1, MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(sizeof(kPresent) - 1);
  ::close(fd);
  return sent;
}

bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

Result<std::string> runtimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg && core::isAbsPath(xdg)) {
    struct stat st {};
    if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(xdg);
  }
  return privateRuntimeDir("/tmp");
}

Result<InstanceLock::Claim> InstanceLock::claim(const std::string& dir, const std::string& name,
                                                std::chrono::milliseconds patience) {
  std::string lockPath = core::joinPath(dir, name + ".lock");
  std::string socketPath = core::joinPath(dir, name + ".sock");
  auto giveUp = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int fd = TRY(tryLock(lockPath));
    if (fd >= 0) {
      auto listening = listenOn(socketPath);
      if (!listening) {
        ::close(fd);
        return fail(listening.error());
      }
      return Claim{std::unique_ptr<InstanceLock>(new InstanceLock(fd, *listening, socketPath))};
    }
    if (askOwner(socketPath)) return Claim{};
    if (std::chrono::steady_clock::now() >= giveUp) {
      return fail(
          errorf("another Velloran holds %s but does not answer at %s", lockPath, socketPath));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

InstanceLock::InstanceLock(int lockFd, int socketFd, std::string socketPath)
    : lock_fd_(lockFd), socket_fd_(socketFd), socket_path_(std::move(socketPath)) {}

InstanceLock::~InstanceLock() {
  if (watch_) g_source_remove(watch_);
  // Unlink before unlocking, so a successor never finds our socket and a dead end.
  ::unlink(socket_path_.c_str());
  ::close(socket_fd_);
  ::close(lock_fd_);
}

void InstanceLock::listen(std::function<void()> present) {
  if (watch_) g_source_remove(watch_);
  present_ = std::move(present);
  watch_ = g_unix_fd_add(
      socket_fd_, G_IO_IN,
      [](int fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<InstanceLock*>(data);
        // A launch counts once connected; what it wrote does not matter, so nothing
        // here waits for its bytes.
        for (;;) {
          int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) break;
          bool ours = sameUser(client);
          ::close(client);
          if (ours && self->present_) self->present_();
        }
        return G_SOURCE_CONTINUE;
      },
      this);
}

}  // namespace vel::shell
