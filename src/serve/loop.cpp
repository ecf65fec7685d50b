#include "serve/loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/text.h"
#include "serve/http1.h"

namespace vel::serve {

using Clock = std::chrono::steady_clock;

namespace {

const char kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 12\r\nConnection: close\r\n\r\nbad request\n";
const char kTimedOut[] =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 16\r\nConnection: close\r\n\r\nrequest timeout\n";

// Best effort, without waiting: the connection is closed right after.
void sayAndClose(int fd, std::string_view text) {
  [[maybe_unused]] ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

}  // namespace

Completeness requestComplete(std::string_view buffer, size_t maxHead, size_t maxBody) {
  auto end = headEnd(buffer);
  if (!end) return buffer.size() > maxHead ? Completeness::bad : Completeness::incomplete;
  if (*end > maxHead) return Completeness::bad;
  auto head = parseHead(buffer);
  if (!head) return Completeness::bad;
  // Only the methods answered by streaming the body stop reading at the limit; any
  // other would be read whole into memory, so a larger body is refused up front.
  const std::string& method = head->method;
  bool streamed = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
  if (!streamed && head->content_length > maxBody) return Completeness::bad;
  size_t need = *end + std::min(head->content_length, maxBody);
  return buffer.size() >= need ? Completeness::complete : Completeness::incomplete;
}

class ConnectionLoop::Impl {
 public:
  Impl(int listenFd, LoopLimits limits, Dispatch dispatch)
      : listen_fd_(listenFd), limits_(limits), dispatch_(std::move(dispatch)) {}

  ~Impl() {
    Stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  Error Start() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return core::sysError("epoll_create1", "", errno);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return core::sysError("eventfd", "", errno);
    if (!watch(listen_fd_) || !watch(wake_fd_)) return core::sysError("epoll_ctl", "", errno);
    thread_ = std::thread([this] { run(); });
    return {};
  }

  void Done(std::unique_ptr<Connection> conn, bool keep) {
    {
      std::lock_guard lock(mu_);
      if (!stopped_) returned_.emplace_back(std::move(conn), keep);
    }
    if (conn) {
      ::close(conn->fd);  // the loop has stopped
    } else {
      wake();
    }
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, conn] : open_) ::close(fd);
    open_.clear();
    std::vector<std::pair<std::unique_ptr<Connection>, bool>> back;
    {
      std::lock_guard lock(mu_);
      back.swap(returned_);
    }
    for (auto& [conn, keep] : back) ::close(conn->fd);
  }

