// The stand-in site over real HTTP: sessions, keys, orders, sign-up and recovery, faults.

#include "standins/site/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/crypto.h"
#include "core/json.h"
#include "core/url.h"
#include "standins/common/stamp.h"
#include "standins/site/magpie_feed.h"

namespace vel::standins::site {
namespace {

using json::Value;

// The account login() uses unless told otherwise. Tests lean on its data in the site: its user id
// is 1, and its keys fill more than one page of 100.
constexpr const char* kDemo = "demo@velloran.test";
constexpr const char* kDemoPassword = "velloran-demo";

// One HTTP exchange reduced to what the tests compare. The body stays null when the answer is not
// JSON, while raw keeps the bytes as they came, for messages, file downloads and checksums.
struct Answer {
  int status = 0;  // 0: no answer at all
  Value body;
  std::string raw, content_type;
};

// Starts a new site for each test, so counters, faults, tokens and orders from one test cannot
// reach another. call() goes over real HTTP, while server_ gives direct access to counters, faults
// and mailed codes that a client could not see.
class StandinSite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The control routes are switched on because some tests set their faults through them over
    // HTTP. Start() yields the port or an error, and a failed start ends the test here.
    auto port = server_.Start({.control = true, .log = false});
    ASSERT_TRUE(port) << port.error().message();
  }

  // Sends one request and does not record failures itself, so tests can expect refusals. The body
  // is used for POST alone, and a method other than GET or POST is sent as DELETE. An empty token
  // leaves out the Authorization header, and the headers are a copy that can be extended.
  Answer call(const std::string& method, const std::string& path, const Value& body = nullptr,
              const std::string& token = "", httplib::Headers headers = {}) {
    // A new client for each call, so a connection that a fault has closed cannot disturb the next
    // one. Redirects are not followed by default, which lets a test see a 302 itself.
    httplib::Client client(server_.baseUrl());
    client.set_read_timeout(10, 0);
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    httplib::Result r = method == "GET" ? client.Get(path, headers)
                        : method == "POST"
                            ? client.Post(path, headers, json::dump(body), "application/json")
                            : client.Delete(path, headers);
    Answer a;
    // A connection that ends without an answer leaves status at 0, which the fault tests expect by
    // that number.
    if (!r) return a;
    a.status = r->status;
    a.raw = r->body;
    a.content_type = r->get_header_value("Content-Type");
    // HTML pages, feeds and files do not parse as JSON; that is no failure here, and the test
    // reads raw instead.
    auto parsed = json::parse(r->body);
    if (parsed) a.body = *parsed;
    return a;
  }

  // Signs in and returns the token pair's data.
  Value login(const std::string& email = kDemo, const std::string& password = kDemoPassword) {
    // A refused login is recorded with the raw answer as its message, but the test runs on, so
    // what follows may fail as well.
    Answer a = call("POST", "/api/v1/auth/login", {{"email", email}, {"password", password}});
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body["data"];
  }

  // Gives an empty string when the answer carries no reason, so comparing it with an expected one
  // fails cleanly.
  static std::string reason(const Answer& a) { return a.body.value("reason", ""); }

  Server server_;
};

