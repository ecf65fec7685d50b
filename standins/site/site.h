#pragma once
// Inside the stand-in: requests and answers without the HTTP library, the route
// table, and the Site that owns the state, the faults and the counters.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/url.h"
#include "standins/site/magpie_feed.h"
#include "standins/site/releases.h"
#include "standins/site/server.h"
#include "standins/site/state.h"
#include "standins/site/updates.h"

namespace vel::standins::site {

struct Request {
  std::string method;
  std::string path;  // decoded, without the query
  std::string raw_query;
  core::QueryValues query;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;
  std::vector<std::string> params;  // values of the route's ":name" segments, in order

  std::string header(std::string_view name) const;
  std::string arg(std::string_view key) const;  // first query value, or ""
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;  // close the connection instead of answering
  // A body sent piece by piece after the head (downloads); `stream_length` is the
  // announced length.
  BodyStream stream;
  int64_t stream_length = 0;
};

// How a route answers errors: the site envelope, plain JSON (deposit service), or the
// relay's OpenAI-style error.
enum class Style { envelope, plain, relay };

class Site;

// One call of a site route, made with Site::mu held.
struct Call {
  Site& site;
  State& st;
  Time now;
  const Request& req;
};

using Handler = std::function<Reply(Call&)>;

struct Route {
  std::string method;
  std::string pattern;  // "/api/v1/payment/orders/:id"
  Style style;
  Handler handler;
};

// The route families (one file each).
void addAuthRoutes(std::vector<Route>& routes);
void addCatalogRoutes(std::vector<Route>& routes);
void addMoneyRoutes(std::vector<Route>& routes);
void addUsageRoutes(std::vector<Route>& routes);
void addUsdtRoutes(std::vector<Route>& routes);
void addReleaseRoutes(std::vector<Route>& routes);
void addMagpieRoutes(std::vector<Route>& routes);

class Site {
 public:
  explicit Site(Options options);

  // Reads the scenario (text, file or the shipped one) and builds the state.
  Error load();
  void setBaseUrl(std::string url);
  const std::string& baseUrl() const { return base_url_; }

  // Answers one request: control routes, faults, counters, then the route.
  Reply dispatch(Request& req);
  // A control route without the HTTP layer.
  Reply control(Request& req);

  // Wakes and refuses delayed answers (server shutting down).
  void stopping();

  void count(const std::string& name);  // takes meta_mu_
  int64_t counted(std::string_view name) const;
  // Waits until `name` has been counted `n` times or `limit` passes; false then.
  bool awaitCount(std::string_view name, int64_t n, std::chrono::milliseconds limit);
  std::map<std::string, int64_t> counters() const;
  void resetCounters();
  int64_t addFault(const Fault& f);
  bool removeFault(int64_t id);
  void clearFaults();
  std::vector<std::pair<int64_t, Fault>> faults() const;

  // Writes one line to the standard error stream when logging is on.
  void log(const std::string& line) const;

  // Orders and deposits that move with time; called with mu held.
  void advance(Time now);
  Time now() const;  // with mu held: the wall clock plus the control offset

  Error reset();  // takes mu and meta_mu_

  Releases releases;  // its own lock
  Updates updates;    // its own lock
  MagpieFeed magpie;  // built once, on first use

  std::mutex mu;
  State st;                              // guarded by mu
  std::chrono::seconds clock_offset{0};  // guarded by mu

 private:
  struct ActiveFault {
    int64_t id = 0;
    Fault fault;
    int seen = 0, hit = 0;
  };

  const Route* match(Request& req, bool& path_known) const;
  std::optional<ActiveFault> takeFault(const Request& req, const std::string& pattern);
  Reply faultReply(const Fault& f, Style style) const;
  // Runs the route under the state lock.
  Reply handle(const Route& route, Request& req, const std::string& pattern, Style style);
  // Waits `d`, or less when fault `id` is removed meanwhile; false when stopping.
  bool sleepFor(std::chrono::milliseconds d, int64_t id);

  Options options_;
  std::string scenario_text_;
  std::string base_url_;
  std::vector<Route> routes_;
  std::vector<std::pair<std::string, std::function<Reply(Site&, Request&)>>> control_routes_;

  mutable std::mutex meta_mu_;
  std::condition_variable meta_cv_;
  bool stopping_ = false;                    // guarded by meta_mu_
  std::map<std::string, int64_t> counters_;  // guarded by meta_mu_
  std::vector<ActiveFault> faults_;          // guarded by meta_mu_
  int64_t next_fault_ = 1;                   // guarded by meta_mu_

  friend void addControlRoutes(Site& site);
};

void addControlRoutes(Site& site);

}  // namespace vel::standins::site
