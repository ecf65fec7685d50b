/*
 * Drives the shared HTTP client against small loopback servers and checks what came back, which
 * failure was reported and whether the request had left. RawServer accepts on one thread and gives
 * each connection a thread of its own, where the handler answers, stalls or resets byte by byte.
 * Tests call exchange() and then read the outcome through failureOf() and deliveryOf(). Handlers
 * that record a request do so before they answer or close, so the record is there once the
 * exchange returns.
 */
#include "core/http.h"
#include "testsupport/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/text.h"
#include "testsupport/rendezvous.h"
#include "testsupport/temp_dir.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using core::Delivery;
using core::HttpError;
using core::HttpFailure;
using core::HttpHeaders;
using core::HttpOptions;
using core::HttpRequest;
using core::HttpResponse;

// A loopback TCP server that speaks whatever its handler writes: enough to
// reproduce every way a peer can fail that a real HTTP server would hide.
class RawServer {
 public:
  using Handler = std::function<void(int fd, RawServer& server)>;

  // Setup has a fixed order. The receive buffer is set on the listening socket because accepted
  // sockets inherit it, and the acceptor thread starts last, when the port and the stop pipe it
  // relies on exist.
  explicit RawServer(Handler handler, int receive_buffer = 0) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    // The port stays zero, so the kernel picks a free one; getsockname then fills it in.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }

  ~RawServer() {
    // Nobody reads this byte, so the pipe stays readable and wakes the acceptor and every handler
    // waiting in readable().
    [[maybe_unused]] ssize_t n = ::write(stop_[1], "x", 1);
    // With the acceptor gone, no further thread can be added to workers_.
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& t : workers_) t.join();
    }
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return core::format("http://127.0.0.1:%d%s", port_, path);
  }
  int connections() const { return connections_.load(); }

  void record(std::string request) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  // Returns a copy, so callers can index the list without holding the lock.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Waits for input on `fd`; false when the server is stopping or the peer is gone.
  bool readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // No time limit: the wait ends through the connection or the stop pipe. An interrupted poll is
    // simply repeated.
    while (::poll(fds, 2, -1) < 0) {
    }
    // Stopping wins even if input is waiting. A hang-up also sets revents, so the caller's next
    // read is what reports the end of the stream.
    return (fds[1].revents == 0) && (fds[0].revents != 0);
  }

  // Reads one request: the header block and a Content-Length body.
  std::string readRequest(int fd) const {
    std::string data;
    char buf[65536];
    // Holds npos until the blank line has been seen, so the size check below cannot end the loop
    // early. A 50-byte head with Content-Length 9 then gives 50 + 4 + 9 = 63 bytes.
    size_t need = std::string::npos;
    while (readable(fd)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (need == std::string::npos) {
        size_t end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        need = end + 4 + contentLength(data.substr(0, end));
      }
      if (data.size() >= need) break;
    }
    return data;
  }

  // Reads the header block only, leaving any body unread.
  std::string readHead(int fd) const {
    std::string data;
    char c;
    // Reading single bytes leaves whatever follows the blank line in the socket, which a larger
    // read would swallow. The text is checked before waiting; otherwise a complete head would
    // block for input that need not come.
    while (data.find("\r\n\r\n") == std::string::npos && readable(fd) && ::read(fd, &c, 1) == 1) {
      data += c;
    }
    return data;
  }

  // Keeps the connection until the client leaves or the server stops.
  void holdOpen(int fd) const {
    char buf[4096];
    while (readable(fd) && ::read(fd, buf, sizeof buf) > 0) {
    }
  }

  static void send(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a departed peer
      // into an error return; without it SIGPIPE could end the whole test program.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The connection will end with a reset instead of an orderly close.
  static void resetOnClose(int fd) {
    // Lingering with a time of zero makes close() drop the connection with a reset. The worker
    // closes the socket after the handler returns, so that is when the reset goes out.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  static std::string answer(int status, std::string_view body, std::string_view extra = "") {
    // `extra` must consist of whole header lines, each with its own line ending, because the next
    // thing written is the blank line.
    return core::format(
        "HTTP/1.1 %d Whatever\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n%s", status,
        body.size(), extra, body);
  }

 private:
  static size_t contentLength(const std::string& head) {
    std::string lower = core::toLower(head);
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // The search starts behind the line break that was matched. If this is the last header no
    // further break is found, and the oversized length makes substr run to the end of the head.
    size_t end = lower.find("\r\n", at + 2);
    // 17 is the length of the search text: two for the line break and 15 for "content-length:". A
    // value that does not parse counts as 0, like a missing header.
    auto n = core::parseInt64(core::trim(std::string_view(lower).substr(at + 17, end - at - 17)));
    return static_cast<size_t>(n.value_or(0));
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before accepting, so connections still in the queue are not served once the server
      // stops.
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before the handler runs, so even a connection that sends nothing shows up in
      // connections().
      ++connections_;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] {
        // The worker owns the socket and closes it afterwards; a handler must not close it, or the
        // number could be closed twice.
        handler_(fd, *this);
        ::close(fd);
      });
    }
  }

  // Shared by all workers and possibly called from several at once, so anything it captures has to
  // allow that.
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Read end first, write end second.
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::vector<std::jthread> workers_;  // guarded by mu_
  std::jthread acceptor_;
};

