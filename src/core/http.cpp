/*
 * Performs one HTTP exchange at a time through libcurl and reports the answer or a typed failure,
 * together with how far the request got. An exchange checks the request, sets up a fresh easy
 * handle and lets a multi handle drive it. Meanwhile the callbacks record sent bytes, headers,
 * body and the time of the last activity in one Transfer on the stack. The loop consults the
 * context and the stall limit between rounds. Afterwards the reason for stopping is read in a
 * fixed order: the loop's own stop, then a callback's abort, then libcurl's result.
 */
#include "core/http.h"

#include <arpa/inet.h>
// The headers describe the library; it is opened at run time (see Curl below).
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "core/dynlib.h"
#include "core/text.h"

namespace vel::core {

namespace {

// libcurl, opened when the first exchange is made rather than at start: it brings the
// TLS, Kerberos and LDAP libraries with it, which serve mode's start and --version
// need none of.
struct Curl {
  core::DynLib lib{"libcurl.so.4"};
  // The types come from the libcurl headers, so each pointer matches its declaration. A symbol
  // that is not found leaves its pointer null, so lib.error() has to be checked before any of them
  // is called.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;

  Curl() {
    lib.bind(global_init, "curl_global_init");
    lib.bind(easy_init, "curl_easy_init");
    lib.bind(easy_cleanup, "curl_easy_cleanup");
    lib.bind(easy_setopt, "curl_easy_setopt");
    lib.bind(easy_getinfo, "curl_easy_getinfo");
    lib.bind(easy_strerror, "curl_easy_strerror");
    lib.bind(url, "curl_url");
    lib.bind(url_set, "curl_url_set");
    lib.bind(url_get, "curl_url_get");
    lib.bind(url_cleanup, "curl_url_cleanup");
    lib.bind(free, "curl_free");
    lib.bind(slist_append, "curl_slist_append");
    lib.bind(slist_free_all, "curl_slist_free_all");
    lib.bind(multi_init, "curl_multi_init");
    lib.bind(multi_add_handle, "curl_multi_add_handle");
    lib.bind(multi_remove_handle, "curl_multi_remove_handle");
    lib.bind(multi_cleanup, "curl_multi_cleanup");
    lib.bind(multi_perform, "curl_multi_perform");
    lib.bind(multi_poll, "curl_multi_poll");
    lib.bind(multi_wakeup, "curl_multi_wakeup");
    lib.bind(multi_info_read, "curl_multi_info_read");
    // Global set-up must come before other libcurl use. It runs here, inside the one-time
    // construction, and only when every symbol was bound.
    if (!lib.error()) global_init(CURL_GLOBAL_DEFAULT);
  }
};

// Thread-safe: a function-local static is made once.
const Curl& curl() {
  static const Curl loaded;
  return loaded;
}

// The characters HTTP allows in a method or a header name. strchr also finds the terminating NUL
// of its string, hence the separate test for it.
bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// A CR or LF would end the header line early, and a NUL would cut the C string given to libcurl.
// The explicit length 3 keeps the NUL in the searched set.
bool isFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool sameName(std::string_view a, std::string_view b) {
  return toLower(a) == toLower(b);
}

// Follows the bytes libcurl hands to the connection (its debug callback reports
// header and body bytes as they are written, split however the socket accepted
// them) and tells when the whole request has gone out: the header block up to its
// blank line, then `body_size` bytes. A CONNECT sent to a proxy before the real
// request is recognised and skipped.
class SentTracker {
 public:
  explicit SentTracker(uint64_t body_size) : body_size_(body_size) {}

  // Chunks may split anywhere, even inside the blank line, so the matching state is kept in
  // members. With a 40-byte header block and a body of 5, header_end_ becomes 40 and complete()
  // turns true at 45 bytes.
  void add(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
      if (header_end_) {
        request_bytes_ += bytes.size() - i;
        return;
      }
      char c = bytes[i++];
      ++request_bytes_;
      // Eight characters are as many as "CONNECT " has, enough to tell a proxy request from the
      // real one.
      if (start_.size() < 8) start_ += c;
      blank_ = advance(blank_, c);
      if (blank_ != 4) continue;
      if (startsWith(start_, "CONNECT ")) {
        // Everything counted so far belonged to the proxy's request; counting starts afresh with
        // the next byte.
        request_bytes_ = 0;
        blank_ = 0;
        start_.clear();
        continue;
      }
      header_end_ = request_bytes_;
    }
  }

