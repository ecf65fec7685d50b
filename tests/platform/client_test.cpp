// The calling paths: headers, the envelope, transport failures and what they mean for
// the caller, redaction, the answer limit, and the base rule.

#include "platform/client.h"
#include "testsupport/net.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "platform/base.h"
#include "platform/messages.h"
#include "site_fixture.h"

namespace vel::platform {
namespace {

using namespace std::chrono_literals;
using standins::site::Fault;
using standins::site::FaultKind;
using testing::apiOf;
using testing::kDemo;
using testing::kDemoPassword;

class ClientTest : public testing::SiteTest {};

TEST(ValidBase, AcceptsHttpsAnywhereAndHttpOnLoopback) {
  struct Case {
    const char* url;
    bool valid;
  } cases[] = {
      {"https://api.velloran.app", true},       {"https://api.velloran.app/", true},
      {"http://127.0.0.1:8080", true},          {"http://localhost:3000/", true},
      {"http://api.velloran.app", false},       {"http://10.0.0.1:8080", false},
      {"https://api.velloran.app/api", false},  {"https://api.velloran.app/?x=1", false},
      {"https://api.velloran.app/#top", false}, {"https://user:pw@api.velloran.app", false},
      {"ftp://api.velloran.app", false},        {"https://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ValidBase(c.url), c.valid);
  }
}

TEST_F(ClientTest, SendsTheClientHeadersAndTheBearerOnlyWithASession) {
  auto client = newClient();
  // The blanks and the line break must be trimmed: the version goes into header values, where a
  // line break would end the header. Both headers below expect a bare 1.4.2.
  client->SetVersion("  1.4.2\n");
  signIn(*client);
  ASSERT_TRUE(client->Groups(ctx_));

  auto login = tap_->requestsTo("/api/v1/auth/login").at(0);
  auto groups = tap_->requestsTo("/api/v1/groups/available").at(0);
  // The login has no session yet and the groups call has one, so the pair shows which headers do
  // not depend on signing in.
  for (const auto* r : {&login, &groups}) {
    EXPECT_EQ(core::headerValue(r->headers, "Accept"), "application/json");
    EXPECT_EQ(core::headerValue(r->headers, "Accept-Language"), "zh-CN");
    EXPECT_EQ(core::headerValue(r->headers, "User-Agent"), "Velloran-Desktop/1.4.2");
    EXPECT_EQ(core::headerValue(r->headers, "X-Vellor-Version"), "1.4.2");
  }
  EXPECT_EQ(login.url, site().baseUrl() + "/api/v1/auth/login");  // the base lost its "/"
  EXPECT_EQ(core::headerValue(login.headers, "Content-Type"), "application/json");
  EXPECT_FALSE(core::headerValue(login.headers, "Authorization"));
  // The groups call is a GET without a body, so it declares no content type.
  EXPECT_FALSE(core::headerValue(groups.headers, "Content-Type"));
  auto bearer = core::headerValue(groups.headers, "Authorization");
  ASSERT_TRUE(bearer);
  EXPECT_TRUE(core::startsWith(*bearer, "Bearer vat_"));

  // Checks the options of every request made so far, the login included. 4194304 bytes is 4 MiB,
  // the limit that the oversized answer further down goes past.
  for (const auto& o : tap_->options()) {
    EXPECT_EQ(o.timeout, std::chrono::seconds(30));
    EXPECT_EQ(o.redirects, core::Redirects::refuse);
    EXPECT_EQ(o.max_body, 4194304u);
  }
}

// SetVersion is not called here, so the agent falls back to 0.1 and the version header is left out
// altogether instead of being sent empty.
TEST_F(ClientTest, WithoutAVersionTheAgentSaysZeroPointOne) {
  auto client = newClient();
  ASSERT_TRUE(client->SignupSettings(ctx_));
  auto r = tap_->requests().at(0);
  EXPECT_EQ(core::headerValue(r.headers, "User-Agent"), "Velloran-Desktop/0.1");
  EXPECT_FALSE(core::headerValue(r.headers, "X-Vellor-Version"));
}

// The client makes up this 401 itself. notSent() is what tells it from a 401 the site gave, and
// the empty tap proves that nothing went out.
TEST_F(ClientTest, ACallWhileSignedOutNeverReachesTheNetwork) {
  auto client = newClient();
  auto groups = client->Groups(ctx_);
  ASSERT_FALSE(groups);
  const auto& api = apiOf(groups.error());
  EXPECT_EQ(api.status(), 401);
  EXPECT_EQ(api.message(), msg::kSignInFirst);
  EXPECT_TRUE(api.notSent());
  EXPECT_TRUE(tap_->requests().empty());
}

// How each kind of answer (or its absence) reaches the caller.
TEST_F(ClientTest, FailuresSayWhatBecameOfTheRequest) {
  using core::Delivery;
  // Delivery tells the caller whether the request may have taken effect. A redirect, a rate limit
  // or a 400 refusal counts as answered, so nothing was done. A lost connection, a body that is no
  // valid envelope or a 503 counts as sent, with the outcome unknown, even though the 503 carries
  // a proper reason. Only the lost POST warns that the action may be done, since repeating a GET
  // changes nothing.
  struct Case {
    const char* name;
    Fault fault;
    bool post;  // ForgotPassword (POST) instead of SignupSettings (GET)
    int status;
    std::string reason, message;
    Delivery delivery;
  } cases[] = {
      {"connection closed after a GET was read",
       {.route = "*", .kind = FaultKind::close},
       false,
       0,
       "",
       msg::kNoAnswer,
       Delivery::sent},
      {"connection closed after a POST was read",
       {.route = "*", .kind = FaultKind::close},
       true,
       0,
       "",
       msg::kNoAnswerMaybeDone,
       Delivery::sent},
      // The site moved: it answered, and nothing was done.
      {"redirect of a GET",
       {.route = "*", .kind = FaultKind::redirect},
       false,
       302,
       "",
       msg::kRedirected,
       Delivery::answered},
      {"redirect of a POST",
       {.route = "*", .kind = FaultKind::redirect},
       true,
       302,
       "",
       msg::kRedirected,
       Delivery::answered},
      {"rate limited",
       {.route = "*", .kind = FaultKind::rate_limit},
       true,
       429,
       "RATE_LIMITED",
       msg::kRateLimited,
       Delivery::answered},
      {"HTML instead of the API",
       {.route = "*", .kind = FaultKind::html},
       false,
       502,
       "",
       "站点未返回有效接口数据（HTTP 502）",
       Delivery::sent},
      {"envelope without code",
       {.route = "*", .kind = FaultKind::no_code},
       false,
       200,
       "",
       "站点未返回有效接口数据（HTTP 200）",
       Delivery::sent},
      {"site refusal 400",
       {.route = "*", .status = 400, .reason = "EMAIL_NOT_CONFIGURED", .message = " no mail "},
       true,
       400,
       "EMAIL_NOT_CONFIGURED",
       "no mail",
       Delivery::answered},
      {"site failure 503",
       {.route = "*", .status = 503, .reason = "SERVICE_UNAVAILABLE"},
       true,
       503,
       "SERVICE_UNAVAILABLE",
       "injected fault",
       Delivery::sent},
  };
  auto client = newClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The faults match any route, so one left over from the previous row could answer in place of
    // this row's.
    site().ClearFaults();
    addFault(c.fault);
    // Neither call needs a session, so no login has to get past the fault first.
    Error e = c.post ? client->ForgotPassword(ctx_, kDemo) : client->SignupSettings(ctx_).error();
    ASSERT_TRUE(e);
    const auto& api = apiOf(e);
    EXPECT_EQ(api.status(), c.status);
    EXPECT_EQ(api.reason(), c.reason);
    EXPECT_EQ(api.message(), c.message);
    EXPECT_EQ(api.delivery(), c.delivery);
    // uncertain() must hold for exactly the sent rows; the connection was made in all of them, so
    // notSent() is false throughout.
    EXPECT_EQ(api.uncertain(), c.delivery == Delivery::sent);
    EXPECT_FALSE(api.notSent());
  }
}

TEST_F(ClientTest, ARefusedRedirectIsNeverFollowed) {
  auto client = newClient();
  signIn(*client);
  // Added after signing in and tied to one route, so the login itself is not redirected.
  addFault({.route = "/api/v1/groups/available", .kind = FaultKind::redirect});
  auto groups = client->Groups(ctx_);
  ASSERT_FALSE(groups);
  // The transport's reason stays in the chain for whoever needs the detail.
  auto* http = groups.error().as<core::HttpError>();
  // Checked with ASSERT because the next line dereferences the pointer.
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->message(), msg::kRedirected);
  EXPECT_EQ(tap_->requestsTo("elsewhere").size(), 0u);
  // One request at the site shows that the refused redirect was not retried either.
  EXPECT_EQ(count("GET /api/v1/groups/available"), 1);
}

TEST_F(ClientTest, ARefusedConnectionIsNotSent) {
  // Nothing listens on this port, so the connection fails before any part of a request can leave.
  // That is why GET and POST share one message here, unlike the connections closed after reading,
  // where the POST gets a wording of its own.
  auto client = Client::New(core::format("http://127.0.0.1:%d", vel::testing::unusedLoopbackPort()),
                            nullptr, tap_);
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    Error e = post ? client->ForgotPassword(ctx_, kDemo) : client->SignupSettings(ctx_).error();
    const auto& api = apiOf(e);
    EXPECT_EQ(api.message(), msg::kUnreachable);
    EXPECT_TRUE(api.notSent());
    EXPECT_FALSE(api.uncertain());
    EXPECT_EQ(api.status(), 0);
  }
}