// The lambda copies its arguments, so the handler does not depend on the caller's strings.
RawServer::Handler answering(int status, std::string body, std::string extra = "") {
  return [=](int fd, RawServer& s) {
    s.record(s.readRequest(fd));
    RawServer::send(fd, RawServer::answer(status, body, extra));
  };
}

Result<HttpResponse> exchange(const HttpRequest& request, const HttpOptions& options = {},
                              const Context& ctx = Context::background()) {
  return core::defaultHttpClient()->exchange(ctx, request, options);
}

// Null for a success or for an error that holds no HttpError. The pointer leads into the result's
// error, so the result must stay alive while it is used.
const HttpError* failureOf(const Result<HttpResponse>& r) {
  return r ? nullptr : r.error().as<HttpError>();
}

TEST(Http, OutcomeTellsWhetherTheRequestLeft) {
  // These servers fail at successive stages: in the TLS handshake, after reading the request, and
  // in the middle of the answer.
  RawServer answers(answering(200, "hello"));
  RawServer reads_then_closes([](int fd, RawServer& s) { s.readRequest(fd); });
  RawServer cuts_the_answer([](int fd, RawServer& s) {
    s.readRequest(fd);
    RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
  });
  RawServer resets_after_reading([](int fd, RawServer& s) {
    s.readRequest(fd);
    RawServer::resetOnClose(fd);
  });
  RawServer drops_tls_hello([](int fd, RawServer& s) {
    // Take the client's TLS hello, then reset: the handshake fails mid-way.
    char hello[512];
    if (s.readable(fd) && ::read(fd, hello, sizeof hello) > 0) RawServer::resetOnClose(fd);
  });
  // Nothing listens on this port, so the connection is refused at once.
  const std::string refused = core::format("http://127.0.0.1:%d/", testing::unusedLoopbackPort());

  // not_sent means the failure came before the request was out; sent means it went out but no
  // complete answer returned. "answer cut" is therefore sent, although a status of 200 had already
  // arrived. The last row's failure value is not looked at.
  struct Case {
    const char* name;
    std::string url;
    std::string method;
    Delivery want;
    HttpFailure failure;
  } cases[] = {
      {"refused", refused, "POST", Delivery::not_sent, HttpFailure::connect},
      {"tls handshake cut", core::format("https://127.0.0.1:%d/", drops_tls_hello.port()), "POST",
       Delivery::not_sent, HttpFailure::tls},
      {"read then closed", reads_then_closes.url(), "POST", Delivery::sent,
       HttpFailure::connection},
      {"read then reset", resets_after_reading.url(), "GET", Delivery::sent,
       HttpFailure::connection},
      {"answer cut", cuts_the_answer.url(), "POST", Delivery::sent, HttpFailure::connection},
      {"answered", answers.url(), "POST", Delivery::answered, HttpFailure::connection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req{.method = c.method, .url = c.url};
    if (c.method == "POST") req.body = R"({"a":1})";
    auto r = exchange(req, {.timeout = 30s});
    EXPECT_EQ(core::deliveryOf(r), c.want);
    if (c.want == Delivery::answered) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "hello");
      continue;
    }
    const HttpError* f = failureOf(r);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->failure(), c.failure) << f->message();
    EXPECT_EQ(f->delivery(), c.want);
    // A broken connection must not look like the caller's own cancellation.
    EXPECT_FALSE(r.error().cancelled());
  }
}