  // False until the header block has ended. Without a body it turns true at the blank line itself.
  // The subtraction cannot wrap, because request_bytes_ only grows once header_end_ is set.
  bool complete() const { return header_end_ && request_bytes_ - *header_end_ >= body_size_; }

 private:
  // States of matching "\r\n\r\n": the number of its characters seen so far.
  static int advance(int state, char c) {
    // A CR after "\r\n" moves to 3; elsewhere it may begin a new match, so it gives 1 and not 0.
    // "x\r\n\r\n" passes through 0, 1, 2, 3, 4.
    if (c == '\r') return state == 2 ? 3 : 1;
    if (c == '\n' && (state == 1 || state == 3)) return state + 1;
    return 0;
  }

  uint64_t body_size_;
  uint64_t request_bytes_ = 0;
  std::optional<uint64_t> header_end_;
  int blank_ = 0;
  std::string start_;
};

// Why a callback stopped the transfer. libcurl reports such a stop only as a general write error,
// so the real reason is kept beside it.
enum class Abort { none, truncated, redirect, sink };

// A 3xx answer without Location, or another code such as 304, counts as an ordinary answer.
bool isRedirect(int status, const HttpHeaders& headers) {
  bool code = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return code && headerValue(headers, "Location");
}

// State shared with libcurl's callbacks; they all run on the exchanging thread.
struct Transfer {
  Transfer(const HttpRequest& r, const HttpOptions& o)
      : options(o), sent(r.body ? r.body->size() : 0), last_activity(Clock::now()) {}

  // Held by reference: the caller's options must outlive the transfer.
  const HttpOptions& options;
  SentTracker sent;
  // The stall limit is measured from here. It starts at construction, so a connection that never
  // gets going can stall too.
  Clock::time_point last_activity;

  int status = 0;  // of the answer whose headers are being read
  HttpHeaders headers;
  bool headers_done = false;
  bool to_sink = false;
  HttpResponse response;

  Abort abort = Abort::none;
  Error sink_error;

  void onHeadersDone() {
    headers_done = true;
    response.status = status;
    response.headers = headers;
    // A missing, unreadable or negative length leaves content_length as it was; it informs the
    // progress callback and does not limit the body.
    if (auto length = headerValue(headers, "Content-Length")) {
      auto n = parseInt64(trim(*length));
      if (n && *n >= 0) response.content_length = *n;
    }
    // Only a 2xx body goes to the sink. The body of an error answer is collected in response.body,
    // where the caller can read it.
    to_sink = options.sink && status >= 200 && status < 300;
  }

  // Returns false to stop the transfer.
  bool onBody(std::string_view data) {
    // With max_body 100 and 90 received, a chunk of 25 leaves room for 10: those are delivered,
    // the other 15 dropped and the transfer stopped. A body of exactly 100 is not truncated, since
    // only a byte beyond the limit triggers the stop.
    uint64_t room = options.max_body - response.received;
    size_t take = data.size() < room ? data.size() : static_cast<size_t>(room);
    if (take > 0) {
      std::string_view kept = data.substr(0, take);
      if (to_sink) {
        // A true Error means the sink failed. Its chunk is then not added to received, and no
        // progress is reported for it.
        if (Error e = options.sink(kept)) {
          sink_error = e;
          abort = Abort::sink;
          return false;
        }
      } else {
        response.body.append(kept);
      }
      response.received += take;
      if (options.progress) options.progress(response.received, response.content_length);
    }
    if (take < data.size()) {
      response.truncated = true;
      abort = Abort::truncated;
      return false;
    }
    return true;
  }
};

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Text is libcurl's own commentary and not traffic, so it must not postpone the stall limit.
  if (type == CURLINFO_TEXT) return 0;
  t->last_activity = Clock::now();
  if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) {
    t->sent.add(std::string_view(data, size));
  }
  return 0;
}

