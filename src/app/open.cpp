// Opening pages outside the window.

#include "app/open.h"

#include "app/fault.h"
#include "app/messages.h"
#include "app/routes.h"
#include "app/service.h"
#include "core/text.h"
#include "core/url.h"
#include "engine/engine.h"
#include "platform/client.h"
#include "platform/payment.h"

namespace vel::app {
namespace {

// The site's pages come in these languages; anything else opens the default one.
std::string siteLang(std::string_view lang) {
  std::string l = core::toLower(core::trim(lang));
  return l == "en" || l == "ru" || l == "zh" ? l : "";
}

std::string withLang(std::string address, const std::string& lang) {
  if (!lang.empty()) address += "?lang=" + core::queryEscape(lang);
  return address;
}

// The address of a stored payment link, written back out: an https address with a
// host and no user information.
std::optional<std::string> paymentLink(std::string_view stored) {
  auto u = core::parseUrl(stored);
  if (!u || u->scheme != "https" || u->host.empty() || u->has_user || !u->opaque.empty()) {
    return std::nullopt;
  }
  return u->toString();
}

}  // namespace

std::string systemOpener() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

OpenURL programOpener(core::ProcessRunner& runner, std::string program) {
  return [&runner, program = std::move(program)](const std::string& url) -> Error {
    // Only absolute addresses are handed over, so nothing can reach the opener as
    // one of its options.
    auto u = core::parseUrl(url);
    if (!u || u->scheme.empty() || url.starts_with("-")) {
      return errorf("open %q: not an absolute address", url);
    }
    core::Command cmd;
    cmd.program = program;
    cmd.args = {url};
    cmd.env = core::currentEnvironment();
    auto started = runner.detach(cmd);
    if (!started) return wrap("open the browser: %w", started.error());
    return {};
  };
}

std::string siteAddress(std::string_view base, OpenTarget target, std::string_view email,
                        std::string_view lang) {
  std::string site(base);
  while (site.ends_with("/")) site.pop_back();
  std::string l = siteLang(lang);
  switch (target) {
    case OpenTarget::site:
      return withLang(site + "/", l);
    case OpenTarget::orders:
      return withLang(site + "/orders", l);
    case OpenTarget::site_usage:
      return withLang(site + "/usage", l);
    case OpenTarget::register_:
    case OpenTarget::forgot_password: {
      core::QueryValues q;
      if (emailShape(email)) q["email"] = {core::trim(email)};
      q["from"] = {"app"};
      if (!l.empty()) q["lang"] = {l};
      return site + "/" + std::string(nameOf(target)) + "?" + core::encodeQuery(q);
    }
    case OpenTarget::payment:
    case OpenTarget::harnesses:
    case OpenTarget::usage:
    case OpenTarget::cherry_download:
    case OpenTarget::magpie_download:
      break;
  }
  return "";
}

std::string orderFile(int64_t userId, int64_t orderId) {
  return format("order-u%d-%d.json", userId, orderId);
}

// The stored payment link of a pending top-up order of the signed-in user. The
// window's order id only picks the order: the address comes from the site's own
// answer when the order was created, and opens only while the site says it is pending.
Result<std::string> Service::paymentAddress(const Context& ctx, std::optional<int64_t> orderId) {
  if (!orderId || *orderId <= 0) return fail(fault(FaultCode::invalid_request, msg::kBadOrderId));
  platform::User me = TRY(platform_->Me(ctx));
  platform::Order order = TRY(platform_->Order(ctx, *orderId));
  if (order.id != *orderId || order.order_type != "balance" || order.status != "PENDING") {
    return fail(fault(FaultCode::payment_not_pending, msg::kPaymentNotPending));
  }
  platform::Payment payment;
  if (store_.Read(orderFile(me.id, *orderId), payment)) {
    return fail(fault(FaultCode::payment_unavailable, msg::kNoStoredPayment));
  }
  if (payment.order_id != *orderId) {
    return fail(fault(FaultCode::payment_unavailable, msg::kStoredPaymentMismatch));
  }
  auto link = paymentLink(payment.pay_url);
  if (!link) return fail(fault(FaultCode::invalid_payment_link, msg::kInvalidPaymentLink));
  return *link;
}

Result<Opened> Service::Open(const Context& ctx, const Destination& to) {
  auto held = TRY(gated(ctx));
  if (!to.target) return fail(fault(FaultCode::invalid_request, msg::kBadOpenTarget));
  // Magpie's own pages open in Magpie's window. A Magpie that runs already comes
  // forward on whatever page it shows, which the window then tells the user.
  if (*to.target == OpenTarget::harnesses || *to.target == OpenTarget::usage) {
    bool running = engine_->Status(ctx).running;
    TRY(engine_->Show(
        ctx, *to.target == OpenTarget::harnesses ? engine::kViewHarnesses : engine::kViewUsage));
    return Opened{true, running};
  }
  if (!open_url_) return fail(fault(FaultCode::unavailable, msg::kNoOpener));
  std::string address;
  switch (*to.target) {
    case OpenTarget::payment:
      address = TRY(paymentAddress(ctx, to.order_id));
      break;
    case OpenTarget::magpie_download:
    case OpenTarget::cherry_download:
      address = *to.target == OpenTarget::magpie_download ? magpie_page_ : cherry_page_;
      if (address.empty()) return fail(fault(FaultCode::unavailable, msg::kNoDownloadPage));
      break;
    default:
      address = siteAddress(platform_->BaseURL(), *to.target, to.email, to.lang);
      break;
  }
  TRY(open_url_(address));
  return Opened{true, std::nullopt};
}

std::vector<Route> openRoutes() {
  return {post<Destination>(
      "/local/open",
      [](Service& s, const Context& ctx, const Destination& to) { return s.Open(ctx, to); },
      {{"target", msg::kBadOpenTarget}})};
}

}  // namespace vel::app
