/*
 * Answers with the exchange rate from memory, the cache file or an HTTP read, tried in that order,
 * and falls back on an older rate when the read fails. Rate runs the whole sequence while holding
 * mu_, so the helpers take no lock. A successful read goes into both memory and the file.
 */
#include "fx/official.h"

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace vel::fx {
namespace {

using namespace std::chrono_literals;

const char kUnreachable[] = "读不到人民币汇率中间价";
const char kMalformed[] = "人民币汇率中间价格式不对";
const char kNoDollar[] = "人民币汇率中间价里没有美元";
const char kPath[] = "/r/cms/www/chinamoney/data/fx/ccpr.json";

constexpr auto kReadLimit = 8s;
constexpr uint64_t kMaxBody = 1 << 20;
constexpr auto kRetryAfter = 1h;
// Age counts from the moment of reading, not from the published date.
constexpr auto kMaxAge = std::chrono::hours(24 * 10);

struct SourceRecord {
  std::string vrt_e_name;
  std::string price;
  static constexpr auto fields() {
    return std::tuple{field("vrtEName", &SourceRecord::vrt_e_name),
                      field("price", &SourceRecord::price)};
  }
};
struct SourceData {
  std::string last_date;
  static constexpr auto fields() { return std::tuple{field("lastDate", &SourceData::last_date)}; }
};
struct SourceAnswer {
  SourceData data;
  std::vector<SourceRecord> records;
  static constexpr auto fields() {
    return std::tuple{field("data", &SourceAnswer::data), field("records", &SourceAnswer::records)};
  }
};

}  // namespace

struct Official::Kept {
  double usd_cny = 0;
  std::string source;
  std::string date;
  // Stored so that a restart carries on with the rate's true age.
  Time at{};
  static constexpr auto fields() {
    return std::tuple{field("usd_cny", &Kept::usd_cny), field("source", &Kept::source),
                      field("date", &Kept::date), field("at", &Kept::at)};
  }
};

std::string officialURL() {
  return std::string(VEL_FX_HOST) + kPath;
}

Official::Official(Options options) : options_(std::move(options)) {}

RateFunc Official::func(std::shared_ptr<Official> source) {
  // The lambda shares ownership, so the source lives as long as the function does.
  return [source](const Context& ctx) { return source->Rate(ctx); };
}

Result<fx::Rate> Official::read(const Context& ctx) const {
  auto client = options_.client ? options_.client : core::defaultHttpClient();
  core::HttpRequest request;
  request.url = options_.url.empty() ? officialURL() : options_.url;
  request.headers = {{"User-Agent", "Velloran-Desktop/0.1"}};
  core::HttpOptions http;
  http.timeout = kReadLimit;
  http.max_body = kMaxBody;
  http.proxies = core::Proxies::environment;
  auto answer = client->exchange(ctx, request, http);
  if (!answer || answer->status != 200) return fail(err(kUnreachable));
  SourceAnswer parsed;
  if (answer->truncated || json::decodeText(answer->body, parsed)) return fail(err(kMalformed));
  for (const auto& r : parsed.records) {
    if (r.vrt_e_name != "USD/CNY") continue;
    auto price = core::parseFloat(core::trim(r.price));
    // Written as a negated range so that NaN fails too. A price of 7.1 passes; 710 ends the
    // search, and the caller gets kNoDollar.
    if (!price || !(*price >= 4 && *price <= 12)) break;
    // "2025-01-02 9:15" becomes "2025-01-02"; without a space, find gives npos and the whole text
    // stays.
    std::string date = parsed.data.last_date.substr(0, parsed.data.last_date.find(' '));
    return rateFrom(Source::official, *price, date);
  }
  return fail(err(kNoDollar));
}

std::optional<Official::Kept> Official::loadCache(Time now) const {
  if (options_.file.empty()) return std::nullopt;
  auto text = core::readFileLimited(options_.file, 1 << 16);
  if (!text) return std::nullopt;
  Kept kept;
  // The first test after decoding refuses a rate left at 0; an entry exactly 10 days old is
  // refused as well.
  if (json::decodeText(*text, kept) || !(kept.usd_cny > 0) || now - kept.at >= kMaxAge) {
    return std::nullopt;
  }
  return kept;
}

void Official::saveCache(const fx::Rate& rate, Time at) const {
  if (options_.file.empty()) return;
  // A cache that cannot be written only costs a read at the next start.
  if (core::makeDirs(core::parentDir(options_.file), 0700)) return;
  static_cast<void>(core::writeFileAtomic(
      options_.file, json::encode(Kept{rate.usd_cny, rate.source, rate.date, at}), 0600));
}

Result<fx::Rate> Official::Rate(const Context& ctx) {
  auto held = TRY(mu_.acquire(ctx));
  Time now = options_.now ? options_.now() : std::chrono::system_clock::now();
  if (!(last_.usd_cny > 0)) {
    if (auto kept = loadCache(now)) {
      last_ = rateFrom(Source::official, kept->usd_cny, kept->date);
      // With the file's time in tried_, a start 20 minutes after the last read waits 40 more
      // before asking again.
      at_ = tried_ = kept->at;
    }
  }
  // A rate dated today in Beijing holds all day. An older one, last tried at 9:00, is returned
  // until 10:00, then the source is asked. With no rate at hand, the hourly limit does not apply.
  if (last_.usd_cny > 0 && (last_.date == core::beijingDate(now) || now - tried_ < kRetryAfter)) {
    return last_;
  }
  auto fresh = read(ctx);
  // A read cut short by the caller's own end says nothing about the source: it does
  // not count as an attempt, or the next hour would go without one.
  if (fresh || !ctx.done()) tried_ = now;
  if (fresh) {
    last_ = *fresh;
    at_ = now;
    saveCache(*fresh, now);
    return *fresh;
  }
  // A failed read leaves at_ alone, so the age keeps growing from the last success.
  if (last_.usd_cny > 0 && now - at_ < kMaxAge) return last_;
  if (auto kept = loadCache(now)) {
    last_ = rateFrom(Source::official, kept->usd_cny, kept->date);
    // tried_ keeps the time of the failed attempt, so the hourly wait still holds.
    at_ = kept->at;
    return last_;
  }
  return fail(fresh.error());
}

}  // namespace vel::fx