TEST_F(ClientTest, TheCallersDeadlineEndsAnExchangeAndStaysRecognisable) {
  auto client = newClient();
  // The 5000 ms delay far exceeds the caller's 200 ms, and 200 ms is far below the client's own 30
  // s. Only the caller's deadline can therefore end this exchange.
  addFault({.route = "/api/v1/settings/public", .kind = FaultKind::delay, .delay_ms = 5000});
  auto [ctx, cancel] = withTimeout(ctx_, 200ms);
  auto settings = client->SignupSettings(ctx);
  cancel();
  ASSERT_FALSE(settings);
  EXPECT_TRUE(settings.error().cancelled());
  // The request had already reached the site when time ran out, so a cancelled call still counts
  // as one that may have been carried out.
  EXPECT_TRUE(apiOf(settings.error()).uncertain());
}

TEST_F(ClientTest, EnvelopeCodesAndData) {
  // Each body goes to both calls, which separates a bad envelope from bad data: with
  // {"code":0,"data":null} SignupSettings fails and ForgotPassword succeeds. A text code serves as
  // the reason unless a reason field is present, so code X with reason Y gives Y. A null, blank or
  // fractional code means the body is no envelope at all, while 1001 is an ordinary refusal. Code
  // 0 does not rescue an HTTP 400.
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool settings_ok;  // SignupSettings (reads data)
    bool forgot_ok;    // ForgotPassword (ignores data)
    std::string reason, message;
  } cases[] = {
      {"text code with HTTP 200", 200, R"({"code":"INVALID_CREDENTIALS","message":"bad"})", false,
       false, "INVALID_CREDENTIALS", "bad"},
      {"text code beside a reason", 200, R"({"code":"X","reason":"Y","message":""})", false, false,
       "Y", msg::kRequestFailed},
      {"blank text code", 200, R"({"code":"  ","data":{}})", false, false, "",
       "站点未返回有效接口数据（HTTP 200）"},
      {"null code", 200, R"({"code":null,"data":{}})", false, false, "",
       "站点未返回有效接口数据（HTTP 200）"},
      {"fractional code", 200, R"({"code":0.5,"data":{}})", false, false, "",
       "站点未返回有效接口数据（HTTP 200）"},
      {"non-zero code", 200, R"({"code":1001,"reason":"R","message":"m"})", false, false, "R", "m"},
      {"code 0 but HTTP 400", 400, R"({"code":0,"message":"nope"})", false, false, "", "nope"},
      {"data null", 200, R"({"code":0,"message":"ok","data":null})", false, true, "",
       msg::kMissingData},
      {"data missing", 200, R"({"code":0})", false, true, "", msg::kMissingData},
      {"data of another shape", 200, R"({"code":0,"data":[1,2]})", false, true, "",
       msg::kIncompatible},
      {"trailing bytes", 200, R"({"code":0,"data":{}} x)", false, false, "",
       "站点未返回有效接口数据（HTTP 200）"},
      {"ok", 200, R"({"code":0,"data":{"promo_code_enabled":true}})", true, true, "", ""},
  };
  auto client = newClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site().ClearFaults();
    answer("*", c.status, c.body);
    auto settings = client->SignupSettings(ctx_);
    Error forgot = client->ForgotPassword(ctx_, kDemo);
    EXPECT_EQ(static_cast<bool>(settings), c.settings_ok);
    EXPECT_EQ(!forgot, c.forgot_ok);
    // The reason and message columns describe the SignupSettings error only; for ForgotPassword
    // just success or failure is compared.
    if (!settings) {
      EXPECT_EQ(apiOf(settings.error()).reason(), c.reason);
      EXPECT_EQ(apiOf(settings.error()).message(), c.message);
    }
  }
}

