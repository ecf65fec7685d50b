#pragma once
// A minimal blocking HTTP/1.1 client for 127.0.0.1, a few lines of sockets rather than an
// HTTP library, so that on a small machine as little CPU as possible goes to the
// measuring side. It understands answers with Content-Length or without any length (the
// body then runs to the end of the connection); chunked answers are refused.

#include <map>
#include <string>

namespace bench {

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const;
};

class Connection {
 public:
  // receiveLimitSeconds bounds each wait for bytes of an answer.
  explicit Connection(int port, int receiveLimitSeconds = 10);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open();
  void close();
  bool isOpen() const { return fd_ >= 0; }
  int port() const { return port_; }

  // Sends a prepared request and reads one answer; false on any transport failure or an
  // answer this client does not understand. The connection is closed after an answer
  // that says so or that runs to the end of the connection.
  bool exchange(const std::string& request, Response& out);

 private:
  bool sendAll(const std::string& data);
  bool fill();

  int port_;
  int receive_limit_seconds_;
  int fd_ = -1;
  std::string buffer_;  // bytes read past the previous answer
};

// A request for 127.0.0.1:port. extraHeaders are whole lines, each ending in "\r\n". A
// POST or PUT, or any request with a body, is sent as JSON with its length.
std::string httpRequest(const std::string& method, const std::string& target, int port,
                        const std::string& extraHeaders = "", const std::string& body = "");

}  // namespace bench
