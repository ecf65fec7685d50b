// Top-ups: the amount rule, the checkout's methods and limits, placing an order once,
// and reading orders back.

#include "platform/payment.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "platform/client.h"
#include "platform/messages.h"
#include "site_fixture.h"

namespace vel::platform {
namespace {

using testing::apiOf;
using testing::kDemo;

// Each text must give either a number or one exact message, so the rows also pin which complaint
// wins. A dot needs one or two digits after it and at least one before it, so "12." and ".5" fail
// as decimals. A sign, an exponent, an inner space or a zero value fails as not positive. Thirteen
// digits are invalid although positive, since twelve is the limit.
TEST(ParseAmount, PositiveWithAtMostTwoDecimals) {
  struct Case {
    const char* text;
    std::optional<double> value;
    const char* message;
  } cases[] = {
      {"12.5", 12.5, ""},
      {"  12.50 ", 12.5, ""},
      {"100", 100, ""},
      {"0.01", 0.01, ""},
      {"999999999999", 999999999999, ""},  // twelve digits
      {"12.505", std::nullopt, msg::kAmountDecimals},
      {"12.", std::nullopt, msg::kAmountDecimals},
      {".5", std::nullopt, msg::kAmountDecimals},
      {"1.2.3", std::nullopt, msg::kAmountDecimals},
      {"-5", std::nullopt, msg::kAmountPositive},
      {"+5", std::nullopt, msg::kAmountPositive},
      {"1e3", std::nullopt, msg::kAmountPositive},
      {"0", std::nullopt, msg::kAmountPositive},
      {"0.00", std::nullopt, msg::kAmountPositive},
      {"1 000", std::nullopt, msg::kAmountPositive},
      {"１２", std::nullopt, msg::kAmountPositive},  // full-width digits
      {"1234567890123", std::nullopt, msg::kAmountInvalid},
      {"   ", std::nullopt, msg::kAmountInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseAmount(c.text);
    // A filled `value` selects the success branch, where the row's message is not looked at.
    if (c.value) {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_DOUBLE_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.message);
    }
  }
}

// The signed-in client, its context and the request recorder come from the base fixture. This
// class adds a way to replace the checkout answer.
class PaymentTest : public testing::SignedInTest {
 protected:
  // The checkout answer with `methods` and the given extra members.
  void checkout(const std::string& methods, const std::string& extra) {
    // Table tests call this once per row, so the previous row's planted answer is dropped before
    // the new one goes in.
    site().ClearFaults();
    // `methods` is a whole JSON object, while `extra` must bring its own leading comma, as in
    // `,"balance_disabled":false`. Without that comma the body would not parse.
    answer("/api/v1/payment/checkout-info", 200,
           core::format(R"({"code":0,"data":{"methods":%s%s}})", methods, extra));
  }
};

TEST_F(PaymentTest, CheckoutOffersAlipayAndWechatInCnyOrUsdOnly) {
  // This first read takes the test site's own answer, before any is planted.
  auto shipped = client_->Checkout(ctx_);
  ASSERT_TRUE(shipped) << shipped.error().message();
  std::vector<std::string> kept;
  for (const auto& [type, m] : shipped->methods) kept.push_back(type);
  EXPECT_EQ(kept, (std::vector<std::string>{"alipay", "wxpay"}));

  // The two dropped methods fail for different reasons: wxpay is an accepted type in a currency
  // that is not, and card is the reverse. Only alipay passes both tests.
  checkout(R"({"alipay":{"payment_type":"alipay","currency":"CNY"},)"
           R"("wxpay":{"payment_type":"wxpay","currency":"HKD"},)"
           R"("card":{"payment_type":"card","currency":"USD"}})",
           R"(,"balance_disabled":false)");
  auto edited = client_->Checkout(ctx_);
  ASSERT_TRUE(edited);
  ASSERT_EQ(edited->methods.size(), 1u);
  EXPECT_TRUE(edited->methods.count("alipay"));
}

TEST_F(PaymentTest, AnIncompleteCheckoutIsNotAnEmptyOne) {
  // The first body lacks `methods`. The second has an empty `methods` object, but its
  // `balance_disabled` is null, which counts as missing. Either gap must give an error, because an
  // empty result would look like a site that offers no way to pay.
  for (const char* body : {R"({"code":0,"data":{"balance_disabled":false}})",
                           R"({"code":0,"data":{"methods":{},"balance_disabled":null}})"}) {
    SCOPED_TRACE(body);
    site().ClearFaults();
    answer("/api/v1/payment/checkout-info", 200, body);
    auto c = client_->Checkout(ctx_);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), msg::kCheckoutIncomplete);
  }
}

