/*
 * Feeds one table of hand-built requests to refusal() and compares the status it answers with the
 * one each row expects. No server or socket is involved: a row's headers, body and method are
 * copied into an app::HttpRequest, and the port is passed beside it. Nearly every refused row
 * changes one thing from an accepted one, so a failure points at a single rule. Bad Host, Origin
 * or Sec-Fetch-Site values expect 403, and bodies not declared as JSON expect 415.
 */
#include "serve/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace vel::serve {
namespace {

// Nothing listens here; the number only has to match between the rows and the refusal() call, and
// differ from the port 1 used by the "another port" rows.
constexpr int kPort = 47615;

// Rows fill this by position, so the field order matters; body and method come last so that
// header-only rows can leave them out.
struct Case {
  const char* name;
  // A list of pairs, not a map, because rows such as "the same Host twice" need a repeated name
  // kept.
  std::vector<std::pair<std::string, std::string>> headers;
  int status;  // 0: taken
  std::string body = "";
  const char* method = "GET";
};

// The hostile-request table: every header combination a page of another local server,
// another site or a hand-made request can send, and what serve mode says to it.
TEST(ServeAdmission, HostileRequests) {
  const std::string port = std::to_string(kPort);
  const std::string self = "127.0.0.1:" + port;
  const Case cases[] = {
      {"plain request from a script", {{"Host", self}}, 0},
      {"the page's own call",
       {{"Host", self}, {"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}},
       0},
      {"address typed by the user", {{"Host", self}, {"Sec-Fetch-Site", "none"}}, 0},
      {"page of another local server", {{"Host", self}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"page of another site", {{"Host", self}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"unknown fetch site", {{"Host", self}, {"Sec-Fetch-Site", "somewhere"}}, 403},
      {"two fetch sites",
       {{"Host", self}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}},
       403},
      // Host
      {"localhost", {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 0},
      {"IPv6 loopback", {{"Host", "[::1]:" + port}, {"Origin", "http://[::1]:" + port}}, 0},
      {"the window's own host name", {{"Host", "app"}}, 403},
      {"the window's host name with a port", {{"Host", "app:" + port}}, 403},
      {"a rebinding name", {{"Host", "evil.example:" + port}}, 403},
      {"no Host", {}, 403},
      {"two Hosts", {{"Host", self}, {"Host", "evil.example"}}, 403},
      {"the same Host twice", {{"Host", self}, {"Host", self}}, 403},
      // Origin: scheme, host and port all this server's
      {"origin on another port", {{"Host", self}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"origin without a port", {{"Host", self}, {"Origin", "http://127.0.0.1"}}, 403},
      {"origin over https", {{"Host", self}, {"Origin", "https://" + self}}, 403},
      {"origin of another loopback name",
       {{"Host", self}, {"Origin", "http://localhost:" + port}},
       403},
      {"origin with a user", {{"Host", self}, {"Origin", "http://u@" + self}}, 403},
      {"origin null", {{"Host", self}, {"Origin", "null"}}, 403},
      {"two origins",
       {{"Host", self}, {"Origin", "http://" + self}, {"Origin", "http://127.0.0.1:1"}},
       403},
      {"host and origin on another port alike",
       {{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1:1"}},
       403},
      // Bodies
      {"JSON body", {{"Host", self}, {"Content-Type", "application/json"}}, 0, "{}", "POST"},
      {"JSON body with a charset",
       {{"Host", self}, {"Content-Type", "application/json; charset=utf-8"}},
       0,
       "{}",
       "POST"},
      {"no body, no type", {{"Host", self}}, 0, "", "POST"},
      {"text body", {{"Host", self}, {"Content-Type", "text/plain"}}, 415, "{}", "POST"},
      {"form body",
       {{"Host", self}, {"Content-Type", "application/x-www-form-urlencoded"}},
       415,
       "a=1",
       "POST"},
      {"body without a type", {{"Host", self}}, 415, "{}", "POST"},
      {"two types",
       {{"Host", self}, {"Content-Type", "application/json"}, {"Content-Type", "text/plain"}},
       415,
       "{}",
       "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::HttpRequest req;
    req.method = c.method;
    req.path = "/local/state";
    for (const auto& [name, value] : c.headers) req.headers.add(name, value);
    req.body = c.body;
    // An empty result means the request is taken and counts as 0 below, the value such rows carry
    // in `status`.
    auto refused = refusal(req, kPort);
    EXPECT_EQ(refused ? refused->status : 0, c.status);
    if (refused) {
      // Whatever the reason for it, a refusal must be plain text and must not be stored by a
      // cache.
      EXPECT_EQ(refused->headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(refused->headers.get("Cache-Control"), "no-store");
    }
  }
}

}  // namespace
}  // namespace vel::serve
