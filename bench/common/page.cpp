/*
 * Signs in to a started program and records when each step finished. openPage takes the port and
 * launch token from the first stdout line, fetches the page resources through one Connection, then
 * posts the token for a session. A failed step ends the driver, so a returned PageSession has a
 * positive port and a non-empty session.
 */
#include "page.h"

#include <cstdlib>

#include "loopback_http.h"
#include "proc_stats.h"

namespace bench {

namespace {

// Sends one request; dies unless it answers `want`.
Response mustAnswer(Connection& c, const std::string& method, const std::string& target,
                    const std::string& body, int want, const std::string& what) {
  // exchange may have closed the connection after the previous answer, so it is reopened on
  // demand.
  if (!c.isOpen() && !c.open()) die("cannot connect to port " + std::to_string(c.port()));
  Response r;
  if (!c.exchange(httpRequest(method, target, c.port(), "", body), r) || r.status != want) {
    die(what + " did not answer " + std::to_string(want) + " (status " + std::to_string(r.status) +
        ")");
  }
  return r;
}

// The value of "name":"..." in a compact JSON record, or empty.
std::string member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t from = json.find(key);
  size_t to = from == std::string::npos ? from : json.find('"', from + key.size());
  // In {"session":"ab1"} the 11-character key starts at 1 and the closing quote is at 15, so 3
  // characters are taken from 12.
  return to == std::string::npos ? "" : json.substr(from + key.size(), to - from - key.size());
}

}  // namespace

PageSession openPage(Child& program, bool indexPage, int receiveLimitSeconds) {
  PageSession s;
  std::string line = program.firstLine(std::chrono::seconds(60));
  s.printed = Clock::now();
  const std::string prefix = "Velloran is serving at http://127.0.0.1:";
  size_t at = line.find("#launch=");
  // atoi stops at the first non-digit after the port; another prefix leaves the port 0, which the
  // next check rejects.
  if (line.starts_with(prefix)) s.port = std::atoi(line.c_str() + prefix.size());
  if (s.port <= 0 || at == std::string::npos) {
    die("no launch URL in the first line (\"" + line + "\"); stderr:\n" + program.errors());
  }
  const std::string token = line.substr(at + 8);

  Connection c(s.port, receiveLimitSeconds);
  if (indexPage) mustAnswer(c, "GET", "/", "", 200, "the index page");
  mustAnswer(c, "GET", "/bootstrap.js", "", 200, "/bootstrap.js");
  s.bootstrap_at = Clock::now();
  Response r =
      mustAnswer(c, "POST", "/launch", "{\"launch\":\"" + token + "\"}", 200, "POST /launch");
  s.traded_at = Clock::now();
  s.session = member(r.body, "session");
  if (s.session.empty()) die("no session in the answer of POST /launch");
  return s;
}

}  // namespace bench