 private:
  bool watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  void run() {
    std::vector<epoll_event> events(64);
    while (!stopping()) {
      int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), waitMillis());
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == listen_fd_) {
          acceptAll();
        } else if (fd == wake_fd_) {
          uint64_t count = 0;
          [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
          takeReturned();
        } else {
          readFrom(fd);
        }
      }
      expire();
    }
  }

  // Until the nearest deadline; -1 (no limit) when no connection waits.
  int waitMillis() const {
    if (open_.empty()) return -1;
    auto nearest = Clock::time_point::max();
    for (const auto& [fd, conn] : open_) nearest = std::min(nearest, conn->deadline);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
  }

  void acceptAll() {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN: all taken; anything else: try at the next event
      int yes = 1;
      // The answer's head and body go out as separate writes; without TCP_NODELAY the
      // body waits for the client's delayed acknowledgement.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto conn = std::make_unique<Connection>();
      conn->fd = fd;
      conn->peer = peerOf(addr);
      if (held_[conn->peer] >= limits_.per_client && !evictOldest(conn->peer)) {
        ::close(fd);
        continue;
      }
      ++held_[conn->peer];
      enter(std::move(conn));
    }
  }

  static std::string peerOf(const sockaddr_storage& addr) {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, text,
                  sizeof text);
    }
    return text;
  }

  // Closes the client's oldest connection that is still sending (or waiting to send) a
  // request; false when all of them are being answered.
  bool evictOldest(const std::string& peer) {
    Connection* oldest = nullptr;
    for (const auto& [fd, conn] : open_) {
      if (conn->peer == peer && (!oldest || conn->since < oldest->since)) oldest = conn.get();
    }
    if (!oldest) return false;
    drop(oldest->fd, nullptr);
    return true;
  }

  // A connection enters the loop, waiting for its next request.
  void enter(std::unique_ptr<Connection> conn) {
    conn->since = Clock::now();
    conn->started = !conn->buffer.empty();
    conn->deadline = conn->since + (conn->started ? limits_.request_time : limits_.idle);
    if (settle(conn)) return;
    int fd = conn->fd;
    if (!watch(fd)) {
      forget(conn->peer);
      ::close(fd);
      return;
    }
    open_[fd] = std::move(conn);
  }

  // Hands on or refuses a connection whose buffer decides it; true when it did.
  bool settle(std::unique_ptr<Connection>& conn) {
    switch (requestComplete(conn->buffer, limits_.max_head, limits_.max_body)) {
      case Completeness::incomplete:
        return false;
      case Completeness::bad:
        forget(conn->peer);
        sayAndClose(conn->fd, kBadRequest);
        return true;
      case Completeness::complete:
        dispatch_(std::move(conn));
        return true;
    }
    return false;
  }

  void readFrom(int fd) {
    auto it = open_.find(fd);
    if (it == open_.end()) return;
    Connection& conn = *it->second;
    // Enough for a whole request and a little of the next; the rest waits in the socket.
    const size_t room = limits_.max_head + limits_.max_body + 4096;
    char chunk[16384];
    while (conn.buffer.size() < room) {
      ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, room - conn.buffer.size()), 0);
      if (n > 0) {
        if (!conn.started) {
          conn.started = true;
          conn.deadline = Clock::now() + limits_.request_time;
        }
        conn.buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      drop(fd, nullptr);  // closed by the client, or failed
      return;
    }
    if (requestComplete(conn.buffer, limits_.max_head, limits_.max_body) ==
        Completeness::incomplete) {
      return;
    }
    auto kept = std::move(it->second);
    open_.erase(it);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    settle(kept);
  }

  void takeReturned() {
    std::vector<std::pair<std::unique_ptr<Connection>, bool>> back;
    {
      std::lock_guard lock(mu_);
      back.swap(returned_);
    }
    for (auto& [conn, keep] : back) {
      if (!keep) {
        forget(conn->peer);
        ::close(conn->fd);
        continue;
      }
      enter(std::move(conn));
    }
  }

  // Closes the requests that did not arrive in time, and idle connections.
  void expire() {
    auto now = Clock::now();
    std::vector<int> late;
    for (const auto& [fd, conn] : open_) {
      if (conn->deadline <= now) late.push_back(fd);
    }
    for (int fd : late) drop(fd, open_[fd]->started ? kTimedOut : nullptr);
  }

  void drop(int fd, const char* say) {
    auto it = open_.find(fd);
    if (it == open_.end()) return;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    forget(it->second->peer);
    open_.erase(it);
    if (say) {
      sayAndClose(fd, say);
    } else {
      ::close(fd);
    }
  }

  void forget(const std::string& peer) {
    auto it = held_.find(peer);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }

  const int listen_fd_;
  const LoopLimits limits_;
  const Dispatch dispatch_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  // The loop thread's own: connections waiting for (the rest of) a request, and how
  // many connections each client address holds, with the loop or with a worker.
  std::unordered_map<int, std::unique_ptr<Connection>> open_;
  std::map<std::string, size_t> held_;

  std::mutex mu_;  // guards the two below; no I/O under it
  bool stopped_ = false;
  std::vector<std::pair<std::unique_ptr<Connection>, bool>> returned_;
};

ConnectionLoop::ConnectionLoop(int listenFd, LoopLimits limits, Dispatch dispatch)
    : impl_(std::make_unique<Impl>(listenFd, limits, std::move(dispatch))) {}

ConnectionLoop::~ConnectionLoop() = default;

Error ConnectionLoop::Start() {
  return impl_->Start();
}

void ConnectionLoop::Done(std::unique_ptr<Connection> conn, bool keep) {
  impl_->Done(std::move(conn), keep);
}

void ConnectionLoop::Stop() {
  impl_->Stop();
}

}  // namespace vel::serve