TEST_F(PaymentTest, ValidatePaymentWithDiscountsAndLimits) {
  // 600 reaches both tiers and gets the higher one: 600 less 10% is 540. With the 5% tier it would
  // be 570 and fail the 550 limit, so the first row also proves which tier is taken.
  const std::string tiers =
      R"(,"recharge_bonus_mode":"discount","recharge_bonus_tiers":[{"min_amount":100,"bonus_percent":5},{"min_amount":500,"bonus_percent":10}])";
  // The minimum stays at 1 and only the maximum varies, so an amount of 0.5 is refused whatever
  // `max` is.
  auto alipay = [](int max) {
    return core::format(R"({"alipay":{"currency":"CNY","single_min":1,"single_max":%d}})", max);
  };
  // Limits apply to what is paid after the discount: 540 passes a maximum of 550 and fails one of
  // 500. The last row breaks two rules at once, three decimals and a closed recharge, and expects
  // the decimals message, so the amount is parsed before the checkout state is judged.
  struct Case {
    const char* name;
    std::string methods, extra, amount, method, message;
  } cases[] = {
      {"600 pays 540 within 550", alipay(550), tiers + R"(,"balance_disabled":false)", "600",
       "alipay", ""},
      {"600 pays 540 above 500", alipay(500), tiers + R"(,"balance_disabled":false)", "600",
       "alipay", msg::kAmountOutOfRange},
      {"without the discount 600 is above 550", alipay(550), R"(,"balance_disabled":false)", "600",
       "alipay", msg::kAmountOutOfRange},
      {"below the minimum", alipay(550), R"(,"balance_disabled":false)", "0.5", "alipay",
       msg::kAmountOutOfRange},
      {"recharge closed", alipay(550), R"(,"balance_disabled":true)", "10", "alipay",
       msg::kRechargeClosed},
      {"method not offered", alipay(550), R"(,"balance_disabled":false)", "10", "wxpay",
       msg::kMethodUnavailable},
      {"amount checked first", alipay(550), R"(,"balance_disabled":true)", "1.234", "alipay",
       msg::kAmountDecimals},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checkout(c.methods, c.extra);
    auto v = client_->ValidatePayment(ctx_, c.amount, c.method);
    if (c.message.empty()) {
      ASSERT_TRUE(v) << v.error().message();
      // The result is the amount entered, not the discounted payment: 600 comes back as 600
      // although 540 was held against the limit.
      EXPECT_DOUBLE_EQ(*v, std::stod(c.amount));
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.message);
    }
  }
}

TEST_F(PaymentTest, SubmitPaymentPlacesABalanceOrder) {
  // The padded text goes through the amount rule first, so " 25.50 " is ordered as the number
  // 25.5.
  auto payment = client_->SubmitPayment(ctx_, " 25.50 ", "alipay");
  ASSERT_TRUE(payment) << payment.error().message();
  EXPECT_GT(payment->order_id, 0);
  EXPECT_DOUBLE_EQ(payment->amount, 25.5);
  EXPECT_FALSE(payment->pay_url.empty());

  // The recorded request body is parsed, so the checks below cover what was really sent and not
  // what the client reports about it.
  auto body = json::parse(*tap_->requestsTo("/api/v1/payment/orders").at(0).body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["amount"], 25.5);
  EXPECT_EQ((*body)["order_type"], "balance");
  EXPECT_EQ((*body)["is_mobile"], false);
  EXPECT_EQ((*body)["payment_source"], "hosted_redirect");
  // The return address is built from the site's own base address.
  EXPECT_EQ((*body)["return_url"], site().baseUrl() + "/payment/result");

  // Reading the order back by its id shows that the site holds it, independent of the answer to
  // the submission.
  auto order = client_->Order(ctx_, payment->order_id);
  ASSERT_TRUE(order) << order.error().message();
  EXPECT_EQ(order->id, payment->order_id);
  EXPECT_EQ(order->order_type, "balance");
  EXPECT_EQ(order->status, "PENDING");

  auto recent = client_->Orders(ctx_);
  ASSERT_TRUE(recent) << recent.error().message();
  // An empty list must stop the test here, because `front()` below is undefined on an empty
  // container.
  ASSERT_FALSE(recent->empty());
  EXPECT_LE(recent->size(), 8u);
  // The order just placed comes first, so the list is expected newest first.
  EXPECT_EQ(recent->front().id, payment->order_id);
}

// An order request that the site refused for an expired session is not renewed and
// sent again: the order may exist, and the caller decides.
TEST_F(PaymentTest, SubmitPaymentIsNeverReplayed) {
  // The access token is ended at the site while the client still believes it valid. The refusal
  // therefore meets the order request itself, not a refresh ahead of it.
  ASSERT_TRUE(site().ExpireAccess(kDemo));
  auto payment = client_->SubmitPayment(ctx_, "25", "alipay");
  ASSERT_FALSE(payment);
  // Only the start and end are compared, since the cause of the failure stands between them.
  EXPECT_TRUE(core::startsWith(payment.error().message(), "下单结果未确认："));
  EXPECT_TRUE(core::endsWith(payment.error().message(), "。请先检查网站订单，避免重复下单"));
  EXPECT_EQ(apiOf(payment.error()).status(), 401);
  // One order request and no refresh together rule out a hidden second attempt.
  EXPECT_EQ(count("POST /api/v1/payment/orders"), 1);
  EXPECT_EQ(count("POST /api/v1/auth/refresh"), 0);

  // A read right after renews and goes through.
  EXPECT_TRUE(client_->Checkout(ctx_));
  // The refused order left the session usable: the read had its token renewed once and then
  // succeeded.
  EXPECT_EQ(count("refresh.ok"), 1);
}

TEST_F(PaymentTest, OrderAnswersThatCannotBeTrusted) {
  // The "POST" argument ties this answer to placing an order. An `order_id` of 0 counts as no id,
  // even beside a valid amount.
  answer("/api/v1/payment/orders", 200, R"({"code":0,"data":{"order_id":0,"amount":25}})", "POST");
  auto payment = client_->SubmitPayment(ctx_, "25", "alipay");
  ASSERT_FALSE(payment);
  EXPECT_EQ(payment.error().message(), msg::kOrderWithoutId);

  // Null `items` with a total of 0 is still an error; it must not pass for an account without
  // orders.
  answer("/api/v1/payment/orders/my", 200, R"({"code":0,"data":{"items":null,"total":0}})");
  auto recent = client_->Orders(ctx_);
  ASSERT_FALSE(recent);
  EXPECT_EQ(recent.error().message(), msg::kOrdersIncomplete);
}

}  // namespace
}  // namespace vel::platform
