// The HTTP side of the stand-in: cpp-httplib on 127.0.0.1, one catch-all handler that
// hands every request to the Site.

#include "standins/site/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <httplib.h>

#include "core/text.h"
#include "standins/site/site.h"
#include "standins/site/wire.h"

namespace vel::standins::site {

namespace {

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// httplib keeps the connection's socket to itself; find it by its two ports and shut it
// down, so the client sees the connection end after its request without any answer.
void dropConnection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (portOf(local) == req.local_port && portOf(peer) == req.remote_port) {
      shutdown(int(fd), SHUT_RDWR);
      break;
    }
  }
  closedir(dir);
}

Request toRequest(const httplib::Request& h) {
  Request r;
  r.method = h.method == "HEAD" ? "GET" : h.method;
  r.path = h.path;
  if (auto q = h.target.find('?'); q != std::string::npos) r.raw_query = h.target.substr(q + 1);
  r.query = core::parseQuery(r.raw_query);
  for (const auto& [name, value] : h.headers) r.headers.emplace(core::toLower(name), value);
  r.body = h.body;
  return r;
}

// httplib listens with a backlog of 5, so a burst of parallel connects (the desktop
// reads groups, keys and prices side by side) loses SYNs and stalls a second on the
// retransmit. Its listening socket is protected; reach it to widen the backlog.
class HttpServer : public httplib::Server {
 public:
  void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

}  // namespace

struct Server::Impl {
  std::unique_ptr<Site> site;
  HttpServer http;
  std::thread thread;
  int port = 0;
  bool stopped = false;
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  Stop();
}

Result<int> Server::Start(const Options& options) {
  if (impl_->site) return fail(err("the stand-in site is already started"));
  auto site = std::make_unique<Site>(options);
  TRY(site->load());

  // Closing a connection under a pending answer must not end the process.
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    std::signal(SIGPIPE, SIG_IGN);
  }

  HttpServer& http = impl_->http;
  // Delayed answers hold a worker each; keep-alive connections are let go quickly so
  // Stop does not wait for idle clients.
  http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  http.set_keep_alive_timeout(1);
  http.set_payload_max_length(4 << 20);
  // httplib's default sets SO_REUSEPORT, which lets a second server share a busy port
  // silently; a stand-in must own its port or fail.
  http.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  Site* s = site.get();
  auto handle = [s](const httplib::Request& hreq, httplib::Response& hres) {
    Request req = toRequest(hreq);
    Reply reply = s->dispatch(req);
    if (reply.close) {
      dropConnection(hreq);
      hres.status = 500;
      return;
    }
    hres.status = reply.status;
    for (const auto& [k, v] : reply.headers) hres.set_header(k.c_str(), v);
    if (reply.stream) {
      BodyStream stream = std::move(reply.stream);
      hres.set_content_provider(size_t(reply.stream_length), reply.content_type,
                                [stream](size_t offset, size_t, httplib::DataSink& sink) {
                                  // The whole body goes in the first call; a later call means the
                                  // stream sent less than it announced, which ends the connection.
                                  if (offset != 0) return false;
                                  return stream([&sink](std::string_view piece) {
                                    return sink.is_writable() &&
                                           sink.write(piece.data(), piece.size());
                                  });
                                });
      return;
    }
    hres.set_content(reply.body, reply.content_type.c_str());
  };
  const std::string any = ".*";
  http.Get(any, handle);
  http.Post(any, handle);
  http.Put(any, handle);
  http.Patch(any, handle);
  http.Delete(any, handle);
  http.Options(any, handle);

  int port = options.port;
  if (port == 0) {
    port = http.bind_to_any_port("127.0.0.1");
  } else if (!http.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) return fail(errorf("cannot listen on 127.0.0.1:%d", options.port));
  http.widenBacklog();
  impl_->port = port;
  site->setBaseUrl(format("http://127.0.0.1:%d", port));
  impl_->site = std::move(site);
  impl_->thread = std::thread([&http] { http.listen_after_bind(); });
  // httplib ignores stop() until its loop runs; wait for it so Stop never hangs.
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