// libcurl calls this once for each complete header line. Returning anything other than the line's
// length makes it stop the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  t->last_activity = Clock::now();
  std::string_view line(data, len);
  if (startsWith(line, "HTTP/")) {
    // A new answer begins: an interim 1xx one is forgotten when the next arrives.
    t->status = 0;
    t->headers.clear();
    t->headers_done = false;
    // For "HTTP/1.1 200 OK" the space is at 8, and the three characters from 9 give 200. An
    // unreadable code leaves status 0.
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      if (auto code = parseInt64(line.substr(space + 1, 3))) t->status = static_cast<int>(*code);
    }
    return len;
  }
  if (t->headers_done) return len;  // trailers
  std::string text = trim(line);
  if (text.empty()) {
    // The blank line after an interim answer does not finish the headers; the final answer is
    // still to come.
    if (t->status >= 100 && t->status < 200) return len;
    t->onHeadersDone();
    // Refusing here, at the end of the headers, stops the transfer before its body is delivered.
    if (t->options.redirects == Redirects::refuse && isRedirect(t->status, t->headers)) {
      t->abort = Abort::redirect;
      return 0;
    }
    return len;
  }
  // A line starting with white space continues the previous field; it is joined to that value with
  // one space. The line cannot be empty here, since its trimmed text is not.
  if ((line[0] == ' ' || line[0] == '\t') && !t->headers.empty()) {
    t->headers.back().second += " " + text;
    return len;
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos) return len;
  t->headers.emplace_back(trim(std::string_view(text).substr(0, colon)),
                          trim(std::string_view(text).substr(colon + 1)));
  return len;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  t->last_activity = Clock::now();
  // Returning 0 for a chunk that was not wholly taken tells libcurl to give up; Transfer::abort
  // holds the reason.
  return t->onBody(std::string_view(data, len)) ? len : 0;
}

// These deleters call through the bound pointers, as nothing here links to libcurl directly.
// unique_ptr skips them for null.
struct EasyDeleter {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// A multi handle driving one easy handle, so that the wait for the socket can be
// woken from another thread the moment the context is cancelled.
class Driver {
 public:
  explicit Driver(CURL* easy) : easy_(easy), multi_(curl().multi_init()) {
    if (multi_) curl().multi_add_handle(multi_, easy_);
  }
  ~Driver() {
    if (!multi_) return;
    // The easy handle has to leave the multi handle before either is freed. This Driver must
    // therefore be destroyed before the owner of the easy handle.
    curl().multi_remove_handle(multi_, easy_);
    curl().multi_cleanup(multi_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool ok() const { return multi_ != nullptr; }
  // curl_multi_wakeup may be called from another thread while the driving thread waits in poll. A
  // wake-up sent before the wait begins is remembered and ends the next poll at once.
  void wake() { curl().multi_wakeup(multi_); }

  // Runs the transfer for as long as `keep_going` agrees; returns true when it ended
  // by itself, with its result in `result`.
  template <class KeepGoing, class WaitFor>
  bool run(KeepGoing keep_going, WaitFor wait_for, CURLcode& result) {
    for (;;) {
      int running = 0;
      CURLMcode mc = curl().multi_perform(multi_, &running);
      if (mc != CURLM_OK) {
        // A failure of the multi handle carries no transfer result, so this code stands in for it;
        // failureOf turns it into a connection failure.
        result = CURLE_OUT_OF_MEMORY;
        return true;
      }
      if (running == 0) {
        int left = 0;
        // Stays in force if the transfer has ended but no completion message is found.
        result = CURLE_RECV_ERROR;
        while (CURLMsg* m = curl().multi_info_read(multi_, &left)) {
          if (m->msg == CURLMSG_DONE) result = m->data.result;
        }
        return true;
      }
      // Asked after each round of work and before each wait. A transfer that finished in the same
      // round is reported as finished, even if the context was cancelled meanwhile.
      if (!keep_going()) return false;
      curl().multi_poll(multi_, nullptr, 0, wait_for(), nullptr);
    }
  }

 private:
  CURL* easy_;
  CURLM* multi_;
};

// Rounds up, so that a wait does not end just short of the moment and spin: 1.2 ms becomes 2. A
// moment already past gives 0.
int millisUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// The result is at least 1, because libcurl takes 0 as "use the default" and not as a very short
// limit. 0.3 ms becomes 1.
long millis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 1, LONG_MAX));
}

HttpFailure failureOf(CURLcode code, CURL* easy) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpFailure::invalid_request;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure::resolve;
    case CURLE_COULDNT_CONNECT:
      return HttpFailure::connect;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl().easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      // The connect time stays 0 until a connection stands, so a timeout before that counts as a
      // failure to connect, and a later one as a timeout.
      return connected == 0 ? HttpFailure::connect : HttpFailure::timeout;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
      return HttpFailure::tls;
    default:
      return HttpFailure::connection;
  }
}

Error invalid(const HttpRequest& r, std::string_view why) {
  return Error::make<HttpError>(HttpFailure::invalid_request, Delivery::not_sent, 0,
                                format("%s %s: %s", r.method, r.url, why));
}

