#include "serve/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/text.h"
#include "core/url.h"

namespace vel::serve {
namespace {

const char kCookieName[] = "vellor_launch";
const char kLaunchParam[] = "launch";
constexpr int kWorkers = 16;  // long operations (up to 300 s) must not starve page polling

std::string rawQueryOf(const httplib::Request& req) {
  size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

bool hasCookie(const app::Headers& headers, const std::string& value) {
  for (const auto& [name, line] : headers.all()) {
    if (core::toLower(name) != "cookie") continue;
    for (const auto& part : core::split(line, ';')) {
      std::string item = core::trim(part);
      std::string prefix = std::string(kCookieName) + "=";
      if (item.starts_with(prefix) && core::constantTimeEqual(item.substr(prefix.size()), value)) {
        return true;
      }
    }
  }
  return false;
}

// httplib listens with a backlog of 5: a page opening several connections at once
// would see some of them wait for a SYN retransmit. Its socket is protected; reach it.
class HttplibServer : public httplib::Server {
 public:
  void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

class HttpServer final : public Server {
 public:
  HttpServer(std::shared_ptr<const app::Handler> handler, std::string launchToken,
             std::string cookie)
      : handler_(std::move(handler)),
        launch_token_(std::move(launchToken)),
        cookie_(std::move(cookie)) {}

  ~HttpServer() override { Stop(); }

  Error listen(Options options) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server_.set_keep_alive_max_count(10000);
    server_.set_keep_alive_timeout(5);
    server_.set_read_timeout(30);
    // httplib writes an answer's headers and body separately; without TCP_NODELAY the
    // body waits for the browser's delayed acknowledgement (about 40 ms an answer).
    server_.set_tcp_nodelay(true);
    // httplib's default options include SO_REUSEPORT, which would let a second
    // Velloran share a port that is taken instead of falling back to a free one.
    server_.set_socket_options([](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.set_write_timeout(30);

    auto plainHandler = [this](const httplib::Request& req, httplib::Response& res) {
      app::HttpRequest request = translate(req);
      request.body = req.body.substr(0, app::kMaxBody + 1);
      request.body_cut = req.body.size() > app::kMaxBody + 1;
      write(answer(request), res);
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
      write(answer(request), res);
    };
    server_.Get(".*", plainHandler);
    server_.Options(".*", plainHandler);
    server_.Post(".*", bodyHandler);
    server_.Put(".*", bodyHandler);
    server_.Patch(".*", bodyHandler);
    server_.Delete(".*", bodyHandler);

    int port = options.port > 0 ? options.port : kDefaultPort;
    bool bound = server_.bind_to_port("127.0.0.1", port);
    if (!bound && !options.port_given) {
      port = server_.bind_to_any_port("127.0.0.1");
      bound = port > 0;
    }
    if (!bound) return errorf("cannot listen on 127.0.0.1:%d", port);
    server_.widenBacklog();
    port_ = port;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // httplib's stop() does nothing until the loop runs, so a Stop() arriving before
    // that would leave the thread serving forever; wait for the loop to start.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  }

  int port() const override { return port_; }

  std::string launchURL() const override {
    return format("http://127.0.0.1:%d/?%s=%s", port_, kLaunchParam, launch_token_);
  }

  void Stop() override {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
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
    bool isPage = request.method == "GET" || request.method == "HEAD";
    auto query = core::parseQuery(request.raw_query);
    // The launch path answers the page too when its token is not the fresh one, so the
    // cookie check below covers both ways in.
    app::HttpResponse res = isPage && query.count(kLaunchParam) ? launch(request, std::move(query))
                                                                : handler_->serve(request);
    if (request.path == "/bootstrap.js" && res.status == 200 &&
        !hasCookie(request.headers, cookie_)) {
      res.status = 403;
      res.headers.set("Content-Type", "text/plain; charset=utf-8");
      res.body = "forbidden\n";
    }
    return res;
  }

  // Trades the one-time launch token for the cookie, then sends the browser to the
  // same address without the token (other parameters such as lang stay).
  app::HttpResponse launch(const app::HttpRequest& request, core::QueryValues query) {
    app::HttpResponse res = handler_->serve(request);  // admission checks first
    if (res.status != 200) return res;
    std::string token = core::firstValue(query, kLaunchParam);
    bool fresh = !launch_used_.load() && core::constantTimeEqual(token, launch_token_) &&
                 !launch_used_.exchange(true);
    query.erase(kLaunchParam);
    std::string location = request.path;
    if (std::string rest = core::encodeQuery(query); !rest.empty()) location += "?" + rest;
    if (!fresh) return res;
    res.status = 303;
    res.body.clear();
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.headers.set("Location", location);
    res.headers.set("Set-Cookie", std::string(kCookieName) + "=" + cookie_ +
                                      "; Path=/; HttpOnly; SameSite=Strict");
    return res;
  }

  static void write(const app::HttpResponse& from, httplib::Response& to) {
    to.status = from.status;
    for (const auto& [name, value] : from.headers.all()) to.set_header(name, value);
    to.body = from.body;
  }

  std::shared_ptr<const app::Handler> handler_;
  const std::string launch_token_;
  const std::string cookie_;
  std::atomic<bool> launch_used_{false};
  HttplibServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(std::shared_ptr<const app::Handler> handler,
                                              Options options) {
  auto token = TRY(core::randomHex(32));
  auto cookie = TRY(core::randomHex(32));
  auto server =
      std::make_unique<HttpServer>(std::move(handler), std::move(token), std::move(cookie));
  TRY(server->listen(options));
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace vel::serve
