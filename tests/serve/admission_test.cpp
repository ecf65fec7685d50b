#include "serve/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace vel::serve {
namespace {

constexpr int kPort = 47615;

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;  // 0: taken
  std::string body = "";
  const char* method = "GET";
};

// The hostile-request table: every header combination a page of another local server,
// another site or a hand-made request can send, and what serve mode says to it.
TEST(ServeAdmission, HostileRequests) {
  const std::string self = "127.0.0.1:" + std::to_string(kPort);
  const Case cases[] = {
      {"plain request from a script", {{"Host", self}}, 0},
      {"the page's own call", {{"Host", self}, {"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}}, 0},
      {"address typed by the user", {{"Host", self}, {"Sec-Fetch-Site", "none"}}, 0},
      {"page of another local server", {{"Host", self}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"page of another site", {{"Host", self}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"unknown fetch site", {{"Host", self}, {"Sec-Fetch-Site", "somewhere"}}, 403},
      {"two fetch sites", {{"Host", self}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::HttpRequest req;
    req.method = c.method;
    req.path = "/local/state";
    for (const auto& [name, value] : c.headers) req.headers.add(name, value);
    req.body = c.body;
    auto refused = refusal(req, kPort);
    EXPECT_EQ(refused ? refused->status : 0, c.status);
    if (refused) {
      EXPECT_EQ(refused->headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(refused->headers.get("Cache-Control"), "no-store");
    }
  }
}

}  // namespace
}  // namespace vel::serve