TEST(Http, WrittenMeansTheWholeBody) {
  // A body far larger than what the socket buffers can hold, so that libcurl writes
  // it in many pieces and cannot have handed it all over before the server reads.
  const std::string body(12u << 20, 'b');
  RawServer reads_all_then_closes(
      [](int fd, RawServer& s) { s.record(std::to_string(s.readRequest(fd).size())); });
  // The 4096-byte receive buffer keeps the kernel from taking in much of the body while the
  // handler reads only the head.
  RawServer reads_head_then_resets(
      [](int fd, RawServer& s) {
        s.record(s.readHead(fd));
        RawServer::resetOnClose(fd);
      },
      4096);

  auto all = exchange({.method = "PUT", .url = reads_all_then_closes.url(), .body = body},
                      {.timeout = 60s});
  EXPECT_EQ(core::deliveryOf(all), Delivery::sent);
  ASSERT_EQ(reads_all_then_closes.requests().size(), 1u);
  // The recorded count includes the head, so it must be larger than the body alone.
  EXPECT_GT(std::stoull(reads_all_then_closes.requests()[0]), body.size());

  auto part = exchange({.method = "PUT", .url = reads_head_then_resets.url(), .body = body},
                       {.timeout = 60s});
  // The server saw the head, yet the body never went out whole, so the request counts as not sent.
  EXPECT_EQ(core::deliveryOf(part), Delivery::not_sent);
  ASSERT_NE(failureOf(part), nullptr);
  EXPECT_EQ(failureOf(part)->failure(), HttpFailure::connection);
}

TEST(Http, RequestCarriesExactlyWhatWasGiven) {
  // `present` lists text the request must contain and `absent` text it must not. The absent
  // entries are mostly headers libcurl adds by itself, such as Accept, Expect or a form content
  // type. A POST without a body still announces a length of 0, while GET and DELETE announce none,
  // and a header with an empty value is sent and not dropped.
  struct Case {
    const char* method;
    std::optional<std::string> body;
    HttpHeaders headers;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"GET",
       std::nullopt,
       {{"X-Trace", "1"}},
       {"GET /p HTTP/1.1\r\n", "X-Trace: 1\r\n"},
       {"Content-Length", "Accept:", "Content-Type", "Expect"}},
      {"POST",
       std::string(R"({"x":"y"})"),
       {{"Content-Type", "application/json"}},
       {"POST /p HTTP/1.1\r\n", "Content-Length: 9\r\n", "Content-Type: application/json\r\n",
        "\r\n\r\n{\"x\":\"y\"}"},
       {"Accept:", "Expect", "urlencoded"}},
      {"PUT",
       std::string(2u << 20, 'z'),
       {},
       {"PUT /p HTTP/1.1\r\n", "Content-Length: 2097152\r\n"},
       {"Expect", "Content-Type"}},
      {"POST", std::nullopt, {}, {"POST /p HTTP/1.1\r\n", "Content-Length: 0\r\n"}, {}},
      {"DELETE",
       std::nullopt,
       {{"Accept", "application/json"}, {"X-Empty", ""}},
       {"DELETE /p HTTP/1.1\r\n", "Accept: application/json\r\n", "X-Empty:"},
       {"Content-Length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A new server for each case, so its request is the first and only one recorded.
    RawServer server(answering(204, ""));
    auto r = exchange(
        {.method = c.method, .url = server.url("/p"), .headers = c.headers, .body = c.body});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 204);
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string seen = server.requests()[0];
    for (const auto& p : c.present) EXPECT_NE(seen.find(p), std::string::npos) << p;
    for (const auto& a : c.absent) EXPECT_EQ(seen.find(a), std::string::npos) << a;
    if (c.body) {
      EXPECT_EQ(seen.substr(seen.find("\r\n\r\n") + 4), *c.body);
    }
  }
}

