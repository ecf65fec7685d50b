/*
 * Sends prepared HTTP/1.1 requests over a loopback TCP socket and parses the answers. exchange
 * writes the request, calls fill until the header block is complete, lets parseHead decode it,
 * then takes the body by its length or up to the end of the connection. These steps share buffer_,
 * which outlives an exchange, so surplus bytes begin the next answer. open must succeed before the
 * first exchange and again after a close.
 */
#include "loopback_http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace bench {

namespace {

bool parseHead(std::string_view head, Response& out) {
  size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  // The prefix is 9 characters and the code 3, hence the minimum of 12: "HTTP/1.1 200 OK" yields
  // "200".
  if (!status.starts_with("HTTP/1.1 ") || status.size() < 12) return false;
  out.status = std::atoi(std::string(status.substr(9, 3)).c_str());
  // The caller cuts the head before its final blank line, so the last header has no "\r\n"; eol is
  // then npos and the loop ends after handling it.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A repeated header name overwrites the earlier value.
    out.headers[name] = std::string(value);
  }
  return true;
}

}  // namespace

std::string Response::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Connection::Connection(int port, int receiveLimitSeconds)
    : port_(port), receive_limit_seconds_(receiveLimitSeconds) {}

Connection::~Connection() {
  close();
}

bool Connection::open() {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{receive_limit_seconds_, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return false;
  }
  // Bytes left from an earlier connection would otherwise be parsed as the start of the next
  // answer.
  buffer_.clear();
  return true;
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Connection::exchange(const std::string& request, Response& out) {
  out = Response{};
  if (!sendAll(request)) return false;

  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  if (!parseHead(std::string_view(buffer_).substr(0, end), out)) return false;
  buffer_.erase(0, end + 4);

  if (!out.header("transfer-encoding").empty()) return false;
  std::string length = out.header("content-length");
  if (length.empty()) {
    while (fill()) {
    }
    out.body = std::move(buffer_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    buffer_.clear();
    close();
    return true;
  }
  size_t want = std::strtoul(length.c_str(), nullptr, 10);
  while (buffer_.size() < want) {
    if (!fill()) return false;
  }
  // With a length of 5 and 8 bytes buffered, 5 become the body and 3 stay for the next exchange.
  out.body.assign(buffer_, 0, want);
  buffer_.erase(0, want);
  if (out.header("connection") == "close") close();
  return true;
}

bool Connection::sendAll(const std::string& data) {
  if (fd_ < 0) return false;
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a fatal SIGPIPE. send
    // may also accept only part, so the loop continues from sent.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Appends whatever one recv delivers, so callers loop until they have enough. A closed connection,
// an error and an expired receive limit all return false.
bool Connection::fill() {
  char chunk[65536];
  while (true) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::string httpRequest(const std::string& method, const std::string& target, int port,
                        const std::string& extraHeaders, const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\n" + extraHeaders;
  // An empty POST still states a length of 0, which tells the server that no body follows.
  if (method == "POST" || method == "PUT" || !body.empty()) {
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

}  // namespace bench