TEST_F(ClientTest, AnAnswerBeyondFourMebibytesIsNotRead) {
  auto client = newClient();
  // The filler alone is 4 << 20 = 4194304 bytes, so the JSON around it pushes the body over the
  // limit. The body is valid, so nothing but its size can make the call fail.
  std::string big = R"({"code":0,"data":{"contact_info":")" + std::string(4 << 20, 'a') + R"("}})";
  answer("/api/v1/settings/public", 200, big);
  auto settings = client->SignupSettings(ctx_);
  ASSERT_FALSE(settings);
  EXPECT_EQ(apiOf(settings.error()).message(), "站点未返回有效接口数据（HTTP 200）");
}

TEST_F(ClientTest, SecretsTheSiteEchoesAreRedacted) {
  auto client = newClient(store_);
  const std::string password = "hunter2-Secret!";
  // With count 1 the fault is used up by the first login, which lets the real login further down
  // through.
  addFault({.route = "/api/v1/auth/login",
            .status = 401,
            .reason = "INVALID_CREDENTIALS",
            .message = "wrong password " + password + " for " + kDemo,
            .count = 1});
  auto user = client->Login(ctx_, kDemo, password, false);
  ASSERT_FALSE(user);
  // Only the password is replaced; the account name was sent along with it but stays readable.
  EXPECT_EQ(apiOf(user.error()).message(), std::string("wrong password [redacted] for ") + kDemo);

  // The bearer token of an authenticated call, and the tokens of a reset.
  ASSERT_TRUE(client->Login(ctx_, kDemo, kDemoPassword, true));
  // Taken from the store so that the fault can quote the very token the client sends with its next
  // call.
  const std::string access = store_->saved()->access_token;
  addFault({.route = "/api/v1/groups/available",
            .status = 400,
            .message = "token " + access + " is odd",
            .count = 1});
  EXPECT_EQ(apiOf(client->Groups(ctx_).error()).message(), "token [redacted] is odd");

  // A renewal's refusal quoting the access token it was not sent.
  addFault({.route = "/api/v1/user/profile", .status = 401, .reason = "TOKEN_EXPIRED", .count = 1});
  // Me is refused with an expired token, which makes the client renew the session, and this fault
  // refuses the renewal. The error Me returns is the renewal's, so the access token must be
  // redacted there although that request did not carry it.
  addFault({.route = "/api/v1/auth/refresh",
            .status = 401,
            .reason = "REFRESH_TOKEN_REUSED",
            .message = "session of " + access + " ended",
            .count = 1});
  auto me = client->Me(ctx_);
  ASSERT_FALSE(me);
  EXPECT_EQ(apiOf(me.error()).message(), "session of [redacted] ended");

  // Both the reset token and the new password are arguments of this call, and each must be
  // replaced where the site repeats it.
  addFault({.route = "/api/v1/auth/reset-password",
            .status = 400,
            .message = "reset-token-123 / new-pass-456 refused",
            .count = 1});
  EXPECT_EQ(apiOf(client->ResetPassword(ctx_, kDemo, "reset-token-123", "new-pass-456")).message(),
            "[redacted] / [redacted] refused");
}

