#include "serve/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "app/service.h"
#include "platform/client.h"
#include "testsupport/fake_engine.h"
#include "testsupport/temp_dir.h"

namespace vel::serve {
namespace {

using namespace std::chrono_literals;

// A service whose site and engine are never reached by these tests.
app::Options offline(const std::string& dir) {
  app::Options o;
  o.platform = platform::Client::New("http://127.0.0.1:9");
  o.engine = std::make_shared<testing::AbsentEngine>();
  o.data_dir = dir;
  return o;
}

// A running service and serve-mode server over a tiny page tree.
struct Running {
  explicit Running(bool fixture = true, Options options = {}) {
    app::Options o = offline(tmp.path());
    o.fixture = fixture;
    service = app::Service::New(std::move(o)).value();
    auto handler = service
                       ->MakeHandler(core::FileTree::fromMap(
                           {{"index.html", "<p>hi</p>"}, {"big.js", std::string(8192, 'a')}}))
                       .value();
    server = Server::Start(handler, options).value();
    std::string url = server->launchURL();
    token = url.substr(url.find("#launch=") + 8);
  }
  ~Running() {
    server->Stop();
    EXPECT_FALSE(service->Close());
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", server->port()); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  testing::TempDir tmp;
  std::unique_ptr<app::Service> service;
  std::unique_ptr<Server> server;
  std::string token;
};

std::string launchBody(const std::string& token) {
  return "{\"launch\":\"" + token + "\"}";
}

// The value of "session":"..." in an answer, or empty.
std::string sessionIn(const std::string& body) {
  const std::string key = "\"session\":\"";
  size_t from = body.find(key);
  if (from == std::string::npos) return "";
  from += key.size();
  return body.substr(from, body.find('"', from) - from);
}

// The launch address keeps the token in its fragment; the page's script carries no
// secret; the token is traded once, with POST /launch, for the secret; nothing sets
// a cookie.
TEST(Serve, LaunchTokenTradedOnceForTheSecret) {
  Running r;
  std::string launch = r.server->launchURL();
  ASSERT_TRUE(
      launch.starts_with("http://127.0.0.1:" + std::to_string(r.server->port()) + "/#launch="))
      << launch;
  ASSERT_EQ(r.token.size(), 64u);
  auto client = r.client();

  auto boot = client.Get("/bootstrap.js");
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->status, 200);
  EXPECT_EQ(boot->body, "window.VELLOR={\"fixture\":true,\"session\":\"\"};");

  auto wrong = client.Post("/launch", launchBody(std::string(64, '0')), "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);

  // Refused before the token is looked at: it stays fresh.
  httplib::Headers otherPort{{"Origin", "http://127.0.0.1:1"}};
  auto foreign = client.Post("/launch", otherPort, launchBody(r.token), "application/json");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  httplib::Headers sameSite{{"Sec-Fetch-Site", "same-site"}};
  auto sibling = client.Post("/launch", sameSite, launchBody(r.token), "application/json");
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->status, 403);
  EXPECT_EQ(sibling->body, "cross-site refused\n");

