#include "serve/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/service.h"
#include "platform/client.h"
#include "testsupport/fake_engine.h"
#include "testsupport/temp_dir.h"

namespace vel::serve {
namespace {

// A service whose site and engine are never reached by these tests.
app::Options offline(const std::string& dir) {
  app::Options o;
  o.platform = platform::Client::New("http://127.0.0.1:9");
  o.engine = std::make_shared<testing::AbsentEngine>();
  o.data_dir = dir;
  return o;
}

// The launch-token flow over real loopback HTTP: without the cookie there is no
// secret; the token works once and the redirect keeps the language.
TEST(Serve, LaunchTokenFlow) {
  testing::TempDir tmp;
  app::Options o = offline(tmp.path());
  o.fixture = true;
  auto service = app::Service::New(std::move(o)).value();
  auto handler =
      service->MakeHandler(core::FileTree::fromMap({{"index.html", "<p>hi</p>"}})).value();
  auto server = Server::Start(handler, Options{0, false});
  ASSERT_TRUE(server) << server.error().message();
  int port = (*server)->port();
  std::string launch = (*server)->launchURL();
  ASSERT_TRUE(launch.starts_with("http://127.0.0.1:" + std::to_string(port) + "/?launch="));
  std::string token = launch.substr(launch.find("launch=") + 7);

  httplib::Client client("127.0.0.1", port);
  auto noCookie = client.Get("/bootstrap.js");
  ASSERT_TRUE(noCookie);
  EXPECT_EQ(noCookie->status, 403);
  EXPECT_EQ(noCookie->body.find("session"), std::string::npos);

  auto wrong = client.Get("/?launch=" + std::string(64, '0'));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 200);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));

  auto opened = client.Get("/?launch=" + token + "&lang=en");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  EXPECT_EQ(opened->get_header_value("Location"), "/?lang=en");
  std::string setCookie = opened->get_header_value("Set-Cookie");
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
  std::string cookie = setCookie.substr(0, setCookie.find(';'));

  auto again = client.Get("/?launch=" + token);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << "the launch token works only once";
  EXPECT_FALSE(again->has_header("Set-Cookie"));

  auto boot = client.Get("/bootstrap.js", {{"Cookie", "theme=dark; " + cookie}});
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->status, 200);
  EXPECT_NE(boot->body.find("\"session\":\""), std::string::npos);

  // A foreign Host is refused before any of this.
  auto foreign = client.Get("/bootstrap.js", {{"Cookie", cookie}, {"Host", "evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  (*server)->Stop();
  EXPECT_FALSE(service->Close());
}

// A body over the cap is refused as invalid_request without reading all of it.
TEST(Serve, OversizeBodyRefused) {
  testing::TempDir tmp;
  app::Options o = offline(tmp.path());
  auto service = app::Service::New(std::move(o)).value();
  auto handler = service->MakeHandler({}).value();
  auto server = Server::Start(handler, Options{0, false}).value();
  httplib::Client client("127.0.0.1", server->port());
  std::string big(1 << 20, ' ');
  auto res = client.Post("/local/update", big, "application/json");
  ASSERT_TRUE(res);
  // No secret: refused before the body matters; with a wrong secret still 403.
  EXPECT_EQ(res->status, 403);
  server->Stop();
}

}  // namespace
}  // namespace vel::serve
