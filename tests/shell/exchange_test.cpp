/*
 * Tests how a page's request reaches a handler and how its answer is typed. bridgeRequest turns a
 * method, a URI and a header list into an app::HttpRequest or an error, HandlerSlot passes a
 * request to whichever handler is set, and responseContentType picks the type for the response.
 * Each step is tested alone with plain values, so neither a window nor a socket is involved. The
 * tables run under SCOPED_TRACE, which puts the case's name into a failure message.
 */
#include "shell/exchange.h"

#include <gtest/gtest.h>

namespace vel::shell {
namespace {

TEST(BridgeRequest, SplitsTheSchemeURIAsTheBridgeReadsIt) {
  struct Case {
    const char* name;
    const char* method;
    const char* uri;
    const char* want_method;
    const char* want_path;
    const char* want_query;
    const char* want_host;
  };
  // The path is decoded but the query is not: step%201.webp arrives as "step 1.webp", while
  // model=a%20b keeps its escape. Decoding the query this early would make an escaped & look like
  // a separator. An empty path becomes "/".
  const Case cases[] = {
      {"start page", "GET", "velloran://app/", "GET", "/", "", "app"},
      {"no path at all", "GET", "velloran://app", "GET", "/", "", "app"},
      {"missing method means GET", "", "velloran://app/index.html", "GET", "/index.html", "",
       "app"},
      {"query stays encoded", "GET", "velloran://app/local/usage?model=a%20b&part=x", "GET",
       "/local/usage", "model=a%20b&part=x", "app"},
      {"path is decoded", "HEAD", "velloran://app/guide/step%201.webp", "HEAD",
       "/guide/step 1.webp", "", "app"},
      {"port kept in Host", "POST", "velloran://app:8/local/open", "POST", "/local/open", "",
       "app:8"},
      {"foreign host reaches the bridge's check", "GET", "velloran://evil/local/state", "GET",
       "/local/state", "", "evil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = bridgeRequest(c.method, c.uri, {});
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_EQ(request->method, c.want_method);
    EXPECT_EQ(request->path, c.want_path);
    EXPECT_EQ(request->raw_query, c.want_query);
    EXPECT_EQ(request->headers.get("Host"), c.want_host);
    EXPECT_TRUE(request->body.empty());
    EXPECT_FALSE(request->body_cut);
  }
}

TEST(BridgeRequest, PassesHeadersButNeverTheirHost) {
  HeaderList headers = {{"Origin", "velloran://app"},
                        {"X-Vellor-Session", "s3cret"},
                        {"Content-Type", "application/json"},
                        {"Host", "localhost"},
                        {"Accept", "a"},
                        {"Accept", "b"}};
  auto request = bridgeRequest("POST", "velloran://app/local/session", headers);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers.get("origin"), "velloran://app");
  EXPECT_EQ(request->headers.get("X-Vellor-Session"), "s3cret");
  EXPECT_EQ(request->headers.get("Content-Type"), "application/json");
  // A page cannot pose as a loopback client by sending its own Host.
  EXPECT_EQ(request->headers.get("Host"), "app");
  // A lookup by name cannot show duplicates, so the whole list is counted: both Accept entries
  // must survive, while the Host passed in must be replaced by the URI's host, not kept beside it.
  int hosts = 0, accepts = 0;
  for (const auto& [name, value] : request->headers.all()) {
    if (name == "Host" || name == "host") ++hosts;
    if (name == "Accept") ++accepts;
  }
  EXPECT_EQ(hosts, 1);
  EXPECT_EQ(accepts, 2);
}

TEST(BridgeRequest, RefusesWhatIsNotAURI) {
  EXPECT_FALSE(bridgeRequest("GET", "", {}));
  // %zz is not a pair of hex digits; %00 is well formed but decodes to a zero byte. Either one
  // refuses the whole request.
  EXPECT_FALSE(bridgeRequest("GET", "velloran://app/%zz", {}));
  EXPECT_FALSE(bridgeRequest("GET", "velloran://app/a%00b", {}));
}

TEST(ResponseContentType, DeclaredTypeWinsOtherwiseTheBytesDecide) {
  // The explicit length keeps the zero bytes. Built from the bare literal, the string would end at
  // the first of them, right after the eight signature bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
  const std::string webp = std::string("RIFF\x24\0\0\0WEBPVP8L", 16) + std::string(24, '\0');
  struct Case {
    const char* name;
    const char* declared;
    std::string body;
    const char* want;
  };
  const Case cases[] = {
      {"declared html", "text/html; charset=utf-8", "<!doctype html>", "text/html; charset=utf-8"},
      {"declared beats the bytes", "text/plain; charset=utf-8", png, "text/plain; charset=utf-8"},
      {"png without a type", nullptr, png, "image/png"},
      {"webp without a type", nullptr, webp, "image/webp"},
      {"unknown bytes stay undeclared", nullptr, std::string("\x01\x02\x03\xff\xfe", 5), ""},
      {"empty body stays undeclared", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::HttpResponse response;
    // A null declared type leaves the header out altogether, which is when the body's bytes are
    // consulted.
    if (c.declared) response.headers.set("content-type", c.declared);
    response.body = c.body;
    EXPECT_EQ(responseContentType(response), c.want);
  }
}

// Echoes method and path under status 201, so a reply shows both that this handler ran and what it
// received.
class Echo : public app::Handler {
 public:
  app::HttpResponse serve(const app::HttpRequest& request) const override {
    app::HttpResponse response;
    response.status = 201;
    response.body = request.method + " " + request.path;
    return response;
  }
};

TEST(HandlerSlot, AnswersNotFoundUntilAHandlerIsSetAndAfterItIsRemoved) {
  HandlerSlot slot;
  app::HttpRequest request;
  request.method = "GET";
  request.path = "/";
  app::HttpResponse before = slot.serve(request);
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(before.body, "404 page not found\n");
  EXPECT_EQ(before.headers.get("Content-Type"), "text/plain; charset=utf-8");

  slot.set(std::make_shared<Echo>());
  app::HttpResponse during = slot.serve(request);
  EXPECT_EQ(during.status, 201);
  EXPECT_EQ(during.body, "GET /");

  slot.set(nullptr);
  EXPECT_EQ(slot.serve(request).status, 404);
}

}  // namespace
}  // namespace vel::shell
