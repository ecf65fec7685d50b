// The wallet: its reads, top-up orders with their journals, redemption codes and the
// deposit service's reads.

#include "app/wallet.h"

#include "app/account.h"
#include "app/fault.h"
#include "app/messages.h"
#include "app/open.h"
#include "app/routes.h"
#include "app/service.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/api_error.h"
#include "platform/client.h"

namespace vel::app {
namespace {

Error invalid(const char* message) {
  return fault(FaultCode::invalid_request, message);
}

// A wallet read whose failure ends the whole call: the caller gave up, or the site
// refused the session.
bool walletFatal(const Context& ctx, const Error& e) {
  if (ctx.err() || e.cancelled()) return true;
  auto* api = e.as<platform::APIError>();
  return api && (api->status() == 401 || api->status() == 403);
}

bool requestIdShape(std::string_view id) {
  return id.size() >= 16 && id.size() <= 128 && core::trim(id) == id;
}

// A failure of the checks before an order leaves: the site's as usual, the amount
// and method rules as a refusal of the request.
Error checkFault(const Error& e) {
  if (e.as<platform::APIError>() || e.cancelled()) return siteFault(e);
  return fault(FaultCode::invalid_request, e.message());
}

struct RedeemReason {
  const char* reason;
  FaultCode code;
  const char* message;
};

constexpr RedeemReason kRedeemReasons[] = {
    {"REDEEM_CODE_USED", FaultCode::redeem_code_used, msg::kRedeemUsed},
    {"REDEEM_ALREADY_USED", FaultCode::redeem_code_used, msg::kRedeemUsed},
    {"REDEEM_CODE_ALREADY_USED", FaultCode::redeem_code_used, msg::kRedeemUsed},
    {"REDEEM_CODE_CONFLICT", FaultCode::redeem_code_used, msg::kRedeemUsedElsewhere},
    {"REDEEM_NOT_FOUND", FaultCode::redeem_code_not_found, msg::kRedeemNotFound},
    {"REDEEM_CODE_NOT_FOUND", FaultCode::redeem_code_not_found, msg::kRedeemNotFound},
    {"REDEEM_CODE_EXPIRED", FaultCode::redeem_code_invalid, msg::kRedeemInvalid},
    {"REDEEM_CODE_INVALID", FaultCode::redeem_code_invalid, msg::kRedeemInvalid},
    {"INVALID_REDEEM_CODE", FaultCode::redeem_code_invalid, msg::kRedeemInvalid},
    {"REDEEM_CODE_DISABLED", FaultCode::redeem_code_invalid, msg::kRedeemInvalid},
    {"REDEEM_CODE_LOCKED", FaultCode::redeem_code_locked, msg::kRedeemLocked},
    {"REDEEM_RATE_LIMITED", FaultCode::too_frequent, msg::kRedeemRateLimited},
    {"REDEEM_CODE_UNSUPPORTED_TYPE", FaultCode::redeem_code_unsupported_type,
     msg::kRedeemInvitation},
};

struct RedeemWords {
  const char* words;
  FaultCode code;
  const char* message;
};

// When the site gives no reason this program knows, its message (lower-cased).
constexpr RedeemWords kRedeemWords[] = {
    {"already used", FaultCode::redeem_code_used, msg::kRedeemUsed},
    {"已被使用", FaultCode::redeem_code_used, msg::kRedeemUsed},
    {"已使用", FaultCode::redeem_code_used, msg::kRedeemUsed},
    {"not found", FaultCode::redeem_code_not_found, msg::kRedeemNotFound},
    {"不存在", FaultCode::redeem_code_not_found, msg::kRedeemNotFound},
    {"invalid redeem", FaultCode::redeem_code_invalid, msg::kRedeemInvalid},
    {"invalid code", FaultCode::redeem_code_invalid, msg::kRedeemInvalid},
    {"兑换码无效", FaultCode::redeem_code_invalid, msg::kRedeemInvalid},
};

// What the user is told about a failed redemption.
Error redeemFault(const Error& e) {
  auto* api = e.as<platform::APIError>();
  if (!api) return e.cancelled() ? fault(FaultCode::redeem_uncertain, msg::kRedeemUncertain) : e;
  if (api->status() == 401 || api->status() == 403) return e;
  // Never with the cause: a cancelled cause would make it read as merely interrupted.
  if (api->uncertain()) return fault(FaultCode::redeem_uncertain, msg::kRedeemUncertain);
  std::string reason = core::toUpper(api->reason());
  for (const auto& r : kRedeemReasons) {
    if (reason == r.reason) return fault(r.code, r.message);
  }
  std::string words = core::toLower(api->message());
  for (const auto& w : kRedeemWords) {
    if (words.find(w.words) != std::string::npos) return fault(w.code, w.message);
  }
  return siteFault(e);
}

}  // namespace

PaymentState stateOf(std::string_view siteStatus) {
  auto status = enumFrom<OrderStatus>(siteStatus);
  if (!status) return PaymentState::unknown;
  switch (*status) {
    case OrderStatus::PENDING:
      return PaymentState::pending;
    case OrderStatus::PAID:
    case OrderStatus::RECHARGING:
      return PaymentState::processing;
    case OrderStatus::COMPLETED:
      return PaymentState::credited;
    case OrderStatus::FAILED:
    case OrderStatus::EXPIRED:
    case OrderStatus::CANCELLED:
    case OrderStatus::REFUNDED:
    case OrderStatus::PARTIALLY_REFUNDED:
      return PaymentState::closed;
  }
  return PaymentState::unknown;
}

std::string paymentJournalFile(int64_t userId, std::string_view requestId) {
  // 12 bytes of the digest: 24 hex digits.
  return format("payment-u%d-%s.json", userId, core::sha256Hex(requestId).substr(0, 24));
}

bool LowBalanceWatch::observe(int64_t userId, double balance) {
  bool below = balance < kLowBalance;
  if (!known_ || userId != user_) {
    // The first reading of an account sets where it stands; a balance that was
    // already low when the program started is the connect page's to show.
    user_ = userId;
    known_ = true;
    below_ = below;
    return false;
  }
  bool crossed = below && !below_;
  below_ = below;
  return crossed;
}

void Service::noteBalance(int64_t userId, double balance) {
  bool crossed = false;
  {
    std::lock_guard lock(low_mu_);
    crossed = low_.observe(userId, balance);
  }
  if (!crossed || !notifier_ || notifier_->InFront()) return;
  notifier_->Notify("low-balance", msg::kLowBalanceTitle, format(msg::kLowBalanceBody, balance));
}

Outcome<app::Wallet> Service::Wallet(const Context& ctx) {
  app::Wallet w;
  auto held = reading(ctx);
  if (!held) return {w, held.error()};
  auto me = platform_->Me(ctx);
  if (!me) return {w, siteFault(me.error())};
  w.user = *me;
  noteBalance(me->id, me->balance);

  if (auto r = platform_->Redemptions(ctx)) {
    w.redemptions = std::move(*r);
  } else if (walletFatal(ctx, r.error())) {
    return {w, siteFault(r.error())};
  } else {
    w.redemption_error = r.error().message();
  }
  if (auto c = platform_->Checkout(ctx)) {
    w.checkout = std::move(*c);
  } else if (walletFatal(ctx, c.error())) {
    return {w, siteFault(c.error())};
  } else {
    w.checkout_error = c.error().message();
  }
  // A broken deposit service only hides the deposit option (the client softens
  // every failure but a refused session).
  if (auto u = platform_->USDTEmbedConfig(ctx)) {
    if (u->visible) w.usdt_config = std::move(*u);
  } else if (walletFatal(ctx, u.error())) {
    return {w, siteFault(u.error())};
  }
  if (auto o = platform_->Orders(ctx)) {
    w.orders = std::move(*o);
  } else if (walletFatal(ctx, o.error())) {
    return {w, siteFault(o.error())};
  } else {
    w.order_error = o.error().message();
  }
  return {w, {}};
}

Outcome<PaymentResult> Service::Payment(const Context& ctx, const PaymentRequest& req) {
  PaymentResult result;
  result.request_id = req.request_id;
  result.order_id = req.order_id;
  auto held = gated(ctx);
  if (!held) return {result, held.error()};
  if (req.order_id < 0) return {result, invalid(msg::kBadOrderId)};
  if (req.order_id > 0) {
    if (!req.request_id.empty() || !req.amount.empty() || req.method) {
      return {result, invalid(msg::kOrderQueryWithPlacement)};
    }
    return paymentStatus(ctx, std::move(result));
  }
  return placePayment(ctx, req, std::move(result));
}

// Places the order of a request at most once. The journal is written, attempted,
// before the order leaves; whatever happens after that, the same request id never
// leads to a second order.
Outcome<PaymentResult> Service::placePayment(const Context& ctx, const PaymentRequest& req,
                                             PaymentResult result) {
  // The request's own shape first: a bad one reads nothing from the site.
  if (!requestIdShape(req.request_id)) return {result, invalid(msg::kBadRequestId)};
  if (auto amount = platform::ParseAmount(req.amount); !amount) {
    return {result, checkFault(amount.error())};
  }
  if (!req.method) return {result, invalid(msg::kBadPayMethod)};
  auto me = platform_->Me(ctx);
  if (!me) return {result, siteFault(me.error())};
  const std::string method(nameOf(*req.method));

  const std::string journalName = paymentJournalFile(me->id, req.request_id);
  PaymentJournal journal;
  if (Error e = store_.Read(journalName, journal)) {
    if (!core::notExist(e)) {
      return {result,
              fault(FaultCode::journal_unavailable, format(msg::kJournalUnreadable, why(e)), e)};
    }
    journal = PaymentJournal{req.request_id, req.amount, method, false, std::nullopt};
  } else if (journal.request_id != req.request_id || journal.amount != req.amount ||
             journal.method != method) {
    return {result, fault(FaultCode::request_conflict, msg::kRequestConflict)};
  } else if (journal.payment) {
    // Asked before and answered: the same order again, nothing new is placed.
    const platform::Payment& p = *journal.payment;
    if (p.order_id <= 0) {
      return {result, fault(FaultCode::journal_unavailable, msg::kJournalNoOrderId)};
    }
    result.order_id = p.order_id;
    result.payment = p;
    if (Error written = store_.Write(orderFile(me->id, p.order_id), p)) {
      return {result, fault(FaultCode::payment_journal_failed, msg::kOrderFileNotWritten, written)};
    }
    return paymentStatus(ctx, std::move(result));
  } else if (journal.attempted) {
    return {result, fault(FaultCode::payment_uncertain, msg::kReplayUncertain)};
  }

  if (auto valid = platform_->ValidatePayment(ctx, req.amount, method); !valid) {
    return {result, checkFault(valid.error())};
  }
  journal.attempted = true;
  if (Error e = store_.Write(journalName, journal)) {
    return {result,
            fault(FaultCode::journal_unavailable, format(msg::kJournalUnwritable, why(e)), e)};
  }
  auto placed = platform_->SubmitPayment(ctx, req.amount, method);
  if (!placed) {
    // Whatever went wrong, the order may exist now. The journal stays attempted, so
    // asking again with this request id is refused instead of ordering twice. Never
    // with the cause: a cancelled cause would make it read as merely interrupted.
    return {result, fault(FaultCode::payment_uncertain, msg::kPaymentUncertain)};
  }
  result.order_id = placed->order_id;
  result.payment = *placed;
  journal.payment = *placed;
  if (Error e = store_.Write(journalName, journal)) {
    return {result, fault(FaultCode::payment_journal_failed, msg::kJournalNotUpdated, e)};
  }
  if (Error e = store_.Write(orderFile(me->id, placed->order_id), *placed)) {
    return {result, fault(FaultCode::payment_journal_failed, msg::kOrderFileNotWritten, e)};
  }
  return paymentStatus(ctx, std::move(result));
}

Outcome<PaymentResult> Service::paymentStatus(const Context& ctx, PaymentResult result) {
  auto order = platform_->Order(ctx, result.order_id);
  if (!order) return {result, siteFault(order.error())};
  if (order->id != result.order_id ||
      enumFrom<OrderType>(order->order_type) != OrderType::balance) {
    return {result, fault(FaultCode::order_unverified, msg::kOrderUnverified)};
  }
  result.state = stateOf(order->status);
  result.order = std::move(*order);
  if (result.state == PaymentState::credited) {
    if (auto me = platform_->Me(ctx)) {
      result.balance = me->balance;
      noteBalance(me->id, me->balance);
    } else {
      result.balance_error = me.error().message();
    }
  }
  return {result, {}};
}

Result<platform::RedeemResult> Service::Redeem(const Context& ctx, const RedeemRequest& req) {
  auto held = TRY(gated(ctx));
  std::string code = core::trim(req.code);
  if (code.empty()) return fail(invalid(msg::kNoRedeemCode));
  if (code.size() > 128) return fail(invalid(msg::kLongRedeemCode));
  auto done = platform_->Redeem(ctx, code);
  if (!done) return fail(redeemFault(done.error()));
  if (done->new_balance) noteBalance(platform_->CurrentUser().id, *done->new_balance);
  return *done;
}

Result<platform::USDTBootstrap> Service::USDTBootstrap(const Context& ctx) {
  auto held = TRY(reading(ctx));
  auto r = platform_->USDTBootstrap(ctx);
  if (!r) return fail(siteFault(r.error()));
  return *r;
}

Result<platform::USDTStatus> Service::USDTStatus(const Context& ctx) {
  auto held = TRY(reading(ctx));
  auto r = platform_->USDTStatus(ctx);
  if (!r) return fail(siteFault(r.error()));
  noteBalance(platform_->CurrentUser().id, r->balance);
  return *r;
}

std::vector<Route> walletRoutes() {
  return {
      get("/local/wallet", [](Service& s, const Call& c) { return s.Wallet(c.ctx); }),
      post<PaymentRequest>(
          "/local/payment",
          [](Service& s, const Context& ctx, const PaymentRequest& r) { return s.Payment(ctx, r); },
          {{"method", msg::kBadPayMethod}}),
      post<RedeemRequest>("/local/redeem", [](Service& s, const Context& ctx,
                                              const RedeemRequest& r) { return s.Redeem(ctx, r); }),
      Route{"GET", "/local/usdt",
            [](Service& s, const Call& c) -> Answer {
              std::string name = core::firstValue(c.query, "action");
              auto action =
                  name.empty() ? std::optional(UsdtAction::bootstrap) : enumFrom<UsdtAction>(name);
              if (!action) return Answer{std::nullopt, invalid(msg::kBadUsdtAction)};
              if (*action == UsdtAction::status) return toAnswer(s.USDTStatus(c.ctx));
              return toAnswer(s.USDTBootstrap(c.ctx));
            }},
  };
}

}  // namespace vel::app
