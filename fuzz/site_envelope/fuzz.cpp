// The site's answers as the site client reads them: the envelope ({code, message,
// reason, data}), the plain answers of the deposit service, refusals and renewals.
// Every answer here comes from the input; the client has signed in first.
//
// Input: one byte choosing the HTTP status, one choosing the call, then the body.
// Whatever the site says: a call succeeds only on a 2xx answer, and no message
// quotes the session's tokens back, nor a sign-in's message the password.

#include <mutex>

#include "check.h"
#include "core/http.h"
#include "platform/client.h"

namespace {

using namespace vel;

constexpr char kAccess[] = "at-4f1c9e2b7d6a5e3f8c0b1a2d3e4f5a6b";
constexpr char kRefresh[] = "rt-9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d";
constexpr char kPassword[] = "pw-correct-horse-battery-staple";

class ScriptedSite final : public core::HttpClient {
 public:
  // `signIn`: the first answer is a good sign-in, the input's answers follow.
  ScriptedSite(int status, std::string body, bool signIn)
      : signedIn_(!signIn), status_(status), body_(std::move(body)) {}

  Result<core::HttpResponse> exchange(const Context&, const core::HttpRequest&,
                                      const core::HttpOptions&) override {
    std::lock_guard lock(mu_);
    core::HttpResponse r;
    if (!signedIn_) {
      signedIn_ = true;
      r.status = 200;
      r.body = std::string(R"({"code":0,"message":"","data":{"access_token":")") + kAccess +
               R"(","refresh_token":")" + kRefresh +
               R"(","expires_in":3600,"user":{"id":7,"email":"a@b.c"}}})";
    } else {
      r.status = status_;
      r.body = body_;
    }
    r.received = r.body.size();
    return r;
  }

 private:
  std::mutex mu_;
  bool signedIn_;  // guarded by mu_
  int status_;
  std::string body_;
};

// The session's tokens never show; the password is known only to the calls that
// carry it (the sign-in), and is checked there.
bool quotesSecret(std::string_view message, bool withPassword) {
  for (std::string_view s : {std::string_view(kAccess), std::string_view(kRefresh)}) {
    if (message.find(s) != std::string_view::npos) return true;
  }
  return withPassword && message.find(kPassword) != std::string_view::npos;
}

template <class R>
void judge(const R& result, int status, bool withPassword = false) {
  if (result) {
    FUZZ_CHECK(status >= 200 && status <= 299, std::to_string(status));
    return;
  }
  std::string message = result.error().message();
  FUZZ_CHECK(!quotesSecret(message, withPassword), message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 409, 429, 500, 502, 503};
  if (size < 2) return 0;
  int status = kStatuses[data[0] % std::size(kStatuses)];
  uint8_t call = data[1];
  std::string body(fuzz::text(data + 2, size - 2));

  auto site = std::make_shared<ScriptedSite>(status, body, true);
  auto client = platform::Client::New("https://site.invalid", nullptr, site);
  Context ctx = Context::background();
  auto me = client->Login(ctx, "a@b.c", kPassword, false);
  if (!me) std::abort();

  switch (call % 12) {
    case 0:
      judge(client->Me(ctx), status);
      break;
    case 1:
      judge(client->Groups(ctx), status);
      break;
    case 2:
      judge(client->Keys(ctx), status);
      break;
    case 3:
      judge(client->CreateKey(ctx, "vellor-0123456789abcdef-g1", 1, "idem-1"), status);
      break;
    case 4:
      judge(client->Checkout(ctx), status);
      break;
    case 5:
      judge(client->SubmitPayment(ctx, "10", "alipay"), status);
      break;
    case 6:
      judge(client->Orders(ctx), status);
      break;
    case 7:
      judge(client->Redeem(ctx, "CODE-1234"), status);
      break;
    case 8:
      judge(client->UsageStats(ctx), status);
      break;
    case 9:
      judge(client->USDTBootstrap(ctx), status);
      break;
    case 10:
      judge(client->ChannelStatus(ctx), status);
      break;
    default: {
      // A failed sign-in names no password either.
      auto other = platform::Client::New("https://site.invalid", nullptr,
                                         std::make_shared<ScriptedSite>(status, body, false));
      judge(other->Login(ctx, "a@b.c", kPassword, false), status, true);
      break;
    }
  }
  return 0;
}
