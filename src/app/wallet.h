#pragma once
// The wallet: balance, top-up orders, redemption codes and the deposit service's
// reads. A top-up request carries a request id the page makes once; its journal is
// written before the order leaves, so the same id always leads to the same order or
// to the same refusal, and money is never moved twice by accident.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "platform/payment.h"
#include "platform/redeem.h"
#include "platform/tokens.h"
#include "platform/usdt.h"

namespace vel::app {

// What the wallet page draws from; a read that failed (not fatally) leaves its list
// empty and says why in its *_error member.
struct Wallet {
  platform::User user;
  platform::Checkout checkout;
  std::optional<platform::USDTEmbedConfig> usdt_config;  // only when the site shows it
  std::vector<platform::Order> orders;
  std::vector<platform::Redemption> redemptions;
  std::string checkout_error;
  std::string order_error;
  std::string redemption_error;

  static constexpr auto fields() {
    using W = Wallet;
    return std::tuple{field("user", &W::user),
                      field("checkout", &W::checkout),
                      field("usdt_config", &W::usdt_config, omitEmpty),
                      field("orders", &W::orders),
                      field("redemptions", &W::redemptions),
                      field("checkout_error", &W::checkout_error, omitEmpty),
                      field("order_error", &W::order_error, omitEmpty),
                      field("redemption_error", &W::redemption_error, omitEmpty)};
  }
};

// The ways a top-up can be paid from the window.
enum class PayMethod { alipay, wxpay };
constexpr auto enumNames(PayMethod) {
  return std::array{EnumName{PayMethod::alipay, "alipay"}, EnumName{PayMethod::wxpay, "wxpay"}};
}

// Either request_id, amount and method (place an order) or order_id alone (ask for
// that order's state).
struct PaymentRequest {
  std::string request_id;
  std::string amount;
  std::optional<PayMethod> method;
  int64_t order_id = 0;

  static constexpr auto fields() {
    using R = PaymentRequest;
    return std::tuple{field("request_id", &R::request_id), field("amount", &R::amount),
                      field("method", &R::method), field("order_id", &R::order_id)};
  }
};

// Where an order stands, as the window tells the user.
enum class PaymentState { unknown, pending, processing, credited, closed };
constexpr auto enumNames(PaymentState) {
  using enum PaymentState;
  return std::array{EnumName{unknown, "unknown"}, EnumName{pending, "pending"},
                    EnumName{processing, "processing"}, EnumName{credited, "credited"},
                    EnumName{closed, "closed"}};
}

struct PaymentResult {
  std::string request_id;
  int64_t order_id = 0;
  PaymentState state = PaymentState::unknown;
  std::optional<platform::Payment> payment;  // holds the payment link
  std::optional<platform::Order> order;
  std::optional<double> balance;  // after crediting
  std::string balance_error;

  static constexpr auto fields() {
    using R = PaymentResult;
    return std::tuple{field("request_id", &R::request_id, omitEmpty),
                      field("order_id", &R::order_id, omitEmpty),
                      field("state", &R::state),
                      field("payment", &R::payment, omitEmpty),
                      field("order", &R::order, omitEmpty),
                      field("balance", &R::balance, omitEmpty),
                      field("balance_error", &R::balance_error, omitEmpty)};
  }
};

struct RedeemRequest {
  std::string code;
  static constexpr auto fields() { return std::tuple{field("code", &RedeemRequest::code)}; }
};

enum class UsdtAction { bootstrap, status };
constexpr auto enumNames(UsdtAction) {
  return std::array{EnumName{UsdtAction::bootstrap, "bootstrap"},
                    EnumName{UsdtAction::status, "status"}};
}

// The site's order statuses and order types this program tells apart.
enum class OrderStatus {
  PENDING,
  PAID,
  RECHARGING,
  COMPLETED,
  FAILED,
  EXPIRED,
  CANCELLED,
  REFUNDED,
  PARTIALLY_REFUNDED
};
constexpr auto enumNames(OrderStatus) {
  using enum OrderStatus;
  return std::array{EnumName{PENDING, "PENDING"},
                    EnumName{PAID, "PAID"},
                    EnumName{RECHARGING, "RECHARGING"},
                    EnumName{COMPLETED, "COMPLETED"},
                    EnumName{FAILED, "FAILED"},
                    EnumName{EXPIRED, "EXPIRED"},
                    EnumName{CANCELLED, "CANCELLED"},
                    EnumName{REFUNDED, "REFUNDED"},
                    EnumName{PARTIALLY_REFUNDED, "PARTIALLY_REFUNDED"}};
}

enum class OrderType { balance, subscription };
constexpr auto enumNames(OrderType) {
  return std::array{EnumName{OrderType::balance, "balance"},
                    EnumName{OrderType::subscription, "subscription"}};
}

// The state of a site status (compared exactly); unknown for anything else.
PaymentState stateOf(std::string_view siteStatus);

// The journal of one top-up request: absent, then attempted (the order is about to
// leave), then with the site's payment. It never goes back and is never deleted.
struct PaymentJournal {
  std::string request_id;
  std::string amount;
  std::string method;
  bool attempted = false;
  std::optional<platform::Payment> payment;

  static constexpr auto fields() {
    using J = PaymentJournal;
    return std::tuple{field("request_id", &J::request_id), field("amount", &J::amount),
                      field("method", &J::method), field("attempted", &J::attempted),
                      field("payment", &J::payment, omitEmpty)};
  }
};

// File names of the journals: per user, the request id by digest.
std::string paymentJournalFile(int64_t userId, std::string_view requestId);

// The low-balance line of the window: below it the connect page warns.
inline constexpr double kLowBalance = 1.0;

// Watches the balances the service reads and says when one crosses below the
// low-balance line: once per crossing, again only after the balance has been back
// at or above the line. Not thread-safe; the service guards it.
class LowBalanceWatch {
 public:
  // True when this reading crosses below the line.
  bool observe(int64_t userId, double balance);

 private:
  int64_t user_ = 0;
  bool known_ = false;
  bool below_ = false;
};

}  // namespace vel::app
