#pragma once
// A service over the stand-in site, called through the bridge as the window's pages
// call it: the fixture of the integration tests in this folder.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "app/service.h"
#include "core/json.h"
#include "fakes.h"
#include "platform/client.h"
#include "standins/site/server.h"
#include "testsupport/temp_dir.h"

namespace vel::app::testing {

class SiteBridgeTest : public ::testing::Test {
 protected:
  standins::site::Server site;
  vel::testing::TempDir tmp;
  std::shared_ptr<platform::Client> client;
  std::unique_ptr<Service> service;
  std::shared_ptr<const Handler> handler;
  std::string secret;
  std::vector<std::string> answers;  // every body the bridge gave, in order

  // A test's own service options, on top of a fixture-mode service over the site.
  virtual void configure(Options&) {}
  // The site's scenario as JSON text; empty: the shipped one.
  virtual std::string scenario() const { return {}; }

  void SetUp() override {
    standins::site::Options o;
    o.log = false;
    o.scenario = scenario();
    ASSERT_TRUE(site.Start(o));
    client = platform::Client::New(site.baseUrl());
    startService();
  }

  void TearDown() override {
    if (service) {
      EXPECT_FALSE(service->Close());
    }
    site.Stop();
  }

  // (Re)starts the service over `client` and takes the page's secret from it.
  void startService() {
    Options options = offlineOptions(tmp.path());
    options.platform = client;
    options.fixture = true;
    configure(options);
    service = Service::New(std::move(options)).value();
    handler = service->MakeHandler({}).value();
    secret.clear();
    std::string boot = call("GET", "/bootstrap.js").body;
    size_t at = boot.find("\"session\":\"");
    ASSERT_NE(at, std::string::npos) << boot;
    secret = boot.substr(at + 11, 64);
  }

  // The bridge's answer to `method target`, sent with the page's secret.
  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.headers.add("Host", "127.0.0.1:1");
    if (!secret.empty()) r.headers.add("X-Vellor-Session", secret);
    r.body = body;
    HttpResponse res = handler->serve(r);
    answers.push_back(res.body);
    return res;
  }
  HttpResponse serve(const std::string& target) { return call("GET", target); }
  // The whole envelope of a bridge call.
  json::Value answer(const std::string& method, const std::string& target,
                     const std::string& body = "") {
    HttpResponse res = call(method, target, body);
    auto v = json::parse(res.body);
    EXPECT_TRUE(v) << res.body;
    return v ? *v : json::Value();
  }
};

}  // namespace vel::app::testing