  httplib::Headers page{{"Origin", r.origin()}, {"Sec-Fetch-Site", "same-origin"}};
  auto traded = client.Post("/launch", page, launchBody(r.token), "application/json");
  ASSERT_TRUE(traded);
  ASSERT_EQ(traded->status, 200) << traded->body;
  EXPECT_EQ(traded->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(traded->get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(traded->has_header("Set-Cookie"));
  std::string secret = sessionIn(traded->body);
  ASSERT_EQ(secret.size(), 64u) << traded->body;
  EXPECT_NE(traded->body.find("\"fixture\":true"), std::string::npos);

  auto again = client.Post("/launch", page, launchBody(r.token), "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403) << "the launch token works only once";
  EXPECT_EQ(again->body.find(secret), std::string::npos);

  auto call = client.Get("/local/update", {{"X-Vellor-Session", secret}});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200) << call->body;
}

// Every way into the per-run secret passes the same check: whatever the path and
// method, with or without a launch parameter or an old-style cookie, nothing hands
// out the secret but the one trade of the fresh token.
TEST(Serve, SecretOnlyThroughTheTrade) {
  Running r;
  auto client = r.client();
  struct Seen {
    std::string what;
    int status;
    std::string text;  // body and header values
  };
  std::vector<Seen> seen;
  const char* paths[] = {"/",       "/bootstrap.js", "/index.html", "/local/state",
                         "/launch", "/nothing"};
  const std::string queries[] = {"", "launch=anything", "launch=" + r.token,
                                 "launch=", "lang=en&launch=x"};
  const std::string cookies[] = {"", "vellor_launch=" + r.token, "vellor_launch=anything"};
  for (const char* path : paths) {
    for (const auto& query : queries) {
      for (const auto& cookie : cookies) {
        for (const char* method : {"GET", "HEAD", "POST"}) {
          std::string target = std::string(path) + (query.empty() ? "" : "?" + query);
          httplib::Headers headers;
          if (!cookie.empty()) headers.emplace("Cookie", cookie);
          std::string m = method;
          // A POST body that is not a launch request: the token travels elsewhere.
          auto res = m == "GET"    ? client.Get(target, headers)
                     : m == "HEAD" ? client.Head(target, headers)
                                   : client.Post(target, headers, "{}", "application/json");
          std::string what = std::string(method) + " " + target + " cookie=" + cookie;
          ASSERT_TRUE(res) << what;
          Seen s{what, res->status, res->body};
          for (const auto& [name, value] : res->headers) s.text += "\n" + name + ": " + value;
          seen.push_back(std::move(s));
        }
      }
    }
  }
  // The token is still fresh: none of the above spent it.
  auto traded = client.Post("/launch", launchBody(r.token), "application/json");
  ASSERT_TRUE(traded);
  ASSERT_EQ(traded->status, 200);
  std::string secret = sessionIn(traded->body);
  ASSERT_EQ(secret.size(), 64u);
  for (const auto& s : seen) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.text.find(secret), std::string::npos) << "status " << s.status;
    EXPECT_EQ(s.text.find("Set-Cookie"), std::string::npos);
  }
}

// A body over the cap is refused as invalid_request without reading all of it.
TEST(Serve, OversizeBodyRefused) {
  Running r(false);
  auto client = r.client();
  std::string big(1 << 20, ' ');
  auto res = client.Post("/local/update", big, "application/json");
  ASSERT_TRUE(res);
  // No secret: refused before the body matters; with a wrong secret still 403.
  EXPECT_EQ(res->status, 403);
  auto launch = client.Post("/launch", big, "application/json");
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->status, 400);
}

// Answers go out uncompressed whatever the browser accepts: on loopback compressing
// costs far more time than it saves.
TEST(Serve, AnswersAreNotCompressed) {
  Running r;
  auto client = r.client();
  client.set_decompress(false);
  for (const char* encodings : {"br", "gzip", "br, gzip, deflate"}) {
    SCOPED_TRACE(encodings);
    auto res = client.Get("/big.js", {{"Accept-Encoding", encodings}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(res->body, std::string(8192, 'a'));
  }
}

// Everything one connection sends until the server closes it (at most ten seconds).
std::string exchangeRaw(int port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// Requests sent back to back on one connection are answered in order, each framed
// by its length; the connection ends where the client asks, and a HEAD answer
// carries no body.
TEST(Serve, KeepsConnectionsAndAnswersInOrder) {
  Running r;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(r.server->port()) + "\r\n";
  std::string got = exchangeRaw(r.server->port(), "GET /index.html HTTP/1.1\r\n" + host +
                                                      "\r\nHEAD /index.html HTTP/1.1\r\n" + host +
                                                      "Connection: close\r\n\r\n");
  size_t second = got.find("HTTP/1.1", 1);
  ASSERT_NE(second, std::string::npos) << got;
  std::string first = got.substr(0, second);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Content-Length: 9\r\n"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\n<p>hi</p>")) << first;
  std::string head = got.substr(second);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "a HEAD answer has no body: " << head;

  // HTTP/1.0 ends after one answer unless it asks to keep the connection.
  std::string once =
      exchangeRaw(r.server->port(), "GET /index.html HTTP/1.0\r\n" + host +
                                        "\r\nGET /index.html HTTP/1.0\r\n" + host + "\r\n");
  EXPECT_EQ(once.find("HTTP/1.1", 1), std::string::npos) << once;
  EXPECT_NE(once.find("Connection: close"), std::string::npos) << once;

  // A head the server cannot read is refused before anything runs, and ends it.
  std::string bad = exchangeRaw(r.server->port(), "GET /a%zz HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 ")) << bad;
}

// Slow clients: each connects and starts a request, then sends one more byte every
// so often and never finishes it.
class Tricklers {
 public:
  Tricklers(int port, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "trickler " << i << " cannot connect";
        if (fd >= 0) ::close(fd);
        continue;
      }
      const char start[] = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      ::send(fd, start, sizeof start - 1, MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        for (int fd : fds_) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 10 && !stop_.load(); ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  size_t size() const { return fds_.size(); }
  // Whether the server has closed the i-th connection, waiting up to `limit` for it.
  // (What the server says before closing, such as a 408, is read and passed over.)
  bool closedByServer(size_t i, std::chrono::seconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[512];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fds_[i], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

httplib::Client patientClient(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(30);
  c.set_read_timeout(60);
  return c;
}

// A hundred slow clients hold no worker: a page's request is answered while they
// are connected and still sending.
TEST(ServeConcurrency, SlowClientsDoNotStarveThePage) {
  Running r;
  Tricklers slow(r.server->port(), 100);
  ASSERT_EQ(slow.size(), 100u);
  std::this_thread::sleep_for(300ms);  // let the server take them all in
  auto client = patientClient(r.server->port());
  auto page = client.Get("/index.html");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  auto traded = client.Post("/launch", launchBody(r.token), "application/json");
  ASSERT_TRUE(traded);
  EXPECT_EQ(traded->status, 200);
}

// The whole request must arrive within the limit, however steadily its bytes come.
TEST(Serve, RequestTimeIsBounded) {
  Options o;
  o.request_time = 1s;
  Running r(true, o);
  Tricklers slow(r.server->port(), 3);
  ASSERT_EQ(slow.size(), 3u);
  for (size_t i = 0; i < slow.size(); ++i) {
    EXPECT_TRUE(slow.closedByServer(i, 60s)) << "trickler " << i << " still connected";
  }
}

// A client address at its limit of connections: a new connection closes its oldest
// unfinished one, so a page still gets in.
TEST(ServeConcurrency, ConnectionsPerClientAreCapped) {
  Options o;
  o.per_client = 8;
  Running r(true, o);
  Tricklers slow(r.server->port(), 8);
  ASSERT_EQ(slow.size(), 8u);
  std::this_thread::sleep_for(300ms);
  auto client = patientClient(r.server->port());
  auto page = client.Get("/index.html");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(slow.closedByServer(0, 60s)) << "the oldest slow connection stays";
}

}  // namespace
}  // namespace vel::serve