// The header list libcurl sends. libcurl adds "Accept: */*", a form Content-Type
// for bodies and "Expect: 100-continue" for large bodies on its own; an empty
// "Name:" entry suppresses each unless the caller set it. "Name;" is libcurl's way
// of sending a header with an empty value.
List headerList(const HttpRequest& r) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    if (curl_slist* next = curl().slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : r.headers) {
    // A field X with value "1" becomes "X: 1"; with an empty value it becomes "X;", since "X:"
    // would remove the header instead of sending it.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  auto given = [&r](std::string_view name) { return headerValue(r.headers, name).has_value(); };
  if (!given("Accept")) add("Accept:");
  if (!given("Expect")) add("Expect:");
  if (r.body && !given("Content-Type")) add("Content-Type:");
  return List(list);
}

void setMethod(CURL* easy, const HttpRequest& r) {
  if (r.body) {
    // The explicit size lets the body contain NUL bytes. libcurl does not copy the data given to
    // POSTFIELDS, so the request must stay alive until the transfer is over.
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, r.body->data());
    // POSTFIELDS has already selected POST; this changes only the method word, so a PUT still
    // sends its body the same way.
    if (r.method != "POST") curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "GET") {
    curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    // Without this setting libcurl would wait for a body that an answer to HEAD never has.
    curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST") {
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    // An empty string, not null: with null libcurl would ask its read callback for the body.
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
}

std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl().url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  // The text was allocated by libcurl and must be released by its own function. A part that is
  // absent comes back as an empty string.
  curl().free(text);
  return out;
}

}  // namespace

// The first field with a matching name wins, whatever its case; repeated fields are not combined.
std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