TEST_F(StandinSite, RefreshRotatesThePairAndLogoutRevokesIt) {
  Value s = login();
  ASSERT_TRUE(s["access_token"].is_string());
  EXPECT_EQ(s["user"]["email"], kDemo);
  EXPECT_GT(s["expires_in"].get<int64_t>(), 0);
  EXPECT_EQ(call("GET", "/api/v1/user/profile", nullptr, s["access_token"]).body["data"]["id"], 1);

  Answer refreshed = call("POST", "/api/v1/auth/refresh", {{"refresh_token", s["refresh_token"]}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.raw;
  Value next = refreshed.body["data"];
  // The refresh token is replaced as well as the access token, so a client has to store both after
  // each refresh.
  EXPECT_NE(next["refresh_token"], s["refresh_token"]);
  EXPECT_EQ(call("GET", "/api/v1/user/profile", nullptr, next["access_token"]).status, 200);

  // Logout is given the refresh token only, yet the access token of the same pair stops working
  // too, as the next check shows.
  ASSERT_EQ(call("POST", "/api/v1/auth/logout", {{"refresh_token", next["refresh_token"]}}).status,
            200);
  Answer after = call("GET", "/api/v1/user/profile", nullptr, next["access_token"]);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(call("POST", "/api/v1/auth/refresh", {{"refresh_token", next["refresh_token"]}}).status,
            401);
  // Two counters with different meanings: the named event counts the one refresh that succeeded,
  // and the route counter counts both calls, the refused one included.
  EXPECT_EQ(server_.Count("refresh.ok"), 1);
  EXPECT_EQ(server_.Count("POST /api/v1/auth/refresh"), 2);
}

TEST_F(StandinSite, ReplayedRefreshTokenIsRefusedAndEndsTheSignIn) {
  Value s = login();
  Value next =
      call("POST", "/api/v1/auth/refresh", {{"refresh_token", s["refresh_token"]}}).body["data"];
  // The first use above spent the token. Using it again is refused with a reason of its own, and
  // it also ends the sign-in, so the access token from the successful refresh is dead as well.
  Answer replay = call("POST", "/api/v1/auth/refresh", {{"refresh_token", s["refresh_token"]}});
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(reason(replay), "REFRESH_TOKEN_REUSED");
  EXPECT_EQ(call("GET", "/api/v1/user/profile", nullptr, next["access_token"]).status, 401);
}

TEST_F(StandinSite, ExpiredAccessTokenIsRefusedUntilRefreshed) {
  Value s = login();
  // Returns how many tokens were expired. value_or turns an error into 0, so the check fails
  // unless exactly one sign-in was hit.
  ASSERT_EQ(server_.ExpireAccess(kDemo).value_or(0), 1);
  Answer refused = call("GET", "/api/v1/user/profile", nullptr, s["access_token"]);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(reason(refused), "TOKEN_EXPIRED");
  // Only the access token has expired; the refresh token still buys a working pair.
  Value next =
      call("POST", "/api/v1/auth/refresh", {{"refresh_token", s["refresh_token"]}}).body["data"];
  EXPECT_EQ(call("GET", "/api/v1/user/profile", nullptr, next["access_token"]).status, 200);
}

TEST_F(StandinSite, LoginRefusalsCarryTheSiteReasons) {
  // An unknown address and a wrong password share one status and reason, so the answer does not
  // tell whether the account exists. A missing password is a malformed request with 400, and a
  // disabled account gets 403.
  struct Case {
    const char* email;
    const char* password;
    int status;
    const char* reason;
  } cases[] = {
      {kDemo, "wrong-password", 401, "INVALID_CREDENTIALS"},
      {"nobody@velloran.test", "whatever", 401, "INVALID_CREDENTIALS"},
      {"disabled@velloran.test", "velloran-disabled", 403, "USER_NOT_ACTIVE"},
      {kDemo, "", 400, "PASSWORD_REQUIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.email) + " / " + c.password);
    Answer a = call("POST", "/api/v1/auth/login", {{"email", c.email}, {"password", c.password}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(reason(a), c.reason);
    // The body's own code field must signal failure too, since a client may look at it rather than
    // at the HTTP status.
    EXPECT_NE(a.body["code"], 0);
  }
  // The password is right, so the status is 200, but the answer asks for the second step and must
  // not hand out a token yet.
  Answer twoStep = call("POST", "/api/v1/auth/login",
                        {{"email", "2fa@velloran.test"}, {"password", "velloran-2fa"}});
  ASSERT_EQ(twoStep.status, 200);
  EXPECT_EQ(twoStep.body["data"]["requires_2fa"], true);
  EXPECT_FALSE(twoStep.body["data"].contains("access_token"));
}

TEST_F(StandinSite, KeyCreationHonoursTheIdempotencyKey) {
  std::string token = login()["access_token"];
  const Value body = {{"name", "vellor-test-g1"}, {"group_id", 1}, {"concurrency_limit", 0}};
  httplib::Headers idem{{"Idempotency-Key", "0123456789abcdef0123456789abcdef"}};
  Answer first = call("POST", "/api/v1/keys", body, token, idem);
  // Same idempotency key and same body, as after a lost answer: the caller gets the first result
  // again and no second key is made.
  Answer again = call("POST", "/api/v1/keys", body, token, idem);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(again.body["data"], first.body["data"]);
  // The request names a single group_id, while the answer gives the groups as a list.
  EXPECT_EQ(first.body["data"]["group_ids"], Value::array({1}));
  EXPECT_EQ(server_.Count("key.created"), 1);

  // Reusing the idempotency key for a different body is a conflict, not a replay, so it gets 409
  // and not the stored answer.
  Value other = body;
  other["name"] = "another";
  EXPECT_EQ(call("POST", "/api/v1/keys", other, token, idem).status, 409);
  // The reverse case: an identical body under a new idempotency key is a new request and makes a
  // new key.
  Answer fresh = call("POST", "/api/v1/keys", body, token, {{"Idempotency-Key", "another-key"}});
  EXPECT_NE(fresh.body["data"]["id"], first.body["data"]["id"]);
}

// A handled fault lets the route do its work and only then spoils the answer: the
// key exists although its creator never heard of it.
TEST_F(StandinSite, HandledFaultsKeepTheRoutesWork) {
  std::string token = login()["access_token"];
  struct Case {
    const char* name;
    FaultKind kind;
    int status;  // 0: the connection closes without an answer
  };
  const Case cases[] = {{"answer lost", FaultKind::close, 0},
                        {"server failure after the write", FaultKind::status, 502}};
  // Counts the keys made so far. It is also the expected value of the site's counter and, as a
  // suffix, makes the key name in each round unique.
  int64_t made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("vellor-handled-") + std::to_string(made);
    // Armed for one matching call only, so the list requests that follow and the next round start
    // without a fault.
    server_.AddFault({.method = "POST",
                      .route = "/api/v1/keys",
                      .kind = c.kind,
                      .status = c.status,
                      .count = 1,
                      .handled = true});
    Answer hit = call("POST", "/api/v1/keys", {{"name", name}, {"group_id", 1}}, token);
    EXPECT_EQ(hit.status, c.status) << hit.raw;
    // The counter has to rise by one even though the caller saw a closed connection or a 502.
    EXPECT_EQ(server_.Count("key.created"), ++made);
    bool found = false;
    // Looks through two pages of 100, because the account's keys do not fit on one and the test
    // does not assume where a new key is listed.
    for (const char* page : {"1", "2"}) {
      Answer listed =
          call("GET", std::string("/api/v1/keys?page_size=100&page=") + page, nullptr, token);
      for (const auto& k : listed.body["data"]["items"]) found = found || k["name"] == name;
    }
    EXPECT_TRUE(found);
  }
  // A fault that is not handled stops the request before the route.
  server_.AddFault(
      {.method = "POST", .route = "/api/v1/keys", .kind = FaultKind::close, .count = 1});
  EXPECT_EQ(call("POST", "/api/v1/keys", {{"name", "vellor-never"}, {"group_id", 1}}, token).status,
            0);
  // The count is unchanged: this fault struck before the route could make a key.
  EXPECT_EQ(server_.Count("key.created"), made);
}

TEST_F(StandinSite, KeyListIsPagedWithoutOverlap) {
  std::string token = login()["access_token"];
  std::set<int64_t> seen;
  int64_t total = -1, pages = -1;
  // Has no condition of its own: it ends at the page count the first answer gave, or at once if a
  // page cannot be read.
  for (int page = 1;; ++page) {
    Answer a =
        call("GET", "/api/v1/keys?page=" + std::to_string(page) + "&page_size=100", nullptr, token);
    ASSERT_EQ(a.status, 200);
    const Value& d = a.body["data"];
    EXPECT_EQ(d["page"], page);
    // Page one sets the totals; each later page must report the same page count, or the walk would
    // be over a shifting list.
    if (page == 1) {
      total = d["total"];
      pages = d["pages"];
    }
    EXPECT_EQ(d["pages"], pages);
    // insert() reports false for an id seen before, so a key that appears on two pages fails here.
    for (const auto& k : d["items"]) EXPECT_TRUE(seen.insert(k["id"].get<int64_t>()).second);
    if (page >= pages) break;
  }
  // Makes sure there really was a second page; with a single one the overlap check would prove
  // nothing.
  EXPECT_GT(pages, 1);
  // No overlap together with a matching total means that no key was skipped either.
  EXPECT_EQ(int64_t(seen.size()), total);
  EXPECT_TRUE(seen.count(101));
  EXPECT_FALSE(seen.count(201)) << "another user's key";
}

TEST_F(StandinSite, OrderMovesFromPendingToCompletedAndCreditsTheBalance) {
  std::string token = login()["access_token"];
  // Read before the order is made, so the check at the end rests on the difference and not on the
  // account's starting balance.
  double before = call("GET", "/api/v1/user/profile", nullptr, token).body["data"]["balance"];
  Answer created = call("POST", "/api/v1/payment/orders",
                        {{"amount", 100},
                         {"payment_type", "alipay"},
                         {"order_type", "balance"},
                         {"is_mobile", false},
                         {"payment_source", "hosted_redirect"},
                         {"return_url", server_.baseUrl() + "/payment/result"}},
                        token);
  ASSERT_EQ(created.status, 200) << created.raw;
  // A reference into created, which therefore has to stay alive and unchanged as long as p is
  // used.
  const Value& p = created.body["data"];
  EXPECT_EQ(p["status"], "PENDING");
  EXPECT_TRUE(p["pay_url"].get<std::string>().starts_with("https://"));
  const int64_t id = p["order_id"];
  const std::string path = "/api/v1/payment/orders/" + std::to_string(id);

  // Moves the order one step and returns something that is true on failure, hence ASSERT_FALSE.
  // Two calls take it from PENDING through PAID to COMPLETED.
  ASSERT_FALSE(server_.AdvanceOrder(id));
  EXPECT_EQ(call("GET", path, nullptr, token).body["data"]["status"], "PAID");
  ASSERT_FALSE(server_.AdvanceOrder(id));
  EXPECT_EQ(call("GET", path, nullptr, token).body["data"]["status"], "COMPLETED");
  double after = call("GET", "/api/v1/user/profile", nullptr, token).body["data"]["balance"];
  EXPECT_DOUBLE_EQ(after - before, 105);  // 100 at 1:1 plus the 5 % tier bonus
  // Answered with 404, as for an order that does not exist, so the caller does not learn that it
  // belongs to somebody else.
  EXPECT_EQ(call("GET", "/api/v1/payment/orders/5101", nullptr, token).status, 404)
      << "another user's order";
}

// A handled fault lets the route act and then loses or replaces its answer, set up
// through the control route as a driver outside the process would.
TEST_F(StandinSite, HandledFaultActsThenLosesTheAnswer) {
  std::string token = login()["access_token"];
  const Value order = {{"amount", 10}, {"payment_type", "alipay"}, {"order_type", "balance"}};
  // The created field is the number of orders the call should add. The two 500 cases differ only
  // in the handled flag: with it the order exists, without it none is made. Neither names a
  // status, so 500 is what a status fault gives by default.
  struct Case {
    const char* name;
    Value fault;
    int status;  // 0: the connection closes without an answer
    int64_t created;
  } cases[] = {
      {"close after acting",
       {{"route", "/api/v1/payment/orders"}, {"kind", "close"}, {"handled", true}, {"count", 1}},
       0,
       1},
      {"500 after acting",
       {{"route", "/api/v1/payment/orders"}, {"kind", "status"}, {"handled", true}, {"count", 1}},
       500,
       1},
      {"500 before acting",
       {{"route", "/api/v1/payment/orders"}, {"kind", "status"}, {"count", 1}},
       500,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through the cases, so each one compares with its own starting value.
    const int64_t before = server_.Count("order.created");
    auto added = server_.Control("POST", "/__control/faults", c.fault.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    Answer hit = call("POST", "/api/v1/payment/orders", order, token);
    EXPECT_EQ(hit.status, c.status);
    EXPECT_EQ(server_.Count("order.created"), before + c.created);
  }
  // Lowers the limit to two failures, so two bad codes use it up and the third call is refused for
  // its rate rather than for its code.
  auto settings =
      server_.Control("POST", "/__control/settings", R"({"redeem_failures_allowed":2})");
  ASSERT_EQ(settings.status, 200) << settings.body;
  for (int i = 0; i < 2; ++i) call("POST", "/api/v1/redeem", {{"code", "VEL-NO-SUCH"}}, token);
  EXPECT_EQ(call("POST", "/api/v1/redeem", {{"code", "VEL-NO-SUCH"}}, token).body["reason"],
            "REDEEM_RATE_LIMITED");
}

// A delay holds an answer back once, whether the route runs after it or before it
// (handled): the latency benchmarks count round trips by it.
TEST_F(StandinSite, DelayFaultsHoldEachAnswerBackOnce) {
  std::string token = login()["access_token"];
  for (bool handled : {false, true}) {
    SCOPED_TRACE(handled ? "handled" : "plain");
    // Naming no method lets the fault match the GET below. One millisecond is enough, since the
    // test checks the counter and not the clock.
    server_.AddFault({.route = "/api/v1/groups/available",
                      .kind = FaultKind::delay,
                      .delay_ms = 1,
                      .count = 1,
                      .handled = handled});
    const int64_t before = server_.Count("fault.delayed");
    Answer a = call("GET", "/api/v1/groups/available", nullptr, token);
    // A delay leaves the answer itself as it was, in contrast to the other kinds of fault.
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(server_.Count("fault.delayed"), before + 1);
  }
}

TEST_F(StandinSite, SignUpAndRecoveryUseTheMailedCodeAndLink) {
  const std::string email = "new.user@velloran.test";
  Answer sent = call("POST", "/api/v1/auth/send-verify-code", {{"email", email}});
  ASSERT_EQ(sent.status, 200) << sent.raw;
  EXPECT_EQ(sent.body["data"]["countdown"], 60);
  // Asked again at once, within the waiting time just announced, so it is refused.
  EXPECT_EQ(reason(call("POST", "/api/v1/auth/send-verify-code", {{"email", email}})),
            "VERIFY_CODE_TOO_FREQUENT");
  // Reads the mailed code straight from the server, which takes the place of an inbox.
  auto code = server_.VerifyCode(email);
  ASSERT_TRUE(code);
  // Starts with a wrong code on purpose. The refusal must leave the real code usable, because the
  // same form is sent again with only the code corrected and a promo code added.
  Value signup = {{"email", email}, {"password", "first-pass"}, {"verify_code", "000000x"}};
  EXPECT_EQ(reason(call("POST", "/api/v1/auth/register", signup)), "INVALID_VERIFY_CODE");
  signup["verify_code"] = *code;
  signup["promo_code"] = "WELCOME5";
  Answer registered = call("POST", "/api/v1/auth/register", signup);
  ASSERT_EQ(registered.status, 200) << registered.raw;
  // A new account has nothing but the promo credit, so the balance is exactly 5.
  EXPECT_EQ(registered.body["data"]["user"]["balance"], 5.0);
  // The same form a second time: the account exists now, and that is the reason given.
  EXPECT_EQ(reason(call("POST", "/api/v1/auth/register", signup)), "EMAIL_EXISTS");

  ASSERT_EQ(call("POST", "/api/v1/auth/forgot-password", {{"email", email}}).status, 200);
  auto link = server_.ResetLink(email);
  ASSERT_TRUE(link);
  // Cuts the link just after its question mark, so only the query is parsed; the address and the
  // token then come out decoded.
  auto query = core::parseQuery(link->substr(link->find('?') + 1));
  EXPECT_EQ(core::firstValue(query, "email"), email);
  Value reset = {{"email", email},
                 {"token", core::firstValue(query, "token")},
                 {"new_password", "second-pass"}};
  EXPECT_EQ(call("POST", "/api/v1/auth/reset-password", reset).status, 200);
  // The reset token works once. Sending the same request again is refused, and the login below
  // confirms that the first one changed the password.
  EXPECT_EQ(reason(call("POST", "/api/v1/auth/reset-password", reset)), "INVALID_RESET_TOKEN");
  EXPECT_EQ(
      call("POST", "/api/v1/auth/login", {{"email", email}, {"password", "second-pass"}}).status,
      200);
}

TEST_F(StandinSite, FaultsShapeTheNextAnswers) {
  // Together the cases cover an exact route, a trailing wildcard and a bare "*", and faults that
  // answer as JSON, as HTML or not at all.
  struct Case {
    const char* name;
    Fault fault;
    int status;  // 0: the connection closes without an answer
    std::string content_type;
  } cases[] = {
      {"status",
       {.route = "/api/v1/settings/public",
        .kind = FaultKind::status,
        .status = 503,
        .reason = "SERVICE_UNAVAILABLE"},
       503,
       "application/json"},
      {"rate limit",
       {.route = "/api/v1/settings/*", .kind = FaultKind::rate_limit},
       429,
       "application/json"},
      {"html", {.method = "GET", .route = "*", .kind = FaultKind::html}, 502, "text/html"},
      {"redirect",
       {.route = "/api/v1/settings/public", .kind = FaultKind::redirect},
       302,
       "text/html"},
      {"close", {.route = "/api/v1/settings/public", .kind = FaultKind::close}, 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set here for every case, which is why the loop takes c by non-const reference.
    c.fault.count = 1;
    server_.AddFault(c.fault);
    Answer hit = call("GET", "/api/v1/settings/public");
    EXPECT_EQ(hit.status, c.status);
    // Compares only the start, so a charset after the type does no harm. For the closed connection
    // the expected text is empty and matches the empty type.
    EXPECT_TRUE(hit.content_type.starts_with(c.content_type)) << hit.content_type;
    Answer next = call("GET", "/api/v1/settings/public");
    EXPECT_EQ(next.status, 200) << "a fault with count 1 hits one call";
    EXPECT_EQ(next.body["code"], 0);
  }
  // The lambda arms the fault, makes the call that is let through, and returns the second answer,
  // the one the fault reaches.
  Answer noCode = [&] {
    server_.AddFault(
        {.route = "/api/v1/settings/public", .kind = FaultKind::no_code, .count = 1, .after = 1});
    call("GET", "/api/v1/settings/public");
    return call("GET", "/api/v1/settings/public");
  }();
  EXPECT_EQ(noCode.status, 200);
  // The HTTP status is still 200, so a client that relies on the code field has to cope with its
  // absence.
  EXPECT_FALSE(noCode.body.contains("code")) << "the second call, after one let through";
}

TEST(StandinSiteControl, ControlRoutesNeedTheSwitch) {
  Server off;
  ASSERT_TRUE(off.Start({.control = false, .log = false}));
  httplib::Client client(off.baseUrl());
  auto r = client.Get("/__control/health");
  ASSERT_TRUE(r);
  // With the switch off, the route answers as if it did not exist.
  EXPECT_EQ(r->status, 404);
  // In process they still work: tests drive the site without exposing the routes.
  EXPECT_EQ(off.Control("GET", "/__control/health").status, 200);
}

TEST(StandinSiteConcurrency, ParallelCallersShareOneIdempotentKey) {
  Server server;
  // Names no control setting, since nothing here needs those routes. The test stands outside the
  // fixture and signs in with a client of its own.
  ASSERT_TRUE(server.Start({.log = false}));
  httplib::Client login(server.baseUrl());
  auto r = login.Post("/api/v1/auth/login",
                      R"({"email":"demo@velloran.test","password":"velloran-demo"})",
                      "application/json");
  ASSERT_TRUE(r);
  const std::string token = json::parse(r->body).value()["data"]["access_token"];
  constexpr int kThreads = 8;
  // Sized before the threads start and not resized later. Each thread writes only its own element,
  // so no lock is needed.
  std::vector<std::string> answers(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference and outlives them.
    threads.emplace_back([&, i] {
      httplib::Client client(server.baseUrl());
      httplib::Headers h{{"Authorization", "Bearer " + token},
                         {"Idempotency-Key", "shared-idempotency-key"}};
      auto created =
          client.Post("/api/v1/keys", h, R"({"name":"race","group_id":2,"concurrency_limit":0})",
                      "application/json");
      // Left empty if no answer came, so a single lost call shows up as a mismatch with the
      // others.
      if (created) answers[size_t(i)] = json::dump(json::parse(created->body).value()["data"]);
      // The result is ignored: the call is there to have the key list read while other threads may
      // still be creating.
      client.Get("/api/v1/keys?page=1&page_size=100", h);
    });
  }
  // Destroying a std::jthread joins it, so after this line no thread is running. Reading the
  // answers or counters earlier would be a data race.
  threads.clear();
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
  EXPECT_EQ(server.Count("key.created"), 1);
  // One of the eight calls makes the key and the other seven are given its result, whichever
  // arrives first.
  EXPECT_EQ(server.Count("key.replayed"), kThreads - 1);
}

}  // namespace
}  // namespace vel::standins::site

namespace vel::standins::site {
namespace {

// Adds nothing to the fixture; it only puts the release tests into a suite with its own name.
class StandinReleases : public StandinSite {};

// The feed lists what it serves, with the sums of the bytes served; a fault set through
// the control route changes the next download only.
TEST_F(StandinReleases, FeedMatchesItsFilesAndControlFaultsApply) {
  Answer feed = call("GET", "/cherry/latest-linux.yml");
  ASSERT_EQ(feed.status, 200);
  const std::string name = "Cherry-Studio-1.5.3-x86_64.AppImage";
  ASSERT_NE(feed.raw.find("  - url: " + name + "\n"), std::string::npos) << feed.raw;

  Answer file = call("GET", "/cherry/" + name);
  ASSERT_EQ(file.status, 200);
  // The size in the feed must be that of the bytes actually served, so it is built from the
  // download and then looked for in the feed.
  EXPECT_NE(feed.raw.find("size: " + std::to_string(file.raw.size()) + "\n"), std::string::npos);

  Answer added = call("POST", "/__control/release-faults",
                      Value{{"kind", "extra_byte"}, {"file", name}, {"count", 1}});
  ASSERT_EQ(added.status, 200) << added.raw;
  // One byte more for a single download; the next line shows the original bytes again, since the
  // count of 1 is used up.
  EXPECT_EQ(call("GET", "/cherry/" + name).raw.size(), file.raw.size() + 1);
  EXPECT_EQ(call("GET", "/cherry/" + name).raw, file.raw);

  // An unknown kind is refused with 400, so a misspelt fault does not pass unnoticed.
  Answer bad = call("POST", "/__control/release-faults", Value{{"kind", "explode"}});
  EXPECT_EQ(bad.status, 400);
}

// Magpie's feed: every asset is an official download whose mirror copy has the size
// and sum the feed gives; the Linux builds are the stand-in program with the feed's
// version on; the mirror serves nothing else; release faults reach the files.
TEST_F(StandinReleases, MagpieFeedMatchesItsMirror) {
  Answer feed = call("GET", "/api/latest");
  ASSERT_EQ(feed.status, 200) << feed.raw;
  EXPECT_EQ(feed.body["version"], "0.1.1400");
  const std::string prefix = magpieReleasePrefix();
  // Checked before the loop, because an empty list would let the loop pass without testing
  // anything.
  ASSERT_EQ(feed.body["assets"].size(), 8u) << feed.raw;
  for (const auto& [name, asset] : feed.body["assets"].items()) {
    SCOPED_TRACE(name);
    std::string url = asset["url"].get<std::string>();
    EXPECT_EQ(url, prefix + "v0.1.1400/" + name);
    // The mirror takes the complete official address as the rest of its path.
    Answer file = call("GET", "/mirror/" + url);
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(int64_t(file.raw.size()), asset["size"].get<int64_t>());
    EXPECT_EQ(core::sha256Hex(file.raw), asset["sha256"]);
    if (name.find("linux") != std::string::npos) {
      // The literal is split because E is a hexadecimal digit: written in one piece, the escape
      // would swallow it.
      EXPECT_TRUE(
          file.raw.starts_with("\x7f"
                               "ELF"));
      // Looks for the stamp only in the last kStampTail bytes, which is enough because it stands
      // at the end of the file.
      EXPECT_EQ(stampedVersion(std::string_view(file.raw).substr(file.raw.size() - kStampTail)),
                "0.1.1400");
    }
  }
  // Three ways to ask for something the feed does not list: an unknown build under the right
  // prefix, another host, and no address at all.
  for (const std::string& path :
       {"/mirror/" + prefix + "v0.1.1400/magpie-linux-riscv64",
        std::string("/mirror/https://evil.example/x"), std::string("/mirror/")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(call("GET", path).status, 404);
  }

  std::string url = feed.body["assets"]["magpie-linux-amd64"]["url"];
  // Fetched before the fault is set, to have the true bytes for both comparisons below.
  Answer whole = call("GET", "/mirror/" + url);
  ASSERT_EQ(call("POST", "/__control/release-faults",
                 Value{{"kind", "wrong_sum"}, {"file", "magpie-linux-amd64"}, {"count", 1}})
                .status,
            200);
  Answer changed = call("GET", "/mirror/" + url);
  // The size stays the same while the content differs, so a downloader that checks only the length
  // would not notice this fault; the checksum has to catch it.
  EXPECT_EQ(changed.raw.size(), whole.raw.size());
  EXPECT_NE(changed.raw, whole.raw);
  EXPECT_EQ(call("GET", "/mirror/" + url).raw, whole.raw) << "one download only";
}

}  // namespace
}  // namespace vel::standins::site