void Server::Stop() {
  if (!impl_->site || impl_->stopped) return;
  impl_->stopped = true;
  impl_->site->stopping();
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int Server::port() const {
  return impl_->port;
}

std::string Server::baseUrl() const {
  return impl_->site ? impl_->site->baseUrl() : std::string();
}

std::string Server::CherryFeed() const {
  return baseUrl() + "/cherry";
}

int64_t Server::AddReleaseFault(const ReleaseFault& fault) {
  return impl_->site ? impl_->site->releases.addFault(fault) : 0;
}

bool Server::RemoveReleaseFault(int64_t id) {
  return impl_->site && impl_->site->releases.removeFault(id);
}

void Server::ClearReleaseFaults() {
  if (impl_->site) impl_->site->releases.clearFaults();
}

std::string Server::UpdateFeed() const {
  return baseUrl() + "/updates";
}

void Server::SetUpdates(const UpdateSettings& settings) {
  if (impl_->site) impl_->site->updates.set(settings);
}

int64_t Server::AddFault(const Fault& fault) {
  return impl_->site ? impl_->site->addFault(fault) : 0;
}

bool Server::RemoveFault(int64_t id) {
  return impl_->site && impl_->site->removeFault(id);
}

bool Server::AwaitCount(std::string_view name, int64_t n, std::chrono::milliseconds limit) {
  return impl_->site && impl_->site->awaitCount(name, n, limit);
}

void Server::ClearFaults() {
  if (impl_->site) impl_->site->clearFaults();
}

int64_t Server::Count(std::string_view name) const {
  return impl_->site ? impl_->site->counted(name) : 0;
}

void Server::ResetCounters() {
  if (impl_->site) impl_->site->resetCounters();
}

std::optional<std::string> Server::VerifyCode(std::string_view email) const {
  if (!impl_->site) return std::nullopt;
  std::lock_guard lock(impl_->site->mu);
  const auto& codes = impl_->site->st.verify_codes;
  auto it = codes.find(emailKey(email));
  if (it == codes.end()) return std::nullopt;
  return it->second.code;
}

std::optional<std::string> Server::ResetLink(std::string_view email) const {
  if (!impl_->site) return std::nullopt;
  std::lock_guard lock(impl_->site->mu);
  const auto& resets = impl_->site->st.resets;
  auto it = resets.find(emailKey(email));
  if (it == resets.end()) return std::nullopt;
  return it->second.link;
}

ControlAnswer Server::Control(std::string_view method, std::string_view path_and_query,
                              std::string_view body) {
  if (!impl_->site) return {503, R"({"error":"not started"})"};
  Request req;
  req.method = core::toUpper(method);
  std::string target(path_and_query);
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  req.query = core::parseQuery(req.raw_query);
  req.body = std::string(body);
  Reply r = impl_->site->control(req);
  return {r.status, r.body};
}

Error Server::AdvanceOrder(int64_t order_id, std::string_view status) {
  json::Value body = json::Value::object();
  if (!status.empty()) body["status"] = std::string(status);
  auto a = Control("POST", format("/__control/orders/%d/advance", order_id), json::dump(body));
  if (a.status != 200) return errorf("advancing order %d failed: %s", order_id, a.body);
  return {};
}

Result<int> Server::ExpireAccess(std::string_view email, bool refresh_too) {
  json::Value body = json::Value::object();
  body["email"] = std::string(email);
  body["refresh"] = refresh_too;
  auto a = Control("POST", "/__control/sessions/expire", json::dump(body));
  if (a.status != 200) return fail(errorf("expiring sessions failed: %s", a.body));
  auto v = json::parse(a.body);
  return v ? v->value("tokens", 0) : 0;
}

}  // namespace vel::standins::site
