// The calling paths every endpoint shares: headers, the envelope, the plain answers of
// the deposit service, and what a failed exchange means for the caller.

#include "platform/client.h"

#include <chrono>

#include "core/text.h"
#include "platform/messages.h"
#include "platform/wire.h"

namespace vel::platform {

namespace {

constexpr uint64_t kAnswerLimit = 4194304;
constexpr auto kExchangeLimit = std::chrono::seconds(30);

// Whether a call only reads: a lost answer to one that may change something must say
// that it may have done so.
enum class Kind { read, change };

// What an exchange without a usable answer means: nothing left (safe to repeat), the
// request went out and its effect is unknown, or the site answered with a redirect.
Error noAnswer(const Error& e, Kind kind) {
  using core::Delivery;
  const auto* h = e.as<core::HttpError>();
  const int status = h ? h->status() : 0;
  // A redirect is an answer: the site (or whoever holds its address now) sent the
  // call elsewhere and did not carry it out. Its address needs checking; repeating
  // the call would only meet the same redirect.
  if (h && h->failure() == core::HttpFailure::redirect) {
    return apiError(status, "", msg::kRedirected, Delivery::answered, e);
  }
  if (h && status > 0) return apiError(status, "", msg::kReadFailed, Delivery::sent, e);
  if (!h || h->delivery() == Delivery::not_sent) {
    return apiError(0, "", msg::kUnreachable, Delivery::not_sent, e);
  }
  return apiError(0, "", kind == Kind::read ? msg::kNoAnswer : msg::kNoAnswerMaybeDone,
                  Delivery::sent, e);
}

Error rateLimited() {
  return apiError(429, msg::kRateLimitedReason, msg::kRateLimited, core::Delivery::answered);
}

// A refusal the site explained: a server failure leaves the outcome open.
core::Delivery refusal(int status) {
  return status >= 500 ? core::Delivery::sent : core::Delivery::answered;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (!s.empty()) text = core::replaceAll(text, s, msg::kRedacted);
  }
  return text;
}

struct Envelope {
  bool failed = false;  // a non-zero or text code
  std::string message;
  std::string reason;
  const json::Value* data = nullptr;  // null when absent
};

// The envelope of `v`, or nullopt when `v` is not one: no code, or a code that is
// neither an integer nor a non-blank text, or a message or reason that is not text.
std::optional<Envelope> readEnvelope(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  Envelope env;
  for (auto [name, out] : {std::pair{"message", &env.message}, std::pair{"reason", &env.reason}}) {
    auto it = v.find(name);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  auto code = v.find("code");
  if (code == v.end() || code->is_null()) return std::nullopt;
  if (code->is_number_integer()) {
    env.failed =
        code->is_number_unsigned() ? code->get<uint64_t>() != 0 : code->get<int64_t>() != 0;
  } else if (code->is_string()) {
    std::string text = core::trim(code->get<std::string>());
    if (text.empty()) return std::nullopt;
    env.failed = true;
    if (env.reason.empty()) env.reason = text;
  } else {
    return std::nullopt;
  }
  if (auto data = v.find("data"); data != v.end()) env.data = &*data;
  return env;
}

bool isSuccess(int status) {
  return status >= 200 && status <= 299;
}

// Members whose text values in a call body are secrets, whatever else the body holds.
constexpr std::string_view kSecretNames[] = {"password", "new_password", "refresh_token", "token"};

}  // namespace

// ---- building calls ----------------------------------------------------------------

namespace wire {

core::HttpOptions exchangeOptions() {
  core::HttpOptions o;
  o.timeout = kExchangeLimit;
  // A redirect would carry the bearer token to wherever the site points; it ends the
  // exchange instead.
  o.redirects = core::Redirects::refuse;
  o.redirect_error = msg::kRedirected;
  o.max_body = kAnswerLimit;
  o.proxies = core::Proxies::environment;
  return o;
}

detail::SiteCall get(std::string path, std::function<Error(const json::Value&)> into) {
  detail::SiteCall c;
  c.path = std::move(path);
  c.into = std::move(into);
  return c;
}

detail::SiteCall post(std::string path, const json::Value& body,
                      std::function<Error(const json::Value&)> into) {
  detail::SiteCall c;
  c.method = "POST";
  c.path = std::move(path);
  c.body = json::dump(body);
  c.into = std::move(into);
  if (body.is_object()) {
    for (std::string_view name : kSecretNames) {
      auto it = body.find(name);
      if (it == body.end() || !it->is_string()) continue;
      const auto& s = it->get_ref<const std::string&>();
      if (!s.empty()) c.secrets.push_back(s);
    }
  }
  return c;
}

bool has(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return false;
  auto it = v.find(name);
  return it != v.end() && !it->is_null();
}

}  // namespace wire

// ---- the client ----------------------------------------------------------------------

std::unique_ptr<Client> Client::New(std::string_view base, std::shared_ptr<TokenStore> store,
                                    std::shared_ptr<core::HttpClient> http) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (!http) http = core::defaultHttpClient();
  return std::unique_ptr<Client>(new Client(std::move(b), std::move(store), std::move(http)));
}

