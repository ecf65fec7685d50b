#pragma once
// A working relay site on loopback for tests and demos: accounts, sessions, groups,
// keys, prices, orders, redemptions, usage and deposits, all in memory and seeded from
// a JSON scenario, with faults on demand. Start it on port 0 and point the site client
// at baseUrl().
//
//   site::Server s;
//   auto port = s.Start({.control = true});
//   s.AddFault({.route = "/api/v1/auth/refresh", .kind = site::FaultKind::close, .count = 1});

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "standins/site/releases.h"
#include "standins/site/updates.h"

namespace vel::standins::site {

struct Options {
  int port = 0;  // 0 picks a free port
  // A scenario as JSON text (starting with "{"), the path of a scenario file, or
  // empty for the shipped scenario.
  std::string scenario;
  // Serves the /__control/ routes; without it they answer 404.
  bool control = false;
  // Writes verification codes and reset links to the standard error stream.
  bool log = true;
  // The stand-in Magpie program served as the Linux builds of Magpie's release feed;
  // empty: velloran-standin-magpie beside the running program.
  std::string magpie_program;
};

enum class FaultKind {
  delay,       // wait delay_ms, then answer normally
  status,      // a well-formed error answer with `status`, `reason` and `message`
  rate_limit,  // 429
  redirect,    // 302 to `location`
  html,        // 502 with an HTML page instead of JSON
  no_code,     // 200 JSON that lacks the envelope's code
  body,        // `status` with `content_type` and the raw `body`
  close,       // read the request, then close the connection without answering
};

struct Fault {
  std::string method;  // "GET", "POST", ...; empty for any
  // A route pattern ("/api/v1/payment/orders/:id"), a concrete path, a prefix ending
  // in "*" ("/api/v1/auth/*"), or "*" for every route.
  std::string route;
  FaultKind kind = FaultKind::status;
  int status = 500;
  std::string reason, message;
  int delay_ms = 0;  // waited before any kind's answer
  std::string location = "https://elsewhere.velloran.test/login";
  std::string body, content_type = "application/json";
  int count = 0;  // how many calls it hits; 0 = every call
  int after = 0;  // matching calls let through before it starts
  // The route runs first and its answer is replaced by the fault's: the request took
  // effect on the site, but the caller never learns it (a creation whose answer was
  // lost, a server failure after the write).
  bool handled = false;
};

// The outcome of an in-process control call.
struct ControlAnswer {
  int status = 0;
  std::string body;  // JSON
};

class Site;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the scenario, binds 127.0.0.1 and serves on a thread of its own. Returns the
  // port.
  Result<int> Start(const Options& options);
  // Stops serving and wakes delayed answers. Safe to call twice.
  void Stop();

  int port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:PORT"

  // Faults apply to every route but the control ones. Removing a delay fault (or
  // clearing them all) lets the answers it holds back go at once: a long delay that
  // the test removes is a hold-back it releases when it likes.
  int64_t AddFault(const Fault& fault);
  bool RemoveFault(int64_t id);
  void ClearFaults();

  // Cherry Studio's release feed: baseUrl() + "/cherry" (latest-mac.yml,
  // latest-linux.yml and the files they list).
  std::string CherryFeed() const;
  // Download faults of the feed's files (see releases.h). Removing a stall fault lets
  // the held download end (without the rest of its body).
  int64_t AddReleaseFault(const ReleaseFault& fault);
  // Velloran's own release host: baseUrl() + "/updates" (the mirror under /mirror/,
  // the repository under /<owner>/<name>/releases/; see updates.h), and its switches.
  std::string UpdateFeed() const;
  void SetUpdates(const UpdateSettings& settings);
  bool RemoveReleaseFault(int64_t id);
  void ClearReleaseFaults();

  // Calls per route ("POST /api/v1/auth/refresh") and per outcome ("refresh.ok",
  // "login.ok", "key.created", ...). A name never counted gives 0.
  int64_t Count(std::string_view name) const;
  // Waits until `name` has been counted `n` times (a held request has arrived, say);
  // false when `limit` passes first or the server stops.
  bool AwaitCount(std::string_view name, int64_t n, std::chrono::milliseconds limit);
  void ResetCounters();

  // The last code or reset link sent to `email`.
  std::optional<std::string> VerifyCode(std::string_view email) const;
  std::optional<std::string> ResetLink(std::string_view email) const;

  // Moves an order to its next state, or to `status` when given.
  Error AdvanceOrder(int64_t order_id, std::string_view status = "");
  // Lets every access token of the user expire now; with `refresh_too` the sign-ins
  // are revoked altogether. Returns how many tokens were touched.
  Result<int> ExpireAccess(std::string_view email, bool refresh_too = false);

  // Any control route, in process (works without Options::control):
  // Control("POST", "/__control/deposits", R"({"email":"demo@velloran.test",...})").
  ControlAnswer Control(std::string_view method, std::string_view path_and_query,
                        std::string_view body = "");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vel::standins::site
