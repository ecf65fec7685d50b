// The wallet, top-up orders, redemption codes and usage reports over the stand-in site,
// through the bridge as the wallet and usage pages call them, with the site's faults.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/fault.h"
#include "app/wallet.h"
#include "core/files.h"
#include "core/url.h"
#include "site_bridge.h"

namespace vel::app {
namespace {

using SiteFault = standins::site::Fault;
using standins::site::FaultKind;
using namespace std::chrono_literals;

constexpr const char* kOrders = "POST /api/v1/payment/orders";
// These two names count requests that arrived, while "order.created" and "redeem.ok" count the
// ones that took effect. Comparing the two tells a lost answer from a request that did nothing.
constexpr const char* kRedeemCalls = "POST /api/v1/redeem";

class WalletSite : public testing::SiteBridgeTest {
 protected:
  void SetUp() override {
    SiteBridgeTest::SetUp();
    signIn("demo@velloran.test", "velloran-demo");
  }

  // Goes through /local/session as the page does, so the service handles the login itself. It can
  // be called again after a logout to switch accounts.
  void signIn(const std::string& email, const std::string& password) {
    auto in =
        post("/local/session", {{"action", "login"}, {"email", email}, {"password", password}});
    ASSERT_EQ(in["data"]["signed_in"], true) << json::dump(in);
  }

  // Refusals come back as JSON with status 400, so a test that expects one passes 400 and reads
  // `error`, and often `data`, from the same value. A wrong status is reported with the body but
  // does not stop the test.
  json::Value post(const std::string& path, const json::Value& body, int wantStatus = 200) {
    HttpResponse res = call("POST", path, json::dump(body));
    EXPECT_EQ(res.status, wantStatus) << res.body;
    return json::parse(res.body).value();
  }
  json::Value get(const std::string& target, int wantStatus = 200) {
    HttpResponse res = call("GET", target);
    EXPECT_EQ(res.status, wantStatus) << res.body;
    return json::parse(res.body).value();
  }

  // A stable request id as the page makes one per top-up attempt.
  static std::string requestId(int n) { return "page-request-" + std::to_string(1000 + n); }

  // The amount travels as text, exactly as typed. Calling again with the same `id` plays a retry
  // of one top-up; a new `id` is a new top-up.
  json::Value place(const std::string& id, const std::string& amount, int wantStatus = 200,
                    const std::string& method = "alipay") {
    return post("/local/payment", {{"request_id", id}, {"amount", amount}, {"method", method}},
                wantStatus);
  }

