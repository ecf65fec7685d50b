#include "serve/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/messages.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "serve/admission.h"
#include "serve/loop.h"

namespace vel::serve {
namespace {

const char kLaunchPath[] = "/launch";
const char kBootstrapPath[] = "/bootstrap.js";
const char kBootstrapPrefix[] = "window.VELLOR=";
constexpr int kWorkers = 16;  // long operations (up to 300 s) must not starve page polling

// The bootstrap record of the bridge's /bootstrap.js.
struct BootRecord {
  bool fixture = false;
  std::string session;
  static constexpr auto fields() {
    return std::tuple{field("fixture", &BootRecord::fixture),
                      field("session", &BootRecord::session)};
  }
};

// The body of POST /launch.
struct LaunchRequest {
  std::string launch;
  static constexpr auto fields() { return std::tuple{field("launch", &LaunchRequest::launch)}; }
};

std::string rawQueryOf(const httplib::Request& req) {
  size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

app::HttpResponse plain(app::HttpResponse res, int status, std::string_view text) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text) + "\n";
  return res;
}

std::string bootstrapScript(const BootRecord& record) {
  return kBootstrapPrefix + json::dumpEscaped(json::toValue(record)) + ";";
}

using Clock = std::chrono::steady_clock;
// An answer must be taken by the client within this, however slowly it reads.
constexpr auto kWriteTime = std::chrono::seconds(30);

// httplib parses requests and writes answers; the connections are serve mode's own
// (ConnectionLoop), so it processes one request at a time over a stream we give it.
class HttplibServer : public httplib::Server {
 public:
  bool processOne(httplib::Stream& stream, bool& closed) {
    return process_request(stream, false, closed, nullptr);
  }
};

bool waitFor(int fd, short events, Clock::time_point until) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (n > 0) return true;
    if (n == 0 && left <= 60000) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

void addressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
}

