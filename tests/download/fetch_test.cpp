#include "download/fetch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/text.h"
#include "download/messages.h"
#include "feed.h"
#include "testsupport/temp_dir.h"

namespace vel::download {
namespace {

using standins::site::ReleaseFault;
using standins::site::ReleaseFaultKind;
using namespace std::chrono_literals;

// Every entry of a folder, hidden ones included.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  // A folder that cannot be opened gives an empty list, so a check for no entries also holds when
  // the folder was never created.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

std::string readAll(const std::string& path) {
  // Reads at most 64 MiB. A failed read looks like an empty file, so callers compare the result
  // with the bytes they expect.
  auto r = core::readFileLimited(path, 64 << 20);
  return r ? *r : std::string();
}

// GoogleTest builds a new fixture object for each test, so the folder and tracker start fresh,
// while the static site is started once and serves them all. Being static, feed_ can also be used
// by lambdas that capture nothing, as the failure table does.
class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    feed_ = new testing::FeedSite();
    feed_->start();
  }
  static void TearDownTestSuite() {
    delete feed_;
    feed_ = nullptr;
  }
  // Faults live in the shared server, so one left behind would spoil downloads in the next test.
  void TearDown() override { feed_->site.ClearReleaseFaults(); }

  std::string folder() const { return tmp.file("apps"); }

  static testing::FeedSite* feed_;
  vel::testing::TempDir tmp;
  Tracker tracker;
};
testing::FeedSite* FetchTest::feed_ = nullptr;

std::optional<FailReason> reasonOf(const Error& e) {
  // The pointer is null when the error is of another type, so nullopt means a failure that carries
  // no reason for the page.
  const auto* r = e.as<ReasonedError>();
  return r ? std::optional(r->reason()) : std::nullopt;
}

TEST_F(FetchTest, VerifiedDownloadKeepsTheFileAndReportsEveryByte) {
  File f = feed_->file();
  auto path = Fetch(Context(), f.url, f, folder(), tracker);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(core::parentDir(*path), folder());
  // Fetch returns a hidden working file, not one under the release's own name; moving it into
  // place is left to the caller.
  EXPECT_TRUE(core::startsWith(core::baseName(*path), ".download-"));
  EXPECT_EQ(readAll(*path), feed_->bytes);
  EXPECT_EQ(entries(folder()).size(), 1u);

  Progress p = tracker.Get();
  // The state has already moved past downloading when Fetch returns, while the byte counts stay at
  // their final values.
  EXPECT_EQ(p.state, State::installing);
  EXPECT_EQ(p.done, f.size);
  EXPECT_EQ(p.total, f.size);
}

TEST_F(FetchTest, Sha256InHexIsAccepted) {
  File f = feed_->file();
  f.algo = Algo::sha256;
  // The text form of the sum depends on the algorithm: lower-case hex for sha256, base64 for
  // sha512. The failure table checks that other forms are refused.
  f.sum = core::sha256Hex(feed_->bytes);
  auto path = Fetch(Context(), f.url, f, folder(), tracker);
  ASSERT_TRUE(path) << path.error().message();
}

TEST_F(FetchTest, UnknownSizeTakesTheAnnouncedLength) {
  File f = feed_->file();
  // Zero means that the size is not known, so the total must come from the length the server
  // announces.
  f.size = 0;
  auto path = Fetch(Context(), f.url, f, folder(), tracker);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(tracker.Get().total, int64_t(feed_->bytes.size()));
}

