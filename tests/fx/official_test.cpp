#include "fx/official.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <latch>
#include <thread>

#include "core/json.h"
#include "testsupport/temp_dir.h"

namespace vel::fx {
namespace {

using namespace std::chrono_literals;

// The publisher, played on loopback: answers `body` with `status` and counts reads.
class Publisher {
 public:
  Publisher() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++reads;
      if (auto* e = entered_.exchange(nullptr)) e->count_down();
      if (auto* r = release_.load()) r->wait();
      std::lock_guard lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the loop runs; wait so the destructor cannot hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Publisher() {
    server_.stop();
    thread_.join();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Every answer waits for `release` after counting `entered` down; set before reads.
  void park(std::latch* entered, std::latch* release) {
    entered_ = entered;
    release_ = release;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ccpr.json"; }
  std::atomic<int> reads{0};

 private:
  httplib::Server server_;
  std::atomic<std::latch*> entered_{nullptr};
  std::atomic<std::latch*> release_{nullptr};
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

std::string published(const std::string& price, const std::string& lastDate = "2026-12-16 09:15") {
  return R"({"data":{"lastDate":")" + lastDate +
         R"("},"records":[{"vrtEName":"EUR/CNY","price":"7.9"},)"
         R"({"vrtEName":"USD/CNY","price":")" +
         price + R"("}]})";
}

// 2026-12-16 02:00 UTC is 10:00 on 2026-12-16 in Beijing.
Time noonish() {
  return Time(std::chrono::seconds(1797386400));
}

struct Fixture {
  testing::TempDir tmp;
  Publisher publisher;
  Time now = noonish();
  std::shared_ptr<Official> source() {
    return std::make_shared<Official>(Official::Options{tmp.file("fx-usdcny.json"), nullptr,
                                                        publisher.url(), [this] { return now; }});
  }
  void keep(double rate, std::string date, Time at) {
    tmp.write("fx-usdcny.json", R"({"usd_cny":)" + std::to_string(rate) +
                                    R"(,"source":"中国外汇交易中心 人民币汇率中间价","date":")" +
                                    date + R"(","at":")" + core::formatRFC3339(at) + R"("})");
  }
};

TEST(Official, ReadsTheDollarRecord) {
  struct Case {
    int status;
    std::string body;
    double rate;        // 0: refused
    const char* error;  // when refused
  } cases[] = {
      {200, published(" 7.1234 "), 7.1234, nullptr},
      {200, published("71.2"), 0, "人民币汇率中间价里没有美元"},
      {200, published("abc"), 0, "人民币汇率中间价里没有美元"},
      {200, R"({"data":{"lastDate":"x"},"records":[]})", 0, "人民币汇率中间价里没有美元"},
      {200, "<html>", 0, "人民币汇率中间价格式不对"},
      {503, published("7.1"), 0, "读不到人民币汇率中间价"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Fixture f;
    f.publisher.answer(c.status, c.body);
    auto r = f.source()->Rate(Context());
    if (c.rate == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_DOUBLE_EQ(r->usd_cny, c.rate);
    EXPECT_EQ(r->source, "中国外汇交易中心 人民币汇率中间价");
    EXPECT_EQ(r->source_code, "cfets");
    EXPECT_EQ(r->date, "2026-12-16");
  }
}

TEST(Official, CacheAndClockRules) {
  // A cache 9 days old serves at start while the source is down; 11 days old does not.
  {
    Fixture f;
    f.publisher.answer(503, "");
    f.keep(7.1, "2026-12-07", f.now - 9 * 24h);
    auto r = f.source()->Rate(Context());
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->usd_cny, 7.1);
    EXPECT_EQ(r->source_code, "cfets");
  }
  {
    Fixture f;
    f.publisher.answer(503, "");
    f.keep(7.1, "2026-12-05", f.now - 11 * 24h);
    EXPECT_FALSE(f.source()->Rate(Context()));
  }
  // Today's rate (Beijing date) is not read again, even a day after the last try.
  {
    Fixture f;
    f.keep(7.2, "2026-12-16", f.now - 20h);
    auto r = f.source()->Rate(Context());
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->usd_cny, 7.2);
    EXPECT_EQ(f.publisher.reads.load(), 0);
  }
  // Yesterday's rate: 30 minutes after a try no read; at 61 minutes a read, which is
  // cached for the next start.
  {
    Fixture f;
    f.publisher.answer(200, published("7.3"));
    f.keep(7.2, "2026-12-15", f.now - 30min);
    auto source = f.source();
    EXPECT_DOUBLE_EQ(source->Rate(Context())->usd_cny, 7.2);
    EXPECT_EQ(f.publisher.reads.load(), 0);
    f.now += 31min;
    EXPECT_DOUBLE_EQ(source->Rate(Context())->usd_cny, 7.3);
    EXPECT_EQ(f.publisher.reads.load(), 1);
    auto kept = json::parse(f.tmp.read("fx-usdcny.json")).value();
    EXPECT_EQ(kept["usd_cny"], 7.3);
    EXPECT_EQ(kept["date"], "2026-12-16");
    // A failed read later falls back to the rate in memory without an error.
    f.publisher.answer(503, "");
    f.now += 26h;
    EXPECT_DOUBLE_EQ(source->Rate(Context())->usd_cny, 7.3);
  }
}

// A caller arriving while the source is being read waits for that read or, when its
// context ends first, gives up with the context's error.
TEST(OfficialConcurrency, OneReadAtATimeAndAWaiterGivesWay) {
  Fixture f;
  f.publisher.answer(200, published("7.1"));
  std::latch entered(1), release(1);
  f.publisher.park(&entered, &release);
  auto source = f.source();
  Result<fx::Rate> first;
  std::jthread reader([&] { first = source->Rate(Context()); });
  entered.wait();
  auto [ctx, cancel] = withCancel(Context());
  std::jthread hurried([&, ctx = ctx] {
    auto r = source->Rate(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::canceled()));
  });
  cancel();
  hurried.join();
  release.count_down();
  reader.join();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->usd_cny, 7.1);
  EXPECT_EQ(f.publisher.reads, 1);
}

// A read its caller gave up on is no attempt: the next caller reads at once rather
// than an hour later.
TEST(OfficialConcurrency, AReadCutShortByItsCallerDoesNotCount) {
  Fixture f;
  f.keep(7.0, "2026-12-15", f.now - 2h);
  f.publisher.answer(200, published("7.1"));
  std::latch entered(1), release(1);
  f.publisher.park(&entered, &release);
  auto source = f.source();
  auto [ctx, cancel] = withCancel(Context());
  Result<fx::Rate> cut;
  std::jthread reader([&, ctx = ctx] { cut = source->Rate(ctx); });
  entered.wait();
  cancel();
  reader.join();
  release.count_down();
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->usd_cny, 7.0) << "the kept rate stands in";

  auto next = source->Rate(Context());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->usd_cny, 7.1);
  EXPECT_EQ(f.publisher.reads, 2);
}

}  // namespace
}  // namespace vel::fx