TEST(Http, AnswerHeadersAndHeadRequests) {
  RawServer server([](int fd, RawServer& s) {
    s.readRequest(fd);
    // The interim 100 answer must be skipped: status and headers have to come from the 200 that
    // follows.
    RawServer::send(fd,
                    "HTTP/1.1 100 Continue\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-One: a\r\nx-two:  b c \r\n\r\nabc");
  });
  auto r = exchange({.url = server.url()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->content_length, 3);
  EXPECT_EQ(core::headerValue(r->headers, "x-one"), "a");
  // Names are matched without regard to case, and blanks around the value are trimmed while the
  // inner one stays.
  EXPECT_EQ(core::headerValue(r->headers, "X-Two"), "b c");
  EXPECT_FALSE(core::headerValue(r->headers, "X-Three"));

  // Announces 1000 bytes and then closes without sending them. A client that waited for a body
  // would report a cut answer here.
  RawServer head([](int fd, RawServer& s) {
    s.record(s.readRequest(fd));
    RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  });
  auto h = exchange({.method = "HEAD", .url = head.url()}, {.timeout = 30s});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->content_length, 1000);
  EXPECT_TRUE(h->body.empty());
}

TEST(Http, RedirectsAreNeverFollowed) {
  // Both policies leave the Location unvisited; they differ in whether the caller gets an error or
  // the redirect answer itself. A 304 passes even under refuse, although this server sends a
  // Location with it.
  struct Case {
    int status;
    core::Redirects policy;
    bool refused;
  } cases[] = {
      {302, core::Redirects::refuse, true},     {307, core::Redirects::refuse, true},
      {301, core::Redirects::hand_back, false}, {308, core::Redirects::hand_back, false},
      {304, core::Redirects::refuse, false},  // not a redirect
  };
  const std::string text = "站点接口发生跳转，已停止发送凭证";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RawServer server(answering(c.status, "moved", "Location: /elsewhere\r\n"));
    auto r = exchange({.url = server.url()}, {.redirects = c.policy, .redirect_error = text});
    // One connection shows that no second request was made to the target.
    EXPECT_EQ(server.connections(), 1);
    if (c.refused) {
      ASSERT_FALSE(r);
      // The caller's text becomes the whole message, with nothing added around it.
      EXPECT_EQ(r.error().message(), text);
      ASSERT_NE(failureOf(r), nullptr);
      EXPECT_EQ(failureOf(r)->failure(), HttpFailure::redirect);
      EXPECT_EQ(failureOf(r)->status(), c.status);
      // The redirect's head arrived whole: an answer, not a lost one.
      EXPECT_EQ(core::deliveryOf(r), Delivery::answered);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, c.status);
      if (c.status != 304) {
        EXPECT_EQ(core::headerValue(r->headers, "Location"), "/elsewhere");
      }
    }
  }
}

TEST(Http, BodyLimitCutsAndSaysSo) {
  // A body of exactly the limit is complete; one byte more is cut. A limit of 0 allows no bytes
  // rather than any number, so an empty body passes and a single byte is truncated.
  struct Case {
    size_t size;
    uint64_t limit;
    bool truncated;
  } cases[] = {
      {0, 0, false}, {10, 10, false},      {11, 10, true},
      {1, 0, true},  {300000, 4096, true}, {300000, 300000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::format("%d bytes, limit %d", c.size, c.limit));
    std::string body;
    // Changing letters make a lost or shifted piece visible, which a run of one letter would hide.
    for (size_t i = 0; i < c.size; ++i) body += static_cast<char>('a' + i % 26);
    RawServer server(answering(200, body));
    auto r = exchange({.url = server.url()}, {.timeout = 30s, .max_body = c.limit});
    // Reaching the limit is not a failure: the call succeeds and only the flag tells of the cut.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->truncated, c.truncated);
    // For 300000 bytes and a limit of 4096 this is 4096, and `received` counts what was kept, not
    // what the server offered.
    size_t kept = std::min<size_t>(c.size, c.limit);
    EXPECT_EQ(r->body, body.substr(0, kept));
    EXPECT_EQ(r->received, kept);
  }
}

