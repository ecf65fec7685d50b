#pragma once
// One HTTP client for every outward exchange: the site API, Magpie's loopback
// gateway, release feeds and downloads.
//
// What callers need beyond "send and read" is an honest account of what happened
// on the wire, because a request that may have reached the site must never be
// repeated blindly:
//   not sent   the request was not completely written to the network (no
//              connection, TLS refused, reset before the last byte left);
//   sent       the whole request (headers and body) was handed to the network,
//              but no complete answer came back (reset, time-out, answer cut,
//              cancellation);
//   answered   a complete answer arrived (its body possibly cut at the caller's
//              limit, which the response says), or the complete head of a
//              redirect that the caller refused.
//
// Redirects are never followed. TLS peers are always verified against the
// system's CA store. Proxies come only from the environment and only where the
// caller allows them; loopback hosts are always reached directly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace vel::core {

// Header fields in the order they were given or received; names compare without case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name`, or nullopt.
std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http or https
  HttpHeaders headers;
  // Sent with a Content-Length; absent means no body (POST without one sends an
  // empty body).
  std::optional<std::string> body;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final answer (interim 1xx answers are skipped)
  // The answer's body, unless it went to HttpOptions::sink.
  std::string body;
  // Body bytes received: kept in `body` or handed to the sink.
  uint64_t received = 0;
  // The answer went on beyond HttpOptions::max_body; the rest was not read.
  bool truncated = false;
  // The announced Content-Length, or -1.
  int64_t content_length = -1;
};

enum class Delivery {
  not_sent,  // the request was not completely written
  sent,      // written in full, but no complete answer came
  answered,
};

enum class HttpFailure {
  invalid_request,  // refused before anything was tried (bad URL, method or header)
  resolve,          // the host name (or proxy name) did not resolve
  connect,          // no connection: refused, unreachable, connect time limit
  tls,              // TLS handshake or certificate verification failed
  timeout,          // the exchange's own time limit ran out
  cancelled,        // the context was cancelled or its deadline passed
  stalled,          // no data for HttpOptions::stall_after
  redirect,         // a redirect answer, refused as the caller asked
  sink,             // the body sink failed
  connection,       // reset, closed early, answer cut or malformed
};

// A failed exchange. The chain of a cancelled exchange holds the context's
// error, so Error::cancelled() is true for it.
class HttpError : public ErrorNode {
 public:
  HttpError(HttpFailure failure, Delivery delivery, int status, std::string text, Error cause = {})
      : failure_(failure),
        delivery_(delivery),
        status_(status),
        text_(std::move(text)),
        cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  const Error* cause() const override { return cause_ ? &cause_ : nullptr; }

  HttpFailure failure() const { return failure_; }
  // How far the exchange got: not sent, or sent (the whole request written) without a
  // complete answer; a refused redirect was answered.
  Delivery delivery() const { return delivery_; }
  // The status of an answer that had begun (a refused redirect, a cut answer), else 0.
  int status() const { return status_; }

 private:
  HttpFailure failure_;
  Delivery delivery_;
  int status_;
  std::string text_;
  Error cause_;
};

// What became of an exchange: answered when it has a value, otherwise what its
// HttpError says. Errors that are not HttpError (a substituted client's own) count as
// not sent.
Delivery deliveryOf(const Result<HttpResponse>& result);

enum class Redirects {
  hand_back,  // a redirect answer is returned like any other answer
  refuse,     // a redirect ends the exchange with HttpFailure::redirect
};

enum class Proxies {
  none,         // always connect directly, whatever the environment says
  environment,  // http_proxy, https_proxy, ALL_PROXY and NO_PROXY, except for loopback hosts
};

struct HttpOptions {
  // The whole exchange, from resolving to the last body byte; zero for none.
  // The context's deadline bounds it as well.
  Clock::duration timeout{};
  // Resolving and connecting (TLS included); zero for libcurl's default.
  Clock::duration connect_timeout{};

  Redirects redirects = Redirects::hand_back;
  // The text of the error a refused redirect ends with.
  std::string redirect_error = "redirect refused";

  // At most this many body bytes are read; HttpResponse::truncated tells when the
  // answer went on.
  uint64_t max_body = 8u << 20;

  // When set, the body of a 2xx answer goes here instead of into
  // HttpResponse::body; other answers keep their body in memory so that the
  // caller can read the error. An error from the sink ends the exchange.
  std::function<Error(std::string_view chunk)> sink;
  // Called as body bytes arrive: bytes so far and the announced length (-1 when
  // unknown). Runs on the calling thread.
  std::function<void(uint64_t done, int64_t total)> progress;
  // Ends the exchange when no byte moved in either direction for this long; zero
  // for no watchdog. Unlike `timeout`, a slow but steady transfer never trips it.
  Clock::duration stall_after{};

  Proxies proxies = Proxies::none;
};

// The interface callers hold, so that tests can answer in place of the network.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Thread-safe: exchanges may run on several threads at once.
  virtual Result<HttpResponse> exchange(const Context& ctx, const HttpRequest& request,
                                        const HttpOptions& options) = 0;
};

// The libcurl client: a fresh connection per exchange, HTTP/1.1 only (so that
// "written" means bytes handed to the socket, not frames queued in a multiplexer).
class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient();
  Result<HttpResponse> exchange(const Context& ctx, const HttpRequest& request,
                                const HttpOptions& options) override;
};

// The process's shared libcurl client.
std::shared_ptr<HttpClient> defaultHttpClient();

// True for localhost, 127.0.0.0/8 and ::1 (host names compare without case; IPv6
// brackets allowed).
bool isLoopbackHost(std::string_view host);

}  // namespace vel::core