Client::Client(std::string base, std::shared_ptr<TokenStore> store,
               std::shared_ptr<core::HttpClient> http)
    : base_(std::move(base)), store_(std::move(store)), http_(std::move(http)) {}

void Client::SetVersion(std::string_view version) {
  std::lock_guard lock(version_mu_);
  version_ = core::trim(version);
}

std::string Client::version() const {
  std::lock_guard lock(version_mu_);
  return version_;
}

core::HttpRequest Client::request(const detail::SiteCall& call, std::string_view bearer) const {
  core::HttpRequest r;
  r.method = call.method;
  r.url = base_ + call.path;
  const std::string v = version();
  r.headers = {{"Accept", "application/json"},
               {"Accept-Language", "zh-CN"},
               {"User-Agent", "Velloran-Desktop/" + (v.empty() ? std::string("0.1") : v)}};
  if (!v.empty()) r.headers.emplace_back("X-Vellor-Version", v);
  if (call.body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = call.body;
  }
  if (!bearer.empty()) r.headers.emplace_back("Authorization", "Bearer " + std::string(bearer));
  for (const auto& [name, value] : call.headers) {
    std::erase_if(r.headers,
                  [&](const auto& h) { return core::toLower(h.first) == core::toLower(name); });
    r.headers.emplace_back(name, value);
  }
  return r;
}

Error Client::send(const Context& ctx, const detail::SiteCall& call, const std::string& bearer) {
  // 1. Exchange; a lost answer is judged by whether the request went out.
  auto res = http_->exchange(ctx, request(call, bearer), wire::exchangeOptions());
  if (!res) return noAnswer(res.error(), call.method == "GET" ? Kind::read : Kind::change);
  const int status = res->status;
  if (call.status) *call.status = status;
  if (status == 429) return rateLimited();
  if (call.plain) return readPlain(call, status, res->body, bearer);

  // 2. The envelope.
  auto parsed = json::parse(res->body);
  std::optional<Envelope> env;
  if (parsed) env = readEnvelope(*parsed);
  if (!env) {
    return apiError(status, "", core::format(msg::kBadEnvelope, status), core::Delivery::sent);
  }

  // 3. A refusal, in the site's words minus anything secret of this call.
  if (!isSuccess(status) || env->failed) {
    std::vector<std::string> secrets = call.secrets;
    secrets.push_back(bearer);
    // The session's own tokens too: a refusal of a renewal may quote the access token
    // it was not sent.
    Tokens held = tokens();
    secrets.push_back(held.access_token);
    secrets.push_back(held.refresh_token);
    std::string message = redact(core::trim(env->message), secrets);
    if (message.empty()) message = msg::kRequestFailed;
    return apiError(status, env->reason, std::move(message), refusal(status));
  }

  // 4. The data, where the caller wants it.
  if (!call.into) return {};
  if (!env->data || env->data->is_null()) {
    return apiError(status, "", msg::kMissingData, core::Delivery::sent);
  }
  if (call.into(*env->data)) return apiError(status, "", msg::kIncompatible, core::Delivery::sent);
  return {};
}

Error Client::readPlain(const detail::SiteCall& call, int status, const std::string& body,
                        const std::string& bearer) {
  if (isSuccess(status)) {
    if (!call.into) return {};
    auto parsed = json::parse(body);
    if (!parsed || call.into(*parsed)) {
      return apiError(status, "", msg::kDepositIncompatible, core::Delivery::sent);
    }
    return {};
  }

  // The deposit service explains a refusal in `error` or `message`; anything else in
  // its body is not worth failing over.
  std::string message;
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
    for (const char* name : {"error", "message"}) {
      auto it = parsed->find(name);
      if (it == parsed->end() || !it->is_string()) continue;
      message = core::trim(it->get<std::string>());
      if (!message.empty()) break;
    }
  }
  Tokens held = tokens();
  message = redact(std::move(message), {bearer, held.access_token, held.refresh_token});
  if (message.empty()) message = core::format(msg::kRequestFailedStatus, status);
  return apiError(status, "", std::move(message), refusal(status));
}

namespace {

// A 401 that the site really answered: the session's token was refused, and renewing
// it is worth one more try.
bool refusedToken(const Error& e) {
  const auto* api = e.as<APIError>();
  return api && api->status() == 401 && !api->uncertain();
}

}  // namespace

Error Client::authed(const Context& ctx, const detail::SiteCall& call, Replay replay) {
  std::string bearer = TRY(token(ctx));
  Error first = send(ctx, call, bearer);
  if (!first || replay == Replay::refused || !refusedToken(first)) return first;
  auto renewed = TRY(renew(ctx, bearer));
  if (!renewed) return first;
  return send(ctx, call, *renewed);
}

}  // namespace vel::platform