TEST(Http, StreamingGoesToTheSinkOnlyForSuccess) {
  std::string payload(300000, 'p');
  RawServer ok(answering(200, payload));
  std::string sunk;
  std::vector<uint64_t> done;
  HttpOptions opts{.timeout = 30s,
                   .max_body = payload.size() + 1,
                   .sink =
                       [&](std::string_view chunk) {
                         sunk.append(chunk);
                         // An empty Error tells the client to go on.
                         return Error();
                       },
                   .progress =
                       [&](uint64_t d, int64_t total) {
                         // The total comes from the answer's Content-Length and stays the same in
                         // every call.
                         EXPECT_EQ(total, static_cast<int64_t>(payload.size()));
                         done.push_back(d);
                       }};
  auto r = exchange({.url = ok.url()}, opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sunk, payload);
  // What went to the sink is not collected a second time.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->received, payload.size());
  ASSERT_FALSE(done.empty());
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_EQ(done.back(), payload.size());

  sunk.clear();
  // The callback above expects the total of the large payload, but this 404 answer has only 12
  // bytes.
  opts.progress = nullptr;
  RawServer missing(answering(404, "no such file"));
  auto m = exchange({.url = missing.url()}, opts);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->status, 404);
  // The text of an error page lands in the result, so it cannot end up in a file being downloaded.
  EXPECT_EQ(m->body, "no such file");
  EXPECT_TRUE(sunk.empty());

  Error disk_full = err("disk full");
  opts.sink = [&](std::string_view) { return disk_full; };
  auto f = exchange({.url = ok.url()}, opts);
  ASSERT_NE(failureOf(f), nullptr);
  EXPECT_EQ(failureOf(f)->failure(), HttpFailure::sink);
  // The sink's own error stays findable inside the HTTP failure.
  EXPECT_TRUE(f.error().is(disk_full));
}

TEST(Http, StallWatchdogEndsOnlyASilentTransfer) {
  RawServer stalls([](int fd, RawServer& s) {
    s.readRequest(fd);
    // 11 of the 100 promised bytes arrive, then the line goes silent but stays open. Only the
    // 300ms watchdog can end this soon; the overall limit is 60s.
    RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst bytes");
    s.holdOpen(fd);
  });
  auto r = exchange({.url = stalls.url()}, {.timeout = 60s, .stall_after = 300ms});
  ASSERT_NE(failureOf(r), nullptr);
  EXPECT_EQ(failureOf(r)->failure(), HttpFailure::stalled);
  // The status is still reported, because the head had arrived before the silence.
  EXPECT_EQ(failureOf(r)->status(), 200);
  EXPECT_FALSE(r.error().cancelled());

  // Slow but steady: each byte comes well within the watchdog's time.
  RawServer trickles([](int fd, RawServer& s) {
    s.readRequest(fd);
    RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    // Five bytes at 100ms each take about half a second, and no pause comes near the 3s allowed.
    for (char c : std::string("slow!")) {
      std::this_thread::sleep_for(100ms);
      RawServer::send(fd, std::string_view(&c, 1));
    }
  });
  auto t = exchange({.url = trickles.url()}, {.timeout = 60s, .stall_after = 3s});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->body, "slow!");
}

// The server has the request and never answers.
struct Silent {
  // Declared before the server so that it exists before a handler can run and outlives the handler
  // threads. It can be set only once, so a Silent serves a single exchange.
  std::promise<void> got_request;
  RawServer server{[this](int fd, RawServer& s) {
    s.readRequest(fd);
    got_request.set_value();
    s.holdOpen(fd);
  }};
};