// Every refusal and failure leaves the folder as it was: no partial file survives.
TEST_F(FetchTest, FailuresLeaveNothingBehind) {
  const File good = feed_->file();
  const std::string size = std::to_string(good.size);
  struct Case {
    const char* name;
    // Gets two addresses to change: f.url is the official one and from is the one actually
    // fetched. They are equal unless a row alters one of them.
    std::function<void(File&, std::string& from)> setup;
    std::optional<ReleaseFault> fault;
    std::string want;
    std::optional<FailReason> reason = std::nullopt;  // what the page is told
  };
  std::vector<Case> cases = {
      {"no algorithm",
       [](File& f, std::string&) { f.algo.reset(); },
       {},
       msg::kNoChecksum,
       FailReason::no_checksum},
      {"empty sum",
       [](File& f, std::string&) { f.sum.clear(); },
       {},
       msg::kNoChecksum,
       FailReason::no_checksum},
      {"not a web address",
       [](File&, std::string& from) { from = "ftp://127.0.0.1/x"; },
       {},
       msg::kBadAddress},
      {"no host", [](File&, std::string& from) { from = "https:///x"; }, {}, msg::kBadAddress},
      {"missing file",
       [](File&, std::string& from) { from = feed_->site.CherryFeed() + "/nothing.zip"; },
       {},
       "下载失败：HTTP 404",
       FailReason::bad_status},
      {"one byte too many", [](File&, std::string&) {},
       ReleaseFault{.kind = ReleaseFaultKind::extra_byte},
       core::format(msg::kWrongSize, good.size + 1, good.size), FailReason::wrong_size},
      {"body shorter than promised",
       [](File& f, std::string&) { f.size += 10; },
       {},
       core::format(msg::kWrongSize, good.size, good.size + 10),
       FailReason::wrong_size},
      {"changed byte, official address", [](File&, std::string&) {},
       ReleaseFault{.kind = ReleaseFaultKind::wrong_sum}, msg::kWrongSum, FailReason::wrong_sum},
      {"changed byte, mirror",
       [](File& f, std::string&) {
         // Only the official address changes, and the download still comes from the site. As the
         // two now differ, the wrong sum is blamed on a mirror and the message is another one.
         f.url = "https://official.example/" + std::string(testing::FeedSite::kName);
       },
       ReleaseFault{.kind = ReleaseFaultKind::wrong_sum}, msg::kWrongSumMirror,
       FailReason::wrong_sum},
      {"sha512 written in hex",
       [](File& f, std::string&) { f.sum = core::sha512Hex(feed_->bytes); },
       {},
       msg::kWrongSum,
       FailReason::wrong_sum},
      {"sha256 in upper-case hex",
       [](File& f, std::string&) {
         f.algo = Algo::sha256;
         // The digest is right and only its letter case differs, so this row shows that sums are
         // compared exactly as text.
         f.sum = core::toUpper(core::sha256Hex(feed_->bytes));
       },
       {},
       msg::kWrongSum,
       FailReason::wrong_sum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own folder, copy of the file and tracker, so nothing one row leaves or
    // changes can affect the next.
    vel::testing::TempDir dir;
    std::string apps = dir.file("apps");
    File f = good;
    std::string from = good.url;
    c.setup(f, from);
    // Here 0 stands for a row without a fault, and the removal below is then skipped.
    int64_t id = c.fault ? feed_->site.AddReleaseFault(*c.fault) : 0;
    Tracker t;
    auto got = Fetch(Context(), from, f, apps, t);
    // The fault goes as soon as the download is over, because the next row uses the same server.
    if (id) feed_->site.RemoveReleaseFault(id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(reasonOf(got.error()), c.reason);
    EXPECT_TRUE(entries(apps).empty()) << core::join(entries(apps), ",");
  }
}

TEST_F(FetchTest, UnwritableFolderIsReported) {
  // A folder cannot be created below a regular file, whatever rights the user running the test
  // has. Permission bits would not stop root.
  std::string blocker = tmp.write("file", "x");
  File f = feed_->file();
  auto got = Fetch(Context(), f.url, f, blocker + "/apps", tracker);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::startsWith(got.error().message(), "不能写入安装目录："))
      << got.error().message();
}

TEST_F(FetchTest, SilentServerStallsAndLeavesNothing) {
  feed_->site.AddReleaseFault({.kind = ReleaseFaultKind::stall, .after_bytes = 1000});
  File f = feed_->file();
  Downloader d;
  // The default of 45 seconds would make the test slow. The message must name the limit in use, so
  // it says 1 here.
  d.stall_after = 1s;
  auto got = Fetch(Context(), f.url, f, folder(), tracker, d);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), core::format(msg::kStalled, 1));
  EXPECT_EQ(reasonOf(got.error()), FailReason::stalled);
  EXPECT_TRUE(entries(folder()).empty());
}

TEST_F(FetchTest, StallMessageNamesTheDefaultFortyFiveSeconds) {
  EXPECT_EQ(core::format(msg::kStalled, std::chrono::seconds(kStallAfter).count()),
            "下载卡住了：45 秒没有收到数据，请检查网络后再试");
}

// Slower in all than the stall time, but never silent for that long: every write
// pushes the watchdog back.
TEST_F(FetchTest, SteadyTrickleLongerThanTheStallTimeCompletes) {
  // Splits the body into at most four chunks: 100 bytes would go out as 26, 26, 26 and 22. Three
  // pauses of 400 ms make 1.2 s, longer than the stall time of 1 s, yet no single pause comes near
  // it.
  const int64_t chunk = int64_t(feed_->bytes.size() / 4) + 1;
  feed_->site.AddReleaseFault(
      {.kind = ReleaseFaultKind::trickle, .chunk_bytes = chunk, .interval_ms = 400});
  File f = feed_->file();
  Downloader d;
  d.stall_after = 1s;
  auto started = core::Clock::now();
  auto got = Fetch(Context(), f.url, f, folder(), tracker, d);
  ASSERT_TRUE(got) << got.error().message();
  // Without this check a quick download would pass as well and prove nothing about the watchdog
  // being pushed back.
  EXPECT_GT(core::Clock::now() - started, d.stall_after);
  EXPECT_EQ(readAll(*got), feed_->bytes);
}