Delivery deliveryOf(const Result<HttpResponse>& result) {
  if (result) return Delivery::answered;
  // as() searches the whole chain, so an HttpError wrapped by a caller still tells its delivery. A
  // chain without one counts as not sent.
  auto* e = result.error().as<HttpError>();
  return e ? e->delivery() : Delivery::not_sent;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = toLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

CurlHttpClient::CurlHttpClient() = default;

Result<HttpResponse> CurlHttpClient::exchange(const Context& ctx, const HttpRequest& request,
                                              const HttpOptions& options) {
  // 1. Refuse what cannot be sent as given, before anything leaves.
  if (Error e = ctx.err()) {
    return fail(
        Error::make<HttpError>(HttpFailure::cancelled, Delivery::not_sent, 0,
                               format("%s %s: %s", request.method, request.url, e.message()), e));
  }
  if (!isToken(request.method)) return fail(invalid(request, "invalid method"));
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || !isFieldValue(value)) {
      return fail(invalid(request, format("invalid header field %q", name)));
    }
  }
  const Curl& c = curl();
  if (const Error& e = c.lib.error()) {
    return fail(
        Error::make<HttpError>(HttpFailure::connection, Delivery::not_sent, 0,
                               format("%s %s: %s", request.method, request.url, e.message())));
  }
  Url url(curl().url());
  // The URL is parsed once. The scheme check, the loopback decision and the transfer all use this
  // same parsed handle, so they cannot disagree about the host.
  if (!url || curl().url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return fail(invalid(request, "invalid URL"));
  }
  std::string scheme = urlPart(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return fail(invalid(request, "not an http(s) URL"));
  bool loopback = isLoopbackHost(urlPart(url.get(), CURLUPART_HOST));

  // 2. One easy handle per exchange: nothing carries over from another exchange,
  //    and libcurl never silently retries a request on a reused connection.
  Easy easy(curl().easy_init());
  if (!easy) return fail(invalid(request, "cannot start libcurl"));
  CURL* h = easy.get();
  Transfer t(request, options);
  char errbuf[CURL_ERROR_SIZE] = {};
  List headers = headerList(request);

  // libcurl keeps using this handle instead of copying it, so url must stay alive and unchanged
  // during the transfer.
  curl().easy_setopt(h, CURLOPT_CURLU, url.get());
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed here: a 3xx answer is either returned as it is or refused in
  // onHeader.
  curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host being contacted; VERIFYPEER alone checks
  // only the chain of issuers.
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  setMethod(h, request);
  // The debug callback is the only place libcurl reports bytes as they are written.
  curl().easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl().easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
  curl().easy_setopt(h, CURLOPT_DEBUGDATA, &t);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // A zero or negative limit is not passed on, which leaves the exchange without a total time
  // limit of its own.
  if (options.timeout > Clock::duration::zero()) {
    curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(options.timeout));
  }
  if (options.connect_timeout > Clock::duration::zero()) {
    curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(options.connect_timeout));
  }
  // libcurl reads proxy variables from the environment unless told otherwise; an
  // empty proxy name is how it is told.
  if (options.proxies == Proxies::none || loopback) {
    curl().easy_setopt(h, CURLOPT_PROXY, "");
  } else {
    // Keeps the proxy's answer to CONNECT away from onHeader, which would otherwise take it for
    // the answer to the request.
    curl().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  // A resolver thread stuck in a slow lookup is let go instead of joined, so that
  // a cancelled or timed-out exchange returns at once.
  curl().easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);

  // 3. Drive the transfer, waking at once when the context is cancelled and at its
  //    deadline or the stall limit otherwise.
  Driver driver(h);
  if (!driver.ok()) return fail(invalid(request, "cannot start libcurl"));
  enum class Stop { none, cancelled, stalled } stop = Stop::none;
  Error ctx_error;
  CURLcode result = CURLE_OK;
  {
    // If the stop was already requested, the callback runs right here in the constructor. The
    // enclosing block ends its registration before driver is destroyed, so no wake-up can reach a
    // freed multi handle.
    std::stop_callback wake(ctx.stopToken(), [&driver] { driver.wake(); });
    auto deadline = ctx.deadline();
    bool stall_watch = options.stall_after > Clock::duration::zero();
    auto keep_going = [&] {
      // The context is asked first, so a cancelled exchange is reported as cancelled even when it
      // has stalled as well.
      if (Error e = ctx.err()) {
        ctx_error = e;
        stop = Stop::cancelled;
        return false;
      }
      if (stall_watch && Clock::now() - t.last_activity >= options.stall_after) {
        stop = Stop::stalled;
        return false;
      }
      return true;
    };
    auto wait_for = [&] {
      // One minute is only the longest wait between checks, not a limit on the exchange. With a
      // deadline 5000 ms away and 2000 ms left before a stall, the wait is 2000.
      int ms = 60000;
      if (deadline) ms = std::min(ms, millisUntil(*deadline));
      if (stall_watch) ms = std::min(ms, millisUntil(t.last_activity + options.stall_after));
      return ms;
    };
    // The returned flag is not needed: when keep_going ends the run, stop is set and result is
    // never looked at.
    driver.run(keep_going, wait_for, result);
  }

  // 4. Say what happened.
  const Delivery written = t.sent.complete() ? Delivery::sent : Delivery::not_sent;
  // 0 until a final header block is complete, so the code of an interim answer is not reported.
  int status = t.headers_done ? t.response.status : 0;
  std::string where = format("%s %s", request.method, request.url);
  switch (stop) {
    case Stop::cancelled:
      return fail(Error::make<HttpError>(HttpFailure::cancelled, written, status,
                                         format("%s: %s", where, ctx_error.message()), ctx_error));
    case Stop::stalled:
      return fail(Error::make<HttpError>(
          HttpFailure::stalled, written, status,
          format(
              "%s: no data for %d ms", where,
              std::chrono::duration_cast<std::chrono::milliseconds>(options.stall_after).count())));
    case Stop::none:
      break;
  }
  // Checked before result, because a transfer stopped by a callback also ends with a libcurl error
  // that would hide the cause.
  switch (t.abort) {
    case Abort::truncated:
      // Reaching max_body is a success: the caller gets the kept part with truncated set.
      return std::move(t.response);
    case Abort::redirect:
      return fail(Error::make<HttpError>(HttpFailure::redirect, Delivery::answered, status,
                                         options.redirect_error));
    case Abort::sink:
      return fail(Error::make<HttpError>(HttpFailure::sink, written, status,
                                         format("%s: %s", where, t.sink_error.message()),
                                         t.sink_error));
    case Abort::none:
      break;
  }
  // libcurl may finish without an error and yet without a complete header block; that is treated
  // below as "no answer", a connection failure.
  if (result == CURLE_OK && t.headers_done) return std::move(t.response);
  // The buffer holds the more specific text when libcurl wrote one; it starts zeroed, so an empty
  // first byte means there is none.
  std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl().easy_strerror(result));
  if (result == CURLE_OK) why = "no answer";
  return fail(
      Error::make<HttpError>(failureOf(result, h), written, status, format("%s: %s", where, why)));
}

std::shared_ptr<HttpClient> defaultHttpClient() {
  // Created on the first call and shared by all later callers.
  static const std::shared_ptr<HttpClient> client = std::make_shared<CurlHttpClient>();
  return client;
}

}  // namespace vel::core
