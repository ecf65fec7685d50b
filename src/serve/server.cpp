#include "serve/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/messages.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "serve/admission.h"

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

// httplib listens with a backlog of 5: a page opening several connections at once
// would see some of them wait for a SYN retransmit. Its socket is protected; reach it.
class HttplibServer : public httplib::Server {
 public:
  void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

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
    if (Error e = json::decodeText(body, boot_) ; e || boot_.session.empty()) {
      return err("the page's bootstrap record cannot be read");
    }
    return {};
  }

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
    return format("http://127.0.0.1:%d/#launch=%s", port_, launch_token_);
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
  std::thread thread_;
  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_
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
