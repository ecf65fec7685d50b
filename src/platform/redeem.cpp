// Redemption codes.

#include "platform/redeem.h"

#include "platform/client.h"
#include "platform/messages.h"
#include "platform/wire.h"

namespace vel::platform {

namespace {

struct History {
  // Optional, so that an answer without items can be told from an empty history.
  std::optional<std::vector<Redemption>> items;
  static constexpr auto fields() { return std::tuple{field("items", &History::items)}; }
};

}  // namespace

Result<RedeemResult> Client::Redeem(const Context& ctx, std::string_view code) {
  RedeemResult out;
  // A value of 0 looks the same as the member's default, so the key's presence is recorded
  // separately while decoding.
  bool valued = false;
  int status = 0;
  auto call = wire::post("/api/v1/redeem", json::Value{{"code", std::string(code)}},
                         [&](const json::Value& v) {
                           valued = wire::has(v, "value");
                           return json::decode(v, out, json::Unknown::ignore);
                         });
  call.status = &status;
  // A redemption spends the code: it is sent once, never replayed after a refusal.
  TRY(authed(ctx, call, Replay::refused));
  // The site has answered by now, so an incomplete answer is reported as sent: the code may
  // already be spent.
  if (out.type.empty() || !valued) {
    return fail(apiError(status, "", msg::kRedeemIncomplete, core::Delivery::sent));
  }
  return out;
}

Result<std::vector<Redemption>> Client::Redemptions(const Context& ctx) {
  auto history = TRY(get<History>(ctx, "/api/v1/redeem/history?page=1&page_size=10"));
  // An empty list passes this check and is returned as a history without entries.
  if (!history.items) return fail(err(msg::kRedemptionsIncomplete));
  return std::move(*history.items);
}

}  // namespace vel::platform
