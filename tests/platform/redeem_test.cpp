// Redemption: sent once, an incomplete answer is doubt, and the history is read whole.

#include "platform/redeem.h"

#include <gtest/gtest.h>

#include "platform/client.h"
#include "platform/messages.h"
#include "site_fixture.h"

namespace vel::platform {
namespace {

using testing::apiOf;
using testing::kDemo;

class RedeemTest : public testing::SignedInTest {};

TEST_F(RedeemTest, RedeemsAndShowsInTheHistory) {
  auto result = client_->Redeem(ctx_, "VEL-BALANCE-10");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->type, "balance");
  EXPECT_DOUBLE_EQ(result->value, 10);
  // The new balance is optional in the answer, so its presence is asserted before it is
  // dereferenced.
  ASSERT_TRUE(result->new_balance);
  EXPECT_DOUBLE_EQ(*result->new_balance, 52.5);

  auto history = client_->Redemptions(ctx_);
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_FALSE(history->empty());
  // The newest redemption is expected first.
  EXPECT_EQ(history->front().code, "VEL-BALANCE-10");

  // The second use gets a clear refusal from the site. Nothing is in doubt then, so the error must
  // not be marked uncertain.
  auto used = client_->Redeem(ctx_, "VEL-BALANCE-10");
  ASSERT_FALSE(used);
  EXPECT_EQ(apiOf(used.error()).reason(), "REDEEM_CODE_USED");
  EXPECT_FALSE(apiOf(used.error()).uncertain());
}

TEST_F(RedeemTest, RedeemIsNeverReplayed) {
  // The token is ended at the site only, so the redeem request itself meets the 401. One request
  // and no refresh show that the code was not sent again.
  ASSERT_TRUE(site().ExpireAccess(kDemo));
  auto result = client_->Redeem(ctx_, "VEL-BALANCE-5");
  ASSERT_FALSE(result);
  EXPECT_EQ(apiOf(result.error()).status(), 401);
  EXPECT_EQ(count("POST /api/v1/redeem"), 1);
  EXPECT_EQ(count("POST /api/v1/auth/refresh"), 0);
}

TEST_F(RedeemTest, AnswersThatLeaveDoubt) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"type without value", R"({"code":0,"data":{"type":"balance"}})"},
      {"null value", R"({"code":0,"data":{"type":"balance","value":null}})"},
      {"value without type", R"({"code":0,"data":{"value":5}})"},
  };
  // `type` and `value` are both required, and a null value counts as missing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site().ClearFaults();
    answer("/api/v1/redeem", 200, c.body);
    auto result = client_->Redeem(ctx_, "VEL-BALANCE-5");
    ASSERT_FALSE(result);
    const auto& api = apiOf(result.error());
    EXPECT_EQ(api.message(), msg::kRedeemIncomplete);
    // The status is 200, so the code may already be spent. The error must say so, or a caller
    // could take it for a plain failure.
    EXPECT_TRUE(api.uncertain());
    EXPECT_EQ(api.status(), 200);
  }

  site().ClearFaults();
  // A total of 3 without the entries must not be shown as an empty history.
  answer("/api/v1/redeem/history", 200, R"({"code":0,"data":{"total":3}})");
  auto history = client_->Redemptions(ctx_);
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().message(), msg::kRedemptionsIncomplete);
}

}  // namespace
}  // namespace vel::platform
