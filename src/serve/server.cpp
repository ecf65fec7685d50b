#include "serve/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/messages.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "serve/admission.h"
#include "serve/http1.h"
#include "serve/loop.h"
#include "serve/workers.h"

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

// Sends all of `bytes`, waiting for a slow reader until `until`.
bool sendAll(int fd, std::string_view bytes, Clock::time_point until) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, until)) {
      continue;
    }
    return false;
  }
  return true;
}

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
    workers_ = std::make_unique<Workers>(kWorkers);
    loop_ = std::make_unique<ConnectionLoop>(fd, limits, [this](std::unique_ptr<Connection> c) {
      Connection* conn = c.release();
      workers_->enqueue([this, conn] { serveOne(std::unique_ptr<Connection>(conn)); });
    });
    return loop_->Start();
  }

  // One request on a worker; the connection goes back to the loop for the next.
  void serveOne(std::unique_ptr<Connection> conn) {
    // The loop checked the head before handing the request on.
    auto head = parseHead(conn->buffer);
    if (!head) {
      loop_->Done(std::move(conn), false);
      return;
    }
    app::HttpRequest request;
    request.method = std::move(head->method);
    request.path = std::move(head->path);
    request.raw_query = std::move(head->raw_query);
    request.headers = std::move(head->headers);
    // The loop waited for the body up to the bridge's limit; a larger one is cut, and
    // its unread rest ends the connection.
    size_t arrived = conn->buffer.size() - head->head_size;
    size_t take = std::min({head->content_length, arrived, app::kMaxBody + 1});
    request.body = conn->buffer.substr(head->head_size, take);
    request.body_cut = head->content_length > app::kMaxBody + 1;
    bool whole = head->content_length <= arrived;
    bool close = head->close || !whole;

    std::string bytes = writeResponse(answer(request), request.method == "HEAD", close);
    bool sent = sendAll(conn->fd, bytes, Clock::now() + kWriteTime);
    conn->buffer = whole ? conn->buffer.substr(head->head_size + head->content_length) : "";
    loop_->Done(std::move(conn), sent && !close);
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

  std::shared_ptr<const app::Handler> handler_;
  const std::string launch_token_;
  BootRecord boot_;  // set before the server listens, read-only after
  std::atomic<bool> launch_used_{false};
  int port_ = 0;
  std::unique_ptr<Workers> workers_;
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