TEST_F(ClientTest, AnUncertain401IsNotReplayed) {
  auto client = newClient();
  signIn(*client);
  // An HTML body carries no envelope, so this 401 may come from something other than the API. It
  // does not prove that the token was refused, and the client neither renews the session nor sends
  // the call again.
  answer("/api/v1/groups/available", 401, "<html>unauthorized</html>", "GET", "text/html");
  auto groups = client->Groups(ctx_);
  ASSERT_FALSE(groups);
  EXPECT_EQ(apiOf(groups.error()).status(), 401);
  EXPECT_TRUE(apiOf(groups.error()).uncertain());
  EXPECT_EQ(count("GET /api/v1/groups/available"), 1);
  EXPECT_EQ(count("refresh.ok"), 0);
}

TEST_F(ClientTest, ARefused401IsReplayedOnceAfterARefresh) {
  auto client = newClient();
  signIn(*client);
  // Expires the token at the site only; the client still holds it and learns of it from the
  // refusal.
  ASSERT_TRUE(site().ExpireAccess(kDemo));
  auto groups = client->Groups(ctx_);
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_FALSE(groups->empty());
  EXPECT_EQ(count("refresh.ok"), 1);
  // The two requests are the refused one and its single replay with the renewed token.
  EXPECT_EQ(count("GET /api/v1/groups/available"), 2);
}

}  // namespace
}  // namespace vel::platform
