// JSON reading and the records' decoding: the page's request bodies (strict: unknown
// members refused), the site's answers and the stored records (unknown members
// ignored). A value that reads is written compactly and reads back to the same text;
// a record that decodes encodes to a form that decodes strictly to the same record.

#include "app/account.h"
#include "app/keys.h"
#include "app/open.h"
#include "app/service.h"
#include "app/wallet.h"
#include "check.h"
#include "core/json.h"
#include "platform/account.h"
#include "platform/client.h"
#include "platform/monitor.h"
#include "platform/payment.h"
#include "platform/plaza.h"
#include "platform/redeem.h"
#include "platform/signup.h"
#include "platform/tokens.h"
#include "platform/usage.h"
#include "platform/usdt.h"

namespace {

namespace json = vel::core::json;

template <class T>
void roundTrip(const json::Value& v, json::Unknown unknown) {
  T first{};
  if (json::decode(v, first, unknown)) return;
  std::string written = json::encode(first);
  auto reread = json::parse(written);
  FUZZ_CHECK(reread.has_value(), written);
  T second{};
  FUZZ_CHECK(!json::decode(*reread, second, json::Unknown::refuse), written);
  FUZZ_CHECK(json::encode(second) == written, written);
}

template <class... T>
void roundTrips(const json::Value& v, json::Unknown unknown) {
  (roundTrip<T>(v, unknown), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel;
  std::string_view in = fuzz::text(data, size);
  json::Parsed first = json::parseFirst(in);
  auto whole = json::parse(in);
  FUZZ_CHECK(whole.has_value() == (first.problem == json::ParseProblem::none), in);
  if (first.problem == json::ParseProblem::malformed) return 0;

  std::string written = json::dump(first.value);
  auto reread = json::parse(written);
  FUZZ_CHECK(reread.has_value(), written);
  FUZZ_CHECK(json::dump(*reread) == written, written);
  // The form embedded in pages has no character that could close a script element.
  std::string escaped = json::dumpEscaped(first.value);
  FUZZ_CHECK(escaped.find_first_of("<>&") == std::string::npos, escaped);
  auto unescaped = json::parse(escaped);
  FUZZ_CHECK(unescaped.has_value() && json::dump(*unescaped) == written, escaped);

  const json::Value& v = first.value;
  // The page's request bodies.
  roundTrips<app::SessionRequest, app::SignupRequest, app::RecoverRequest, app::ConnectRequest,
             app::ImportRequest, app::ModelChoice, app::PaymentRequest, app::RedeemRequest,
             app::Destination, app::InstallRequest, app::UpdateRequest>(v, json::Unknown::refuse);
  // Stored records.
  roundTrips<app::KeyJournal, app::ModelChoice, app::PaymentJournal, platform::Tokens,
             platform::Payment>(v, json::Unknown::ignore);
  // The site's answers.
  roundTrips<platform::User, platform::Group, platform::Key, platform::Model,
             platform::detail::SignIn, platform::Checkout, platform::Order, platform::RedeemResult,
             platform::Redemption, platform::SignupSettings, platform::CodeCheck,
             platform::UsageStats, platform::UsagePoint, platform::UsageModel, platform::UsageLog,
             platform::USDTEmbedConfig, platform::USDTBootstrap, platform::USDTStatus,
             platform::MonitorStatus, platform::PlazaGroup>(v, json::Unknown::ignore);
  return 0;
}