TEST(Http, TimeLimitEndsTheExchange) {
  Silent silent;
  auto r = exchange({.url = silent.server.url()}, {.timeout = 300ms});
  ASSERT_NE(failureOf(r), nullptr);
  EXPECT_EQ(failureOf(r)->failure(), HttpFailure::timeout);
  // The server had the whole request when time ran out, so it may have acted on it.
  EXPECT_EQ(failureOf(r)->delivery(), Delivery::sent);
  // The exchange's own time limit is not a cancellation; a deadline of the context is, as the
  // error test shows.
  EXPECT_FALSE(r.error().cancelled());
}

TEST(Http, ContextDeadlineBoundsTheExchange) {
  Silent silent;
  auto [ctx, cancel] = withTimeout(Context::background(), 300ms);
  auto r =
      exchange({.method = "POST", .url = silent.server.url(), .body = "{}"}, {.timeout = 60s}, ctx);
  ASSERT_FALSE(r);
  // The context's 300ms end the call long before the 60s option, and the error names the context's
  // deadline rather than the HTTP timeout.
  EXPECT_TRUE(r.error().is(core::deadlineExceeded()));
  EXPECT_EQ(core::deliveryOf(r), Delivery::sent);
}

TEST(Http, ConnectLimitWhenNobodyAccepts) {
  // A listener whose queue is full drops new connection attempts.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // A backlog of 0 leaves room for hardly any connection, and nothing here ever calls accept.
  ASSERT_EQ(::listen(fd, 0), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because connect would otherwise hang this thread as soon as the queue is full.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), len);
    fillers.push_back(c);
  }
  // Gives the kernel time to settle the fillers into the queue before the real attempt.
  std::this_thread::sleep_for(100ms);
  auto r = exchange({.url = core::format("http://127.0.0.1:%d/", ntohs(addr.sin_port))},
                    {.timeout = 60s, .connect_timeout = 300ms});
  // Closed only after the exchange, since the queue has to stay full while it tries.
  for (int c : fillers) ::close(c);
  ::close(fd);
  ASSERT_NE(failureOf(r), nullptr);
  // Running out of connect time counts as a connect failure, not as the general timeout.
  EXPECT_EQ(failureOf(r)->failure(), HttpFailure::connect) << r.error().message();
  EXPECT_EQ(core::deliveryOf(r), Delivery::not_sent);
}