// A connection whose request the loop has read whole: reads come from its buffer,
// then (should httplib want more) from the socket until the request's deadline;
// writes wait for a slow reader until the answer's own deadline.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(Connection& conn) : conn_(conn) {}

  bool is_readable() const override {
    return at_ < conn_.buffer.size() || waitFor(conn_.fd, POLLIN, Clock::now());
  }
  bool is_writable() const override { return waitFor(conn_.fd, POLLOUT, Clock::now()); }

  ssize_t read(char* ptr, size_t size) override {
    if (at_ < conn_.buffer.size()) {
      size_t n = std::min(size, conn_.buffer.size() - at_);
      std::memcpy(ptr, conn_.buffer.data() + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      ssize_t n = ::recv(conn_.fd, ptr, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitFor(conn_.fd, POLLIN, conn_.deadline)) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!write_deadline_) write_deadline_ = Clock::now() + kWriteTime;
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(conn_.fd, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          waitFor(conn_.fd, POLLOUT, *write_deadline_)) {
        continue;
      }
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(conn_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      addressOf(addr, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(conn_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      addressOf(addr, ip, port);
    }
  }
  socket_t socket() const override { return conn_.fd; }

  // The bytes read past this request: the start of the next one.
  std::string rest() const { return conn_.buffer.substr(std::min(at_, conn_.buffer.size())); }

 private:
  Connection& conn_;
  size_t at_ = 0;
  std::optional<Clock::time_point> write_deadline_;
};

// A listening socket on 127.0.0.1:port (0: any free port), or the errno.
int listenOn(int port, int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // No SO_REUSEPORT: a second Velloran must not share a port that is taken.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int code = errno;
    ::close(fd);
    fd = -1;
    return code;
  }
  return 0;
}

class HttpServer final : public Server {
 public:
  HttpServer(std::shared_ptr<const app::Handler> handler, std::string launchToken)
      : handler_(std::move(handler)), launch_token_(std::move(launchToken)) {}

  ~HttpServer() override { Stop(); }

  // Reads the bridge's bootstrap record once: the secret it holds is handed out only
  // through POST /launch.
  Error learnBootstrap() {
    app::HttpRequest req;
    req.method = "GET";
    req.path = kBootstrapPath;
    req.headers.add("Host", "127.0.0.1");
    app::HttpResponse res = handler_->serve(req);
    std::string_view body = res.body;
    if (res.status != 200 || !body.starts_with(kBootstrapPrefix) || !body.ends_with(";")) {
      return err("the page's bootstrap record cannot be read");
    }
    body.remove_prefix(sizeof kBootstrapPrefix - 1);
    body.remove_suffix(1);
    if (Error e = json::decodeText(body, boot_); e || boot_.session.empty()) {
      return err("the page's bootstrap record cannot be read");
    }
    return {};
  }

  Error listen(Options options) {
    auto plainHandler = [this](const httplib::Request& req, httplib::Response& res) {
      app::HttpRequest request = translate(req);
      request.body = req.body.substr(0, app::kMaxBody + 1);
      request.body_cut = req.body.size() > app::kMaxBody + 1;
      writeUncompressed(req, answer(request), res);
    };
    auto bodyHandler = [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
      app::HttpRequest request = translate(req);
      // Stop reading once the body is known to be too large: the bridge refuses it
      // whatever follows.
      bool complete = reader([&](const char* data, size_t len) {
        size_t room = app::kMaxBody + 1 - request.body.size();
        request.body.append(data, std::min(room, len));
        if (len > room) request.body_cut = true;
        return !request.body_cut;
      });
      if (!complete) res.set_header("Connection", "close");
      writeUncompressed(req, answer(request), res);
    };
    server_.Get(".*", plainHandler);
    server_.Options(".*", plainHandler);
    server_.Post(".*", bodyHandler);
    server_.Put(".*", bodyHandler);
    server_.Patch(".*", bodyHandler);
    server_.Delete(".*", bodyHandler);

    int port = options.port > 0 ? options.port : kDefaultPort;
    int fd = -1;
    int code = listenOn(port, fd);
    if (code != 0 && !options.port_given) code = listenOn(0, fd);
    if (code != 0) return core::sysError("listen", format("127.0.0.1:%d", port), code);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);

    LoopLimits limits;
    limits.request_time = options.request_time;
    limits.per_client = options.per_client;
    limits.max_body = app::kMaxBody + 1;
    workers_ = std::make_unique<httplib::ThreadPool>(kWorkers);
    loop_ = std::make_unique<ConnectionLoop>(fd, limits, [this](std::unique_ptr<Connection> c) {
      Connection* conn = c.release();
      workers_->enqueue([this, conn] { serveOne(std::unique_ptr<Connection>(conn)); });
    });
    return loop_->Start();
  }

  // One request on a worker; the connection goes back to the loop for the next.
  void serveOne(std::unique_ptr<Connection> conn) {
    ConnectionStream stream(*conn);
    bool closed = false;
    bool answered = server_.processOne(stream, closed);
    conn->buffer = stream.rest();
    loop_->Done(std::move(conn), answered && !closed);
  }

  int port() const override { return port_; }

  std::string launchURL() const override {
    return format("http://127.0.0.1:%d/#launch=%s", port_, launch_token_);
  }

  // The loop stops first (no new requests; waiting connections closed), then the
  // workers finish the requests in flight.
  void Stop() override {
    std::call_once(stopped_, [this] {
      if (loop_) loop_->Stop();
      if (workers_) workers_->shutdown();
    });
  }

 private:
  static app::HttpRequest translate(const httplib::Request& req) {
    app::HttpRequest out;
    out.method = req.method;
    out.path = req.path;
    out.raw_query = rawQueryOf(req);
    for (const auto& [name, value] : req.headers) {
      // httplib adds the peer's addresses as pseudo headers; they are not the client's.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      out.headers.add(name, value);
    }
    return out;
  }

  app::HttpResponse answer(const app::HttpRequest& request) {
    if (auto refused = refusal(request, port_)) return std::move(*refused);
    if (request.path == kLaunchPath) return launch(request);
    app::HttpResponse res = handler_->serve(request);
    // The page's script carries no secret here: the page trades its launch token for
    // it. Nothing else the bridge answers holds it; should anything, it is refused.
    if (res.body.find(boot_.session) != std::string::npos) {
      if (request.path != kBootstrapPath || res.status != 200) {
        return plain(std::move(res), 403, app::msg::kForbidden);
      }
      res.body = bootstrapScript(BootRecord{boot_.fixture, ""});
    }
    return res;
  }

  // POST /launch {"launch": TOKEN}: the one fresh launch token, once, for the page's
  // bootstrap record. The bridge's admission checks run first, as for /bootstrap.js.
  app::HttpResponse launch(const app::HttpRequest& request) {
    app::HttpRequest probe;
    probe.method = "GET";
    probe.path = kBootstrapPath;
    probe.headers = request.headers;
    app::HttpResponse res = handler_->serve(probe);
    if (res.status != 200) return res;
    res.body.clear();
    if (request.method != "POST") return plain(std::move(res), 405, app::msg::kMethodNotAllowed);
    LaunchRequest body;
    if (request.body_cut || json::decodeText(request.body, body, json::Unknown::refuse)) {
      return plain(std::move(res), 400, app::msg::kBadBody);
    }
    bool fresh = !launch_used_.load() && core::constantTimeEqual(body.launch, launch_token_) &&
                 !launch_used_.exchange(true);
    if (!fresh) return plain(std::move(res), 403, app::msg::kForbidden);
    res.headers.set("Content-Type", "application/json; charset=utf-8");
    res.body = json::encode(boot_);
    return res;
  }

  // Answers go out uncompressed: on loopback compressing costs far more time than the
  // bytes save (brotli took hundreds of milliseconds for one catalogue file). httplib
  // compresses whenever the request accepts an encoding, so the header is dropped from
  // its request object (httplib's own, mutable one, handed to handlers as const)
  // before it writes the answer.
  static void writeUncompressed(const httplib::Request& req, const app::HttpResponse& from,
                                httplib::Response& to) {
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    write(from, to);
  }

  static void write(const app::HttpResponse& from, httplib::Response& to) {
    to.status = from.status;
    for (const auto& [name, value] : from.headers.all()) to.set_header(name, value);
    to.body = from.body;
  }

  std::shared_ptr<const app::Handler> handler_;
  const std::string launch_token_;
  BootRecord boot_;  // set before the server listens, read-only after
  std::atomic<bool> launch_used_{false};
  HttplibServer server_;
  int port_ = 0;
  std::unique_ptr<httplib::ThreadPool> workers_;
  std::unique_ptr<ConnectionLoop> loop_;
  std::once_flag stopped_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(std::shared_ptr<const app::Handler> handler,
                                              Options options) {
  auto token = TRY(core::randomHex(32));
  auto server = std::make_unique<HttpServer>(std::move(handler), std::move(token));
  TRY(server->learnBootstrap());
  TRY(server->listen(options));
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace vel::serve
