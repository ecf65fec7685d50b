#include "page.h"

#include <cstdlib>

#include "loopback_http.h"
#include "proc_stats.h"

namespace bench {

namespace {

// GET target with the cookie (when there is one yet); dies unless it answers `want`.
Response mustGet(Connection& c, const std::string& target, const std::string& cookie, int want,
                 const std::string& what) {
  if (!c.isOpen() && !c.open()) die("cannot connect to port " + std::to_string(c.port()));
  Response r;
  std::string extra = cookie.empty() ? "" : "Cookie: " + cookie + "\r\n";
  if (!c.exchange(httpRequest("GET", target, c.port(), extra), r) || r.status != want) {
    die(what + " did not answer " + std::to_string(want) + " (status " + std::to_string(r.status) +
        ")");
  }
  return r;
}

}  // namespace

PageSession openPage(Child& program, bool indexPage, int receiveLimitSeconds) {
  PageSession s;
  std::string line = program.firstLine(std::chrono::seconds(60));
  s.printed = Clock::now();
  const std::string prefix = "Velloran is serving at http://127.0.0.1:";
  size_t at = line.find("?launch=");
  if (line.starts_with(prefix)) s.port = std::atoi(line.c_str() + prefix.size());
  if (s.port <= 0 || at == std::string::npos) {
    die("no launch URL in the first line (\"" + line + "\"); stderr:\n" + program.errors());
  }
  const std::string token = line.substr(at + 8);

  Connection c(s.port, receiveLimitSeconds);
  Response r = mustGet(c, "/?launch=" + token, "", 303, "the launch URL");
  std::string setCookie = r.header("set-cookie");
  s.cookie = setCookie.substr(0, setCookie.find(';'));
  if (!s.cookie.starts_with("vellor_launch=")) die("no launch cookie: " + setCookie);
  s.cookie_at = Clock::now();

  if (indexPage) mustGet(c, "/", s.cookie, 200, "the index page");

  r = mustGet(c, "/bootstrap.js", s.cookie, 200, "/bootstrap.js");
  s.bootstrap_at = Clock::now();
  const std::string key = "\"session\":\"";
  size_t from = r.body.find(key);
  size_t to = from == std::string::npos ? from : r.body.find('"', from + key.size());
  if (to == std::string::npos) die("no session in /bootstrap.js");
  s.session = r.body.substr(from + key.size(), to - from - key.size());
  return s;
}

}  // namespace bench