TEST(Http, InvalidRequestsNeverLeave) {
  RawServer server(answering(200, "x"));
  // Each request is refused before a connection is opened. The line break inside a header value
  // would otherwise add a second header, and only HTTP addresses are accepted, so ftp and file
  // fail even though the ftp port is live.
  struct Case {
    const char* name;
    HttpRequest request;
  } cases[] = {
      {"method with space", {.method = "GE T", .url = server.url()}},
      {"header injection", {.url = server.url(), .headers = {{"X-A", "1\r\nX-B: 2"}}}},
      {"header name", {.url = server.url(), .headers = {{"Bad Name", "1"}}}},
      {"ftp", {.url = core::format("ftp://127.0.0.1:%d/", server.port())}},
      {"file", {.url = "file:///etc/hostname"}},
      {"no url", {.url = "not a url"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange(c.request);
    ASSERT_NE(failureOf(r), nullptr);
    EXPECT_EQ(failureOf(r)->failure(), HttpFailure::invalid_request);
    EXPECT_EQ(core::deliveryOf(r), Delivery::not_sent);
  }
  // Checked once after all cases: none of them reached the server.
  EXPECT_EQ(server.connections(), 0);
}

TEST(Http, ProxiesOnlyFromTheEnvironmentAndNeverForLoopback) {
  RawServer direct(answering(200, "direct"));
  RawServer proxy([](int fd, RawServer& s) {
    std::string req = s.readRequest(fd);
    // Only the request line is kept, which is enough to show the form in which the proxy was
    // asked.
    s.record(req.substr(0, req.find("\r\n")));
    RawServer::send(fd, RawServer::answer(200, "proxied"));
  });
  const std::string live = core::format("http://127.0.0.1:%d", proxy.port());
  // If a loopback request did go to this proxy, it would be refused and the case would fail
  // visibly.
  const std::string dead = core::format("http://127.0.0.1:%d", testing::unusedLoopbackPort());
  // 0.0.0.0 reaches this machine without being a loopback name.
  const std::string elsewhere = core::format("http://0.0.0.0:%d/", direct.port());

  // "direct" and "proxied" are the bodies of the two servers, so the answer itself tells which way
  // the request went.
  struct Case {
    const char* name;
    std::string proxy_env;
    std::string url;
    core::Proxies proxies;
    std::string want;
  } cases[] = {
      {"dead proxy, 127.0.0.1", dead, direct.url(), core::Proxies::environment, "direct"},
      {"dead proxy, localhost", dead, core::format("http://localhost:%d/", direct.port()),
       core::Proxies::environment, "direct"},
      {"live proxy, loopback", live, direct.url(), core::Proxies::environment, "direct"},
      {"live proxy, elsewhere", live, elsewhere, core::Proxies::environment, "proxied"},
      {"proxies not allowed", live, elsewhere, core::Proxies::none, "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvGuard env;
    env.set("http_proxy", c.proxy_env);
    env.set("ALL_PROXY", c.proxy_env);
    // An exception list from the surrounding environment could bypass the proxy and change the
    // result.
    env.unset("no_proxy");
    env.unset("NO_PROXY");
    auto r = exchange({.url = c.url}, {.timeout = 30s, .proxies = c.proxies});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, c.want);
  }
  // Of the five cases just one may pass through the proxy. Its request line carries the full URL,
  // as a proxy needs to know the target.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0], core::format("GET %s HTTP/1.1", elsewhere));
}

TEST(Http, ProxyTunnelIsNotTheRequest) {
  // The proxy opens the tunnel, then drops the TLS handshake inside it: the CONNECT
  // went out, the request itself never did.
  RawServer proxy([](int fd, RawServer& s) {
    // Only the head is read, so the TLS hello stays in the socket for the separate read further
    // down.
    std::string head = s.readHead(fd);
    s.record(head.substr(0, head.find("\r\n")));
    RawServer::send(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    char hello[512];
    if (s.readable(fd) && ::read(fd, hello, sizeof hello) > 0) RawServer::resetOnClose(fd);
  });
  testing::EnvGuard env;
  env.set("https_proxy", core::format("http://127.0.0.1:%d", proxy.port()));
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  // Nothing has to listen on this port: the proxy claims the tunnel is open without connecting
  // anywhere.
  auto r = exchange({.url = "https://0.0.0.0:9/"},
                    {.timeout = 30s, .proxies = core::Proxies::environment});
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0], "CONNECT 0.0.0.0:9 HTTP/1.1");
  ASSERT_NE(failureOf(r), nullptr);
  EXPECT_EQ(failureOf(r)->failure(), HttpFailure::tls) << r.error().message();
  // Although the CONNECT reached the proxy, the caller's own request counts as unsent.
  EXPECT_EQ(core::deliveryOf(r), Delivery::not_sent);
}

TEST(Http, LoopbackHosts) {
  // The whole 127 range counts, as do IPv6 brackets and any letter case. A name that merely begins
  // with "localhost" does not, nor does the all-zero address, which the proxy test relies on.
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},  {"LocalHost", true}, {"127.0.0.1", true},
      {"127.8.9.10", true}, {"::1", true},       {"[::1]", true},
      {"0.0.0.0", false},   {"10.0.0.2", false}, {"localhost.example", false},
      {"[::2]", false},     {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(core::isLoopbackHost(c.host), c.loopback);
  }
}