TEST_F(FetchTest, CancelDuringDownloadLeavesNothing) {
  int64_t id = feed_->site.AddReleaseFault({.kind = ReleaseFaultKind::stall, .after_bytes = 4096});
  File f = feed_->file();
  auto [ctx, cancel] = withCancel(Context());
  // Filled by the download thread and read here only after join(), so it needs no lock. It stays
  // empty if the thread never stored a result.
  std::optional<Result<std::string>> got;
  std::thread t([&, ctx = ctx] { got = Fetch(ctx, f.url, f, folder(), tracker); });
  ASSERT_TRUE(feed_->site.AwaitCount("GET /cherry/:file", 1, 5s));
  // The head and the first bytes are in before the cancel.
  for (int i = 0; i < 200 && tracker.Get().state != State::downloading; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Gives the first bytes time to arrive, so that the cancel meets a partly written file and its
  // removal is really tested.
  std::this_thread::sleep_for(100ms);
  cancel();
  t.join();
  feed_->site.RemoveReleaseFault(id);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), msg::kCancelled);
  // A cancel has to be told apart from a stall, as both end a download that was receiving nothing.
  EXPECT_EQ(reasonOf(got->error()), FailReason::cancelled);
  EXPECT_TRUE(entries(folder()).empty());
}

// Reports go out at most once per interval however many writes arrive.
TEST(CounterTest, ReportsAreThrottled) {
  Tracker t;
  // The test moves this clock by hand, so the report times are exact and do not depend on the
  // speed of the machine.
  core::Clock::time_point now{};
  int alive = 0;
  Counter c(
      t, 250ms, [&] { ++alive; }, [&] { return now; });
  std::vector<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    now += 1ms;
    c.add(10);
    int64_t d = t.Get().done;
    // Notes a count only when it differs from the last one seen, starting from 0, so each entry in
    // seen is one report.
    if (seen.empty() ? d != 0 : d != seen.back()) seen.push_back(d);
  }
  // Only reports are throttled. The keep-alive callback runs on each of the 1000 writes, or a
  // watchdog fed by it could miss data between two reports.
  EXPECT_EQ(alive, 1000);
  EXPECT_EQ(c.count(), 10000);
  // At 251, 502, 753 ms: three reports in one simulated second.
  EXPECT_EQ(seen, (std::vector<int64_t>{2510, 5020, 7530}));
}

TEST(CounterTest, EmptyWritesNeitherCountNorKeepAlive) {
  Tracker t;
  int alive = 0;
  Counter c(
      t, 250ms, [&] { ++alive; }, core::Clock::now);
  // An empty write brings no data, so it must not push back a stall.
  c.add(0);
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(c.count(), 0);
}

TEST(WatchdogTest, KicksPostponeTheFiring) {
  // Atomic because the callback sets it while this thread sleeps. It is declared before the
  // watchdog and so outlives it.
  std::atomic<bool> fired{false};
  Watchdog w(300ms, [&] { fired = true; });
  // Six waits of 100 ms last twice the 300 ms limit, so the watchdog would fire inside the loop if
  // kick() did not restart its time. The 600 ms of silence afterwards is long enough for it to
  // fire.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    w.kick();
  }
  EXPECT_FALSE(fired);
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace vel::download

namespace vel::download {
namespace {

// Release hosts hand downloads on to their storage; only a way that keeps to https
// (or stays on this computer) is followed.
TEST(Redirects, OnlySafeTargetsAreFollowed) {
  auto answer = [](int status, const char* location) {
    core::HttpResponse r;
    r.status = status;
    // A null location leaves the header out altogether, which is not the same as sending it empty.
    if (location) r.headers.emplace_back("Location", location);
    return r;
  };
  struct Case {
    const char* name;
    const char* from;
    core::HttpResponse answer;
    const char* to;
  } cases[] = {
      {"https storage", "https://code.test/a", answer(302, "https://objects.test/a?sig=1"),
       "https://objects.test/a?sig=1"},
      {"permanent", "https://code.test/a", answer(308, "https://objects.test/a"),
       "https://objects.test/a"},
      {"down to http", "https://code.test/a", answer(302, "http://objects.test/a"), ""},
      {"loopback to loopback", "http://127.0.0.1:5/a", answer(307, "http://localhost:6/b"),
       "http://localhost:6/b"},
      {"loopback out to http", "http://127.0.0.1:5/a", answer(307, "http://objects.test/b"), ""},
      {"relative", "https://code.test/a", answer(302, "/b"), ""},
      {"with a user", "https://code.test/a", answer(302, "https://u:p@objects.test/a"), ""},
      {"no location", "https://code.test/a", answer(302, nullptr), ""},
      {"not a redirect", "https://code.test/a", answer(200, "https://objects.test/a"), ""},
      {"not modified", "https://code.test/a", answer(304, "https://objects.test/a"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty target means the redirect is not followed. The status counts as well as the
    // address: 304 is refused although it carries a good https location.
    EXPECT_EQ(redirectTarget(c.from, c.answer), c.to);
  }
}

}  // namespace
}  // namespace vel::download
