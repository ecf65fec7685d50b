// The deposit service on the plain path: softening of the configuration read, the
// picture rule, and plain refusals.

#include "platform/usdt.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "platform/client.h"
#include "platform/messages.h"
#include "site_fixture.h"

namespace vel::platform {
namespace {

using namespace std::chrono_literals;
using standins::site::Fault;
using standins::site::FaultKind;
using testing::apiOf;

class UsdtTest : public testing::SignedInTest {};

// A failure that suggests the service is missing or broken still gives a successful result, with
// `visible` false, so one broken part costs the page only this option. A 403, a deadline that
// passes and a missing sign-in stay errors, because they concern the caller.
TEST_F(UsdtTest, ConfigurationFailuresOnlyHideTheOption) {
  auto shown = client_->USDTEmbedConfig(ctx_);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_TRUE(shown->visible);

  struct Case {
    const char* name;
    Fault fault;
    // True when the read must fail; false when it must succeed with the option hidden.
    bool error;
  } cases[] = {
      {"site failure", {.route = "/usdt-pay/*", .status = 500}, false},
      {"no such service", {.route = "/usdt-pay/*", .status = 404}, false},
      {"not JSON", {.route = "/usdt-pay/*", .kind = FaultKind::html}, false},
      {"no answer", {.route = "/usdt-pay/*", .kind = FaultKind::close}, false},
      {"forbidden", {.route = "/usdt-pay/*", .status = 403}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one wildcard route, so a fault left from the row before could answer in place
    // of this one.
    site().ClearFaults();
    addFault(c.fault);
    auto config = client_->USDTEmbedConfig(ctx_);
    if (c.error) {
      ASSERT_FALSE(config);
      EXPECT_EQ(apiOf(config.error()).status(), 403);
    } else {
      ASSERT_TRUE(config) << config.error().message();
      EXPECT_FALSE(config->visible);
    }
  }

  // The site would answer after 3000 ms, but the context ends after 100 ms. The read must report
  // the cancellation; softening it to hidden would pass off an impatient caller as a missing
  // service.
  site().ClearFaults();
  addFault({.route = "/usdt-pay/*", .kind = FaultKind::delay, .delay_ms = 3000});
  auto [ctx, cancel] = withTimeout(ctx_, 100ms);
  auto late = client_->USDTEmbedConfig(ctx);
  cancel();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().cancelled());

  // This client never signed in, so the 401 must come through and not be softened as the 404 above
  // is.
  auto signedOut = newClient()->USDTEmbedConfig(ctx_);
  ASSERT_FALSE(signedOut);
  EXPECT_EQ(apiOf(signedOut.error()).status(), 401);
}

// A picture that is not an inline PNG is cleared, while its chain stays in the list.
TEST_F(UsdtTest, BootstrapKeepsOnlyInlinePngPictures) {
  auto boot = client_->USDTBootstrap(ctx_);
  ASSERT_TRUE(boot) << boot.error().message();
  ASSERT_FALSE(boot->chains.empty());
  for (const auto& chain : boot->chains) {
    ASSERT_TRUE(chain.qr_data_url) << chain.id;
    EXPECT_TRUE(core::startsWith(*chain.qr_data_url, "data:image/png;base64,"));
  }

  // One chain for each outcome: a remote address and an inline SVG lose their picture, the inline
  // PNG keeps it. The null `deposits` must decode as an empty list, not as an error.
  answer("/usdt-pay/api/bootstrap", 200,
         R"({"user":{"id":1},"chains":[)"
         R"({"id":"a","qr_data_url":"https://elsewhere.velloran.test/qr.png"},)"
         R"({"id":"b","qr_data_url":"data:image/svg+xml;base64,PHN2Zz4="},)"
         R"({"id":"c","qr_data_url":"data:image/png;base64,iVBORw0KGgo="}],"deposits":null})");
  auto edited = client_->USDTBootstrap(ctx_);
  ASSERT_TRUE(edited) << edited.error().message();
  // Asserted, not expected, because the lines below index up to 2.
  ASSERT_EQ(edited->chains.size(), 3u);
  EXPECT_FALSE(edited->chains[0].qr_data_url);
  EXPECT_FALSE(edited->chains[1].qr_data_url);
  EXPECT_EQ(edited->chains[2].qr_data_url, "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_TRUE(edited->deposits.empty());
  // Re-encoded for the window, a cleared picture is left out.
  EXPECT_EQ(json::encode(edited->chains[0]).find("qr_data_url"), std::string::npos);
}

TEST_F(UsdtTest, StatusAndPlainRefusals) {
  auto status = client_->USDTStatus(ctx_);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_DOUBLE_EQ(status->balance, 42.5);

  // Taken from the request just recorded, so it must follow a signed-in call. The echo row puts it
  // in the error body to prove that the token is redacted in both `message` and `words`.
  const std::string bearer = lastBearer();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
    // In these rows a 4xx is a definite refusal, while the 502 and a 200 that cannot be read leave
    // open what the service did.
    bool uncertain;
    std::string words = {};  // the service's own, apart from this program's fallback text
  } cases[] = {
      {"error text", 400, R"({"error":"  chain paused  ","message":"ignored"})", "chain paused",
       false, "chain paused"},
      {"message text", 409, R"({"message":"busy"})", "busy", false, "busy"},
      {"nothing readable", 502, "<html></html>", "站点请求失败（HTTP 502）", true},
      {"echoed token", 400, R"({"error":"bad token )" + bearer + R"("})", "bad token [redacted]",
       false, "bad token [redacted]"},
      {"success that does not decode", 200, R"({"balance":"lots"})", msg::kDepositIncompatible,
       true},
      {"success that is not JSON", 200, "ok", msg::kDepositIncompatible, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site().ClearFaults();
    answer("/usdt-pay/api/status", c.status, c.body);
    auto s = client_->USDTStatus(ctx_);
    ASSERT_FALSE(s);
    const auto& api = apiOf(s.error());
    EXPECT_EQ(api.message(), c.message);
    EXPECT_EQ(api.status(), c.status);
    EXPECT_EQ(api.uncertain(), c.uncertain);
    EXPECT_EQ(api.reason(), "");
    // Empty when the message is this program's own fallback, as for the 502 without readable text.
    EXPECT_EQ(api.words(), c.words);
  }
}

}  // namespace
}  // namespace vel::platform