TEST(Http, CertificatesAreAlwaysVerified) {
  testing::TempDir dir;
  auto& runner = core::systemProcessRunner();
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path()};
  // Makes a self-signed certificate for the loopback address, so no authority known to the client
  // vouches for it.
  auto made = runner.run(
      Context::background(),
      {.program = "openssl",
       .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", dir.file("key.pem"),
                "-out", dir.file("cert.pem")},
       .env = env,
       .limit = 60s});
  // Only a missing command skips the test; if openssl runs and fails, the next line reports it.
  if (core::notExist(made.error)) GTEST_SKIP() << "no openssl command here";
  ASSERT_FALSE(made.error) << made.error.message() << made.value.output;

  int port = testing::unusedLoopbackPort();
  auto server = runner.start(
      {.program = "openssl",
       .args = {"s_server", "-quiet", "-www", "-accept", core::format("127.0.0.1:%d", port),
                "-cert", dir.file("cert.pem"), "-key", dir.file("key.pem")},
       .env = env});
  ASSERT_TRUE(server) << server.error().message();
  // Wait until it listens (bounded, so a broken server cannot hang the test).
  Result<HttpResponse> r;
  // At most 200 tries with 50ms between them, about 10 seconds of waiting. Only a failed connect
  // is repeated; any other outcome, even an unwanted success, leaves the loop and is judged below.
  for (int i = 0; i < 200; ++i) {
    r = exchange({.url = core::format("https://127.0.0.1:%d/", port)}, {.timeout = 10s});
    if (!r && failureOf(r) && failureOf(r)->failure() == HttpFailure::connect) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    break;
  }
  ASSERT_NE(failureOf(r), nullptr);
  EXPECT_EQ(failureOf(r)->failure(), HttpFailure::tls) << r.error().message();
  // The handshake ends before any HTTP is written, so the server never sees the request.
  EXPECT_EQ(core::deliveryOf(r), Delivery::not_sent);
}

TEST(HttpConcurrency, CancelFromAnotherThreadEndsTheExchange) {
  Silent silent;
  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread canceller([&, c = cancel] {
    // Waiting for the request to arrive fixes the outcome as sent; an earlier cancel could leave
    // it unsent.
    silent.got_request.get_future().wait();
    c();
  });
  // The exchange's own limit is far away: only the cancellation can end it.
  auto r = exchange({.url = silent.server.url()}, {.timeout = 120s}, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::canceled()));
  ASSERT_NE(failureOf(r), nullptr);
  EXPECT_EQ(failureOf(r)->failure(), HttpFailure::cancelled);
  EXPECT_EQ(core::deliveryOf(r), Delivery::sent);
}

TEST(HttpConcurrency, ExchangesRunSideBySide) {
  // The server answers a request only once every thread's exchange of the same round
  // has reached it: exchanges made one after another never get there together.
  constexpr int kThreads = 6;
  constexpr int kRounds = 4;
  // Each round needs all six threads at once.
  testing::Rendezvous meeting(kThreads);
  RawServer echo([&](int fd, RawServer& s) {
    std::string req = s.readRequest(fd);
    // Skips the four characters of "GET " and takes the text up to the next space: "GET /t0/1
    // HTTP/1.1" gives "/t0/1".
    std::string path = req.substr(4, req.find(' ', 4) - 4);
    const bool met = meeting.arrive();
    // A round that did not come together is answered with 504, which the count below leaves out.
    RawServer::send(fd, RawServer::answer(met ? 200 : 504, path));
  });
  std::atomic<int> right{0};
  {
    // The threads are joined when this inner block ends, so the count is final before it is
    // compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          std::string path = core::format("/t%d/%d", t, i);
          auto r = exchange({.url = echo.url(path)}, {.timeout = 60s});
          // Comparing the body with the thread's own path also catches answers mixed up between
          // exchanges. All 6 * 4 = 24 must be right.
          if (r && r->status == 200 && r->body == path) ++right;
        }
      });
    }
  }
  EXPECT_EQ(right.load(), kThreads * kRounds);
}

TEST(Http, CancelledContextSendsNothing) {
  RawServer server(answering(200, "x"));
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto r = exchange({.url = server.url()}, {}, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled());
  EXPECT_EQ(core::deliveryOf(r), Delivery::not_sent);
  // The context is checked before connecting, so the server does not even see an empty connection.
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace vel