  void setBalance(double balance) {
    auto r = site.Control(
        "POST", "/__control/users",
        json::dump(json::Value{{"email", "demo@velloran.test"}, {"balance", balance}}));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // `name` is relative to the folder the service was started over.
  bool hasFile(const std::string& name) {
    return std::filesystem::exists(core::joinPath(tmp.path(), name));
  }
};

// Takes one order through its states: pending when placed, processing after the first
// `AdvanceOrder`, credited after the second. The created count is checked at both ends, so none of
// the later queries may have made another order.
TEST_F(WalletSite, TopUpFromQuoteToCredited) {
  auto wallet = get("/local/wallet");
  const auto& w = wallet["data"];
  EXPECT_FALSE(wallet.contains("error")) << json::dump(wallet);
  EXPECT_EQ(w["user"]["email"], "demo@velloran.test");
  // Only Alipay and WeChat Pay in CNY or USD are offered.
  EXPECT_TRUE(w["checkout"]["methods"].contains("alipay"));
  EXPECT_TRUE(w["checkout"]["methods"].contains("wxpay"));
  EXPECT_FALSE(w["checkout"]["methods"].contains("alipay_hk"));
  EXPECT_FALSE(w["checkout"]["methods"].contains("stripe"));
  EXPECT_TRUE(w["orders"].is_array());
  EXPECT_TRUE(w["redemptions"].is_array());
  EXPECT_FALSE(w.contains("order_error"));

  auto placed = place(requestId(1), "12.50");
  ASSERT_FALSE(placed.contains("error")) << json::dump(placed);
  const int64_t id = placed["data"]["order_id"].get<int64_t>();
  // Seeded orders have ids around 5000, so an id from 90000 up shows that this order is new.
  EXPECT_GE(id, 90000);
  EXPECT_EQ(placed["data"]["state"], "pending");
  EXPECT_EQ(placed["data"]["request_id"], requestId(1));
  EXPECT_EQ(placed["data"]["payment"]["order_id"], id);
  EXPECT_FALSE(placed["data"]["payment"]["pay_url"].get<std::string>().empty());
  EXPECT_EQ(site.Count("order.created"), 1);
  // Both records are in place before the user is sent to pay.
  EXPECT_TRUE(hasFile(paymentJournalFile(1, requestId(1))));
  EXPECT_TRUE(hasFile(orderFile(1, id)));

  ASSERT_FALSE(site.AdvanceOrder(id));  // paid
  // A body with only `order_id` asks about an existing order; it takes no request id, amount or
  // method.
  auto paid = post("/local/payment", {{"order_id", id}});
  EXPECT_EQ(paid["data"]["state"], "processing") << json::dump(paid);
  // Paid is not yet credited, so no balance is reported at this stage.
  EXPECT_FALSE(paid["data"].contains("balance"));

  ASSERT_FALSE(site.AdvanceOrder(id));  // completed, credited
  auto done = post("/local/payment", {{"order_id", id}});
  EXPECT_EQ(done["data"]["state"], "credited") << json::dump(done);
  // The opening 42.5 plus the 12.50 paid gives 55.
  EXPECT_DOUBLE_EQ(done["data"]["balance"].get<double>(), 42.5 + 12.5);
  EXPECT_EQ(done["data"]["order"]["status"], "COMPLETED");
  EXPECT_EQ(site.Count("order.created"), 1);
}

// The order is created but its state cannot be read: the answer still names the order,
// and asking again with the same request id finds that order instead of a new one.
TEST_F(WalletSite, ReplayAfterNetworkFaultGivesTheSameOrder) {
  // The route with `:id` is the one that reads a single order, so creating the order still
  // succeeds and only the read after it loses its connection.
  int64_t fault =
      site.AddFault({.route = "/api/v1/payment/orders/:id", .kind = FaultKind::close, .count = 1});
  auto first = place(requestId(2), "20", 400);
  ASSERT_TRUE(first.contains("error")) << json::dump(first);
  const int64_t id = first["data"]["order_id"].get<int64_t>();
  EXPECT_GT(id, 0);
  EXPECT_EQ(first["data"]["state"], "unknown");
  // The payment link came with the creation, so the user can still pay although the state is
  // unknown.
  EXPECT_FALSE(first["data"]["payment"]["pay_url"].get<std::string>().empty());
  site.RemoveFault(fault);

  auto again = place(requestId(2), "20");
  EXPECT_FALSE(again.contains("error")) << json::dump(again);
  EXPECT_EQ(again["data"]["order_id"], id);
  EXPECT_EQ(again["data"]["state"], "pending");
  EXPECT_EQ(site.Count("order.created"), 1);
  // Still one POST after two calls: the second answer was built from the stored attempt and a
  // fresh read of the order.
  EXPECT_EQ(site.Count(kOrders), 1);

  // The same id with another amount or method is refused, never a second order.
  for (auto [amount, method] : {std::pair{"21", "alipay"}, std::pair{"20", "wxpay"}}) {
    SCOPED_TRACE(std::string(amount) + " " + method);
    auto other = place(requestId(2), amount, 400, method);
    // The first attempt was 20 by alipay. Each round changes just one of the two, so either
    // difference alone must be enough for the conflict.
    EXPECT_EQ(other["error"]["code"], "request_conflict") << json::dump(other);
  }
  EXPECT_EQ(site.Count(kOrders), 1);
}

// Whatever goes wrong once the order has left, the outcome is reported as uncertain and
// the same request id is never sent again.
TEST_F(WalletSite, UncertainOrderIsNeverSentAgain) {
  // `deadline` limits the service call. The 400ms case gives up long before the site's 60000 ms
  // delay ends; the others get 30s, so that the fault ends the call and not the clock.
  struct Case {
    const char* name;
    SiteFault fault;
    bool siteActed;  // the site created the order before the answer went wrong
    std::chrono::milliseconds deadline;
  };
  // `handled` makes the site carry out the request before the fault spoils the answer, so it
  // matches `siteActed` in every row. The caller cannot see that difference, which is why all six
  // rows expect the same fault, message and state.
  const std::vector<Case> cases = {
      {"time-out after the site read the request",
       {.method = "POST",
        .route = "/api/v1/payment/orders",
        .kind = FaultKind::delay,
        .delay_ms = 60000,
        .handled = true},
       true,
       400ms},
      {"5xx after the site acted",
       {.method = "POST",
        .route = "/api/v1/payment/orders",
        .kind = FaultKind::status,
        .status = 502,
        .handled = true},
       true,
       30s},
      {"5xx",
       {.method = "POST", .route = "/api/v1/payment/orders", .kind = FaultKind::html},
       false,
       30s},
      {"connection reset after the site acted",
       {.method = "POST",
        .route = "/api/v1/payment/orders",
        .kind = FaultKind::close,
        .handled = true},
       true,
       30s},
      {"connection reset",
       {.method = "POST", .route = "/api/v1/payment/orders", .kind = FaultKind::close},
       false,
       30s},
      {"429 without an envelope",
       {.method = "POST",
        .route = "/api/v1/payment/orders",
        .kind = FaultKind::body,
        .status = 429,
        .body = "Too Many Requests",
        .content_type = "text/plain"},
       false,
       30s},
  };
  // The first case uses `requestId(11)`, "page-request-1011", and each later one the next number.
  // Reusing an id would meet the journal of the case before it and be refused without sending.
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = requestId(++n);
    // The site lives through the whole loop and its counters keep growing, so each case compares
    // against its own starting values.
    const int64_t created = site.Count("order.created");
    const int64_t sent = site.Count(kOrders);
    // No row sets `count`, so the fault is taken away by hand below; left in place it would also
    // hit the next case.
    int64_t f = site.AddFault(c.fault);
    auto [ctx, cancel] = withTimeout(Context::background(), c.deadline);
    // Calls the service directly because the fixture's `call` takes no context, and the time-out
    // case needs a deadline.
    Outcome<PaymentResult> r = service->Payment(ctx, {id, "30", PayMethod::alipay, 0});
    cancel();
    site.RemoveFault(f);  // also lets a held answer go
    auto* fa = r.error.as<Fault>();
    // Has to be fatal, since the next line dereferences `fa`.
    ASSERT_NE(fa, nullptr) << r.error.message();
    EXPECT_EQ(fa->code(), FaultCode::payment_uncertain);
    EXPECT_EQ(r.error.message(), "充值下单结果未确认，未自动重试；请检查平台订单");
    EXPECT_EQ(r.value.state, PaymentState::unknown);
    EXPECT_EQ(r.value.request_id, id);
    // Exactly one more request, also after a 5xx or a reset, shows that no layer below the service
    // retries the order on its own.
    EXPECT_EQ(site.Count(kOrders), sent + 1);
    if (c.siteActed) {
      // The service may have given up while the site was still at work, so the count is awaited
      // first. The exact comparison after it then rules out a second order.
      ASSERT_TRUE(site.AwaitCount("order.created", created + 1, 5s));
    }
    EXPECT_EQ(site.Count("order.created"), created + (c.siteActed ? 1 : 0));

    // Through the bridge, as the page repeats it: refused, nothing sent.
    auto again = place(id, "30", 400);
    // The fault is gone by now, so a resend would reach a working site. The refusal therefore
    // comes from the recorded attempt, and its message says that this request was already sent.
    EXPECT_EQ(again["error"]["code"], "payment_uncertain");
    EXPECT_EQ(again["error"]["message"],
              "此充值请求已发送但结果未确认，未重复下单；请检查平台订单");
    EXPECT_EQ(site.Count(kOrders), sent + 1);
  }
}

// A program that ended between writing the journal and sending the order leaves an
// attempted journal: the next run cannot know whether the order left, so it says so.
TEST_F(WalletSite, JournalLeftByAnEndedRunIsNotSentAgain) {
  // The service is closed and dropped before the journal is written, so the file is in place
  // before the next service starts, as it would be for a new run.
  ASSERT_FALSE(service->Close());
  service.reset();
  // `true` marks the attempt as made, and the empty optional says that no answer was stored.
  PaymentJournal left{requestId(3), "15", "wxpay", true, std::nullopt};
  ASSERT_FALSE(
      core::writeFileAtomic(core::joinPath(tmp.path(), paymentJournalFile(1, requestId(3))),
                            json::dump(json::toValue(left))));
  // `startService` reuses `client`, so the demo session outlives the restart and no new sign-in is
  // needed. It also fetches a new page secret for the new handler.
  startService();
  auto r = place(requestId(3), "15", 400, "wxpay");
  EXPECT_EQ(r["error"]["code"], "payment_uncertain") << json::dump(r);
  EXPECT_EQ(site.Count(kOrders), 0);

  // A journal whose answer lacks the order id is not a reason to order again either.
  ASSERT_FALSE(service->Close());
  service.reset();
  platform::Payment noId;
  // Differs from the first journal only in having an answer, and that answer names no order. Hence
  // the other code below: the journal itself cannot be used, where before the outcome was merely
  // unknown.
  PaymentJournal broken{requestId(4), "15", "wxpay", true, noId};
  ASSERT_FALSE(
      core::writeFileAtomic(core::joinPath(tmp.path(), paymentJournalFile(1, requestId(4))),
                            json::dump(json::toValue(broken))));
  startService();
  auto b = place(requestId(4), "15", 400, "wxpay");
  EXPECT_EQ(b["error"]["code"], "journal_unavailable") << json::dump(b);
  EXPECT_EQ(site.Count(kOrders), 0);
}

// The order exists but its payment link could not be kept: the answer still names the
// order and tells the user not to pay again; a replay finds the same order.
TEST_F(WalletSite, OrderCreatedButNotRecordedStillNamesTheOrder) {
  // The stand-in numbers new orders from 90000; a folder in the record's place makes
  // its write fail.
  std::filesystem::create_directory(core::joinPath(tmp.path(), orderFile(1, 90000)));
  auto r = place(requestId(6), "18", 400);
  // This is not `payment_uncertain`: the site did answer and the order is known, only the local
  // record is missing. The id therefore has to appear both in `data` and in its `payment`.
  EXPECT_EQ(r["error"]["code"], "payment_journal_failed") << json::dump(r);
  EXPECT_EQ(r["error"]["message"], "订单已创建，但支付入口记录保存失败；请在网站查看订单");
  EXPECT_EQ(r["data"]["order_id"], 90000);
  EXPECT_EQ(r["data"]["payment"]["order_id"], 90000);
  EXPECT_EQ(site.Count("order.created"), 1);

  // With the folder gone the record can be written, so the replay should now succeed in full.
  std::filesystem::remove(core::joinPath(tmp.path(), orderFile(1, 90000)));
  auto again = place(requestId(6), "18");
  EXPECT_FALSE(again.contains("error")) << json::dump(again);
  EXPECT_EQ(again["data"]["order_id"], 90000);
  // The replay also makes up for the failed write: the record missing after the first call now
  // exists, while the site still counts one order.
  EXPECT_TRUE(hasFile(orderFile(1, 90000)));
  EXPECT_EQ(site.Count("order.created"), 1);
}

// Each body has to be refused before anything leaves the program. The three checks after the loop
// cover all cases together: no order sent, no checkout options fetched, no journal written.
TEST_F(WalletSite, BadPaymentRequestsReadNothing) {
  struct Case {
    const char* name;
    json::Value body;
    const char* message;
  };
  // A valid id shared by the cases that test another field, so that each body has a single thing
  // wrong with it.
  const std::string id = requestId(5);
  // The 15-byte and 129-byte ids lie one step outside the allowed 16–128, and a trailing space is
  // refused, not trimmed. The amount must be plain decimal text: "1e3" is a number but still
  // refused, and "12.505" has one decimal too many.
  const std::vector<Case> cases = {
      {"15-byte request id",
       {{"request_id", "abcdefghijklmno"}, {"amount", "10"}, {"method", "alipay"}},
       "下单需要 16–128 字符的稳定 request_id，重试须使用原值"},
      {"request id with a trailing space",
       {{"request_id", id + " "}, {"amount", "10"}, {"method", "alipay"}},
       "下单需要 16–128 字符的稳定 request_id，重试须使用原值"},
      {"129-byte request id",
       {{"request_id", std::string(129, 'r')}, {"amount", "10"}, {"method", "alipay"}},
       "下单需要 16–128 字符的稳定 request_id，重试须使用原值"},
      {"exponent amount",
       {{"request_id", id}, {"amount", "1e3"}, {"method", "alipay"}},
       "请输入正数金额"},
      {"three decimals",
       {{"request_id", id}, {"amount", "12.505"}, {"method", "alipay"}},
       "金额最多保留两位小数"},
      {"no method", {{"request_id", id}, {"amount", "10"}}, "此支付方式当前不可用"},
      {"method outside the set",
       {{"request_id", id}, {"amount", "10"}, {"method", "stripe"}},
       "此支付方式当前不可用"},
      {"order query with an amount",
       {{"order_id", 5001}, {"amount", "10"}},
       "订单查询不能同时携带下单参数"},
      {"negative order id", {{"order_id", -1}}, "订单编号无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/local/payment", c.body, 400);
    EXPECT_EQ(r["error"]["code"], "invalid_request");
    EXPECT_EQ(r["error"]["message"], c.message);
  }
  EXPECT_EQ(site.Count(kOrders), 0);
  EXPECT_EQ(site.Count("GET /api/v1/payment/checkout-info"), 0);
  EXPECT_FALSE(hasFile(paymentJournalFile(1, id)));
}

TEST_F(WalletSite, OrderStatesAndOrderThatIsNotATopUp) {
  // Seeded orders: 5001 completed, 5002 expired, 5003 pending, 5004 a subscription.
  struct Case {
    int64_t order;
    const char* state;
    // nullptr means a 200 without an error; otherwise the call answers 400 with this code.
    const char* code;
  };
  for (const Case& c : {Case{5001, "credited", nullptr}, Case{5002, "closed", nullptr},
                        Case{5003, "pending", nullptr}, Case{5004, "unknown", "order_unverified"},
                        Case{5101, "unknown", "site_refused"}}) {
    SCOPED_TRACE(c.order);
    auto r = post("/local/payment", {{"order_id", c.order}}, c.code ? 400 : 200);
    // Checked for the failing orders as well: an error answer still names the order asked about
    // and gives its state as unknown.
    EXPECT_EQ(r["data"]["state"], c.state) << json::dump(r);
    EXPECT_EQ(r["data"]["order_id"], c.order);
    if (c.code) {
      EXPECT_EQ(r["error"]["code"], c.code);
    }
  }
  // Credited, but the balance cannot be read: still credited, with the reason.
  site.AddFault(
      {.route = "/api/v1/user/profile", .kind = FaultKind::status, .status = 500, .count = 1});
  // `post` expects 200 here, so a balance that cannot be read must not turn a credited order into
  // an error.
  auto r = post("/local/payment", {{"order_id", 5001}});
  EXPECT_EQ(r["data"]["state"], "credited") << json::dump(r);
  EXPECT_FALSE(r["data"].contains("balance"));
  EXPECT_FALSE(r["data"]["balance_error"].get<std::string>().empty());
}

// Three parts of the wallet fail in turn, each with a different effect: an unreadable order list
// leaves the rest in place, refused checkout options fail the whole call, and a failing deposit
// service is left out without an error.
TEST_F(WalletSite, WalletShowsWhatCouldBeRead) {
  site.AddFault(
      {.route = "/api/v1/payment/orders/my", .kind = FaultKind::status, .status = 500, .count = 1});
  auto partial = get("/local/wallet");
  EXPECT_FALSE(partial.contains("error")) << json::dump(partial);
  EXPECT_EQ(partial["data"]["user"]["id"], 1);
  EXPECT_TRUE(partial["data"]["checkout"]["methods"].contains("alipay"));
  EXPECT_FALSE(partial["data"]["redemptions"].is_null());
  // The list is an empty array, not null or missing, so `order_error` is what tells a failed read
  // from an account without orders.
  EXPECT_EQ(partial["data"]["orders"], json::Value::array());
  EXPECT_FALSE(partial["data"]["order_error"].get<std::string>().empty());

  site.AddFault({.route = "/api/v1/payment/checkout-info",
                 .kind = FaultKind::status,
                 .status = 403,
                 .reason = "FORBIDDEN",
                 .count = 1});
  auto refused = get("/local/wallet", 400);
  EXPECT_EQ(refused["error"]["code"], "site_refused") << json::dump(refused);

  // A broken deposit service only hides the deposit option.
  site.AddFault({.route = "/usdt-pay/api/embed-config",
                 .kind = FaultKind::status,
                 .status = 500,
                 .count = 1});
  auto hidden = get("/local/wallet");
  EXPECT_FALSE(hidden.contains("error")) << json::dump(hidden);
  EXPECT_FALSE(hidden["data"].contains("usdt_config"));
  // The fault had a count of 1 and is spent, so the same call now shows the deposit option: the
  // earlier failure was not remembered.
  auto shown = get("/local/wallet");
  EXPECT_TRUE(shown["data"]["usdt_config"]["visible"].get<bool>()) << json::dump(shown);
}

// Without an action the answer holds the chains to choose from; `status` lists the deposits. Other
// actions, such as withdraw here, are refused as a bad request.
TEST_F(WalletSite, DepositReads) {
  auto boot = get("/local/usdt");
  EXPECT_FALSE(boot["data"]["chains"].empty()) << json::dump(boot);
  auto status = get("/local/usdt?action=status");
  EXPECT_TRUE(status["data"]["deposits"].is_array()) << json::dump(status);
  auto odd = get("/local/usdt?action=withdraw", 400);
  EXPECT_EQ(odd["error"]["code"], "invalid_request");
}

TEST_F(WalletSite, Redemption) {
  struct Case {
    const char* name;
    std::string code;
    const char* fault;  // nullptr: redeemed
    const char* message;
  };
  // The first code has spaces around it and must still be redeemed, so the text is trimmed before
  // use; three spaces alone trim to nothing and count as empty. Both used codes give the same
  // error code, and only the message says whether this account or another one used it.
  const std::vector<Case> cases = {
      {"valid", " VEL-BALANCE-10 ", nullptr, nullptr},
      {"used by this account", "VEL-USED-BY-DEMO", "redeem_code_used",
       "兑换码已被使用，请先查看兑换记录"},
      {"used by another account", "VEL-USED-BY-OTHER", "redeem_code_used",
       "兑换码已被其他账号使用，请核对购码订单"},
      {"unknown", "VEL-NO-SUCH-CODE", "redeem_code_not_found", "兑换码不存在，请检查是否完整粘贴"},
      {"expired", "VEL-EXPIRED", "redeem_code_invalid", "兑换码无效或已失效，请检查卡密或联系商家"},
      {"locked", "VEL-LOCKED", "redeem_code_locked",
       "兑换码正在处理，请稍后刷新余额和兑换记录核对"},
      {"invitation", "VEL-INVITE-ONLY", "redeem_code_unsupported_type",
       "这是注册用的邀请码，不能在这里兑换"},
      {"empty", "   ", "invalid_request", "请粘贴卡密或兑换码"},
      {"129 bytes", std::string(129, 'A'), "invalid_request",
       "兑换码过长，请检查是否粘贴了其他内容"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/local/redeem", {{"code", c.code}}, c.fault ? 400 : 200);
    if (!c.fault) {
      EXPECT_EQ(r["data"]["type"], "balance") << json::dump(r);
      // 42.5 plus the 10 this code is worth.
      EXPECT_DOUBLE_EQ(r["data"]["new_balance"].get<double>(), 52.5);
      continue;
    }
    EXPECT_EQ(r["error"]["code"], c.fault) << json::dump(r);
    EXPECT_EQ(r["error"]["message"], c.message);
  }
  // The two refused locally never reached the site.
  EXPECT_EQ(site.Count(kRedeemCalls), 7);
  // Nine cases less the two local refusals make seven requests, and only the valid code among them
  // was applied.
  EXPECT_EQ(site.Count("redeem.ok"), 1);
}

TEST_F(WalletSite, RedemptionWithALostAnswerIsUncertainAndSentOnce) {
  // With `handled` set the site applies the code first and then drops the connection, so the
  // credit is real although no answer arrives.
  site.AddFault({.route = "/api/v1/redeem", .kind = FaultKind::close, .count = 1, .handled = true});
  auto r = post("/local/redeem", {{"code", "VEL-BALANCE-5"}}, 400);
  EXPECT_EQ(r["error"]["code"], "redeem_uncertain") << json::dump(r);
  EXPECT_EQ(site.Count(kRedeemCalls), 1);
  // One request and one success: the service reported its doubt without trying again.
  EXPECT_EQ(site.Count("redeem.ok"), 1);
  // The history shows it applied; asking again is the site's refusal, not a second credit.
  auto again = post("/local/redeem", {{"code", "VEL-BALANCE-5"}}, 400);
  EXPECT_EQ(again["error"]["code"], "redeem_code_used");
  EXPECT_EQ(site.Count("redeem.ok"), 1);

  // 429 without the site's envelope: a refusal, not a doubt.
  site.AddFault({.route = "/api/v1/redeem",
                 .kind = FaultKind::body,
                 .status = 429,
                 .body = "Too Many Requests",
                 .content_type = "text/plain",
                 .count = 1});
  // The same bare 429 leaves a top-up order uncertain, as `UncertainOrderIsNeverSentAgain` shows,
  // but for a redemption it means that the code was not applied.
  auto limited = post("/local/redeem", {{"code", "VEL-CONCURRENCY-2"}}, 400);
  EXPECT_EQ(limited["error"]["code"], "too_frequent") << json::dump(limited);
  EXPECT_EQ(site.Count("redeem.ok"), 1);
}

// ---- usage ----

std::string day(int daysFromToday) {
  // Rounds the clock down to a whole day in UTC, not local time, before moving by the offset.
  auto t = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
           std::chrono::days(daysFromToday);
  std::chrono::year_month_day ymd{t};
  char buf[16];
  // Zero padding gives the form the queries use, such as 2024-03-05. That is ten characters and
  // the end mark, which `buf` holds with room to spare.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()));
  return buf;
}

TEST_F(WalletSite, UsageWithData) {
  auto stats = get("/local/usage?part=stats");
  EXPECT_DOUBLE_EQ(stats["data"]["balance"].get<double>(), 42.5) << json::dump(stats);
  EXPECT_GT(stats["data"]["stats"]["total_requests"].get<int64_t>(), 0);

  // Ends tomorrow because `day` counts in UTC, and a zone ahead of it, such as Asia/Shanghai, may
  // already have reached the next date.
  const std::string range = "&start_date=" + day(-30) + "&end_date=" + day(1);
  auto trend = get("/local/usage?part=trend&timezone=Asia/Shanghai" + range);
  EXPECT_FALSE(trend["data"]["trend"].empty()) << json::dump(trend);
  auto models = get("/local/usage?part=models" + range);
  EXPECT_FALSE(models["data"]["models"].empty()) << json::dump(models);

  struct Count {
    const char* limit;
    size_t rows;
  };
  // A limit of 0 or one that is not a number falls back to 8 rows, 3 is taken as given, and 500 is
  // cut to 50. The last case needs at least 50 seeded rows in the range.
  for (const Count& c : {Count{"0", 8}, Count{"x", 8}, Count{"3", 3}, Count{"500", 50}}) {
    SCOPED_TRACE(c.limit);
    auto rows = get(std::string("/local/usage?part=requests&limit=") + c.limit + range);
    EXPECT_EQ(rows["data"]["requests"].size(), c.rows) << json::dump(rows);
  }
}

TEST_F(WalletSite, UsageMarksRequestsMadeWithThisComputersKeys) {
  // The key is made on the site's side, so the service never created it and can know it as its own
  // only by the name, which carries `device()`.
  auto made = site.Control("POST", "/__control/keys",
                           json::dump(json::Value{{"email", "demo@velloran.test"},
                                                  {"name", "vellor-" + service->device() + "-g1"},
                                                  {"group_id", 1}}));
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t key = json::parse(made.body).value()["key"]["id"].get<int64_t>();
  auto used = site.Control("POST", "/__control/usage",
                           json::dump(json::Value{{"email", "demo@velloran.test"},
                                                  {"key_id", key},
                                                  {"model", "claude-sonnet-4"},
                                                  {"input_tokens", 100}}));
  ASSERT_EQ(used.status, 200) << used.body;
  const int64_t row = json::parse(used.body).value()["id"].get<int64_t>();

  auto r =
      get("/local/usage?part=requests&limit=50&start_date=" + day(-30) + "&end_date=" + day(1));
  int mine = 0;
  for (const auto& l : r["data"]["requests"]) {
    // Rows made with other keys may leave `mine` out altogether; a missing field counts as false.
    bool flagged = l.value("mine", false);
    // Compares in both directions: the planted row must be flagged and no other row may be.
    EXPECT_EQ(flagged, l["id"].get<int64_t>() == row) << json::dump(l);
    mine += flagged;
  }
  // The loop would also pass if the planted row were not listed at all, so the flagged row has to
  // be counted.
  EXPECT_EQ(mine, 1) << json::dump(r);
}

// Signs out first and then in as an account without usage: every part must still answer without an
// error, with zero totals.
TEST_F(WalletSite, UsageOfAnEmptyAccount) {
  post("/local/session", {{"action", "logout"}});
  signIn("empty@velloran.test", "velloran-empty");
  auto stats = get("/local/usage?part=stats");
  EXPECT_EQ(stats["data"]["balance"], 0.0) << json::dump(stats);
  EXPECT_EQ(stats["data"]["stats"]["total_requests"], 0);
  const std::string range = "&start_date=" + day(-30) + "&end_date=" + day(0);
  for (const char* part : {"trend", "models", "requests"}) {
    SCOPED_TRACE(part);
    auto r = get(std::string("/local/usage?part=") + part + range);
    EXPECT_FALSE(r.contains("error")) << json::dump(r);
    // An empty result is left out of `data`, not sent as an empty list. The part's name is also
    // the name of its field, so one string serves for both the query and the check.
    EXPECT_FALSE(r["data"].contains(part)) << json::dump(r);
  }
}

TEST_F(WalletSite, UsageQueriesAreCheckedFirst) {
  // Each of these characters takes three bytes in UTF-8, so the accepted name is 600 bytes long.
  // That shows the limit of 200 counts characters, not bytes.
  std::string model200, model201;
  for (int i = 0; i < 200; ++i) model200 += "模";
  model201 = model200 + "型";
  struct Case {
    const char* name;
    std::string query;
    const char* message;  // nullptr: accepted
  };
  // The days are the difference between the two dates: 2024-01-01 to 2024-03-30 is 30 + 29 + 30 =
  // 89 in a leap year and passes, one day more is refused. February 30 must be refused, not rolled
  // over into March. Only `stats` goes without dates.
  const std::vector<Case> cases = {
      {"stats without dates", "part=stats", nullptr},
      {"89 days", "part=models&start_date=2024-01-01&end_date=2024-03-30", nullptr},
      {"90 days", "part=models&start_date=2024-01-01&end_date=2024-03-31", "用量的日期不对"},
      {"end before start", "part=models&start_date=2024-01-02&end_date=2024-01-01",
       "用量的日期不对"},
      {"no such day", "part=models&start_date=2024-02-30&end_date=2024-03-01", "用量的日期不对"},
      {"no dates", "part=trend", "用量的日期不对"},
      {"zone", "part=models&start_date=2024-01-01&end_date=2024-01-02&timezone=Asia/Shanghai",
       nullptr},
      {"zone starting with a digit",
       "part=models&start_date=2024-01-01&end_date=2024-01-02&timezone=8Asia", "时区不对"},
      {"zone of 65 characters",
       "part=models&start_date=2024-01-01&end_date=2024-01-02&timezone=" + std::string(65, 'Z'),
       "时区不对"},
      {"200-character model",
       "part=trend&start_date=2024-01-01&end_date=2024-01-02&model=" + core::queryEscape(model200),
       nullptr},
      {"201-character model",
       "part=trend&start_date=2024-01-01&end_date=2024-01-02&model=" + core::queryEscape(model201),
       "模型名太长"},
      {"unknown part", "part=bills", "未知的用量数据"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted queries go on to the site and must come back with 200, even for dates as far back
    // as 2024.
    auto r = get("/local/usage?" + c.query, c.message ? 400 : 200);
    if (c.message) {
      EXPECT_EQ(r["error"]["code"], "invalid_request");
      EXPECT_EQ(r["error"]["message"], c.message);
    } else {
      EXPECT_FALSE(r.contains("error")) << json::dump(r);
    }
  }
}

}  // namespace
}  // namespace vel::app
