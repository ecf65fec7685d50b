#pragma once
// Serve mode's connections, read on one event-driven thread. A request goes to a
// worker only once it has arrived whole (head and body, the body up to the bridge's
// limit), so a client that sends slowly holds no worker; the whole request must
// arrive within a time limit, or the connection is closed; and each client address
// keeps a bounded number of connections.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/result.h"

namespace vel::serve {

struct LoopLimits {
  // An open connection may wait this long for the first byte of its next request.
  std::chrono::milliseconds idle{5000};
  // From its first byte, a request (head and body) must arrive whole within this.
  std::chrono::milliseconds request_time{10000};
  // Connections one client address may hold; at the limit a new connection closes the
  // client's oldest one that is still sending its request. Every local program
  // connects from the same loopback address, so a flood of unfinished requests gives
  // way to a new client rather than locking it out.
  size_t per_client = 128;
  size_t max_head = 16384;
  size_t max_body = 32769;  // bytes of a body to wait for before answering
};

// A connection between requests: `buffer` holds the bytes read and not yet used,
// starting with one whole request when it is handed to a worker.
struct Connection {
  int fd = -1;
  std::string peer;  // the client's address
  std::string buffer;
  std::chrono::steady_clock::time_point since;     // entered the loop
  std::chrono::steady_clock::time_point deadline;  // for the request being read
  bool started = false;                            // a byte of the request has come
};

class ConnectionLoop {
 public:
  // `dispatch` runs on the loop's thread and must hand the connection on quickly (to a
  // worker), which gives it back with Done.
  using Dispatch = std::function<void(std::unique_ptr<Connection>)>;

  // Takes ownership of the listening socket.
  ConnectionLoop(int listen_fd, LoopLimits limits, Dispatch dispatch);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  Error Start();
  // A worker is done with a connection's request: it goes back to the loop for the
  // next request when `keep`, else it is closed. Safe from any thread, also after Stop.
  void Done(std::unique_ptr<Connection> conn, bool keep);
  // Stops accepting and reading, closes the connections the loop holds; idempotent.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `buffer` starts with one whole request: its head and its body (up to
// `maxBody` bytes of it). Bad: a head over `maxHead`, a chunked or unreadable length.
enum class Completeness { incomplete, complete, bad };
Completeness requestComplete(std::string_view buffer, size_t maxHead, size_t maxBody);

}  // namespace vel::serve
