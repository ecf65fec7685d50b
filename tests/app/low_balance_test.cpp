// The low-balance crossing rule, and the one notification per crossing over the stand-in
// site.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/notify.h"
#include "app/wallet.h"
#include "site_bridge.h"

namespace vel::app {
namespace {

TEST(LowBalanceWatch, OncePerCrossing) {
  struct Reading {
    int64_t user;
    double balance;
    bool crossed;
  };
  struct Case {
    const char* name;
    std::vector<Reading> readings;
  };
  // The watch remembers one account at a time. In the case with two users, user 1 reads 5, user 2
  // reads 0.5, and user 1's 0.5 is then no crossing, because the change of account dropped the
  // earlier 5.
  const std::vector<Case> cases = {
      {"first reading already low is not a crossing", {{1, 0.5, false}, {1, 0.2, false}}},
      {"falling below the line", {{1, 5, false}, {1, 0.99, true}, {1, 0.5, false}}},
      {"exactly the line is not below it", {{1, 5, false}, {1, 1.0, false}, {1, 0.99, true}}},
      {"again after a top-up",
       {{1, 5, false}, {1, 0.5, true}, {1, 3, false}, {1, 0.1, true}, {1, 0, false}}},
      {"another account starts afresh", {{1, 5, false}, {2, 0.5, false}, {1, 0.5, false}}},
      {"a negative balance is below", {{1, 2, false}, {1, -0.3, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh watch for each case; a shared one would carry the last balance of user 1 into the
    // next case.
    LowBalanceWatch watch;
    for (size_t i = 0; i < c.readings.size(); ++i) {
      SCOPED_TRACE(i);
      const Reading& r = c.readings[i];
      EXPECT_EQ(watch.observe(r.user, r.balance), r.crossed);
    }
  }
}

class FakeNotifier : public Notifier {
 public:
  bool InFront() const override {
    std::lock_guard lock(mu_);
    return front_;
  }
  void Notify(const std::string& id, const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu_);
    shown_.push_back(id + "|" + title + "|" + body);
  }
  void setFront(bool front) {
    std::lock_guard lock(mu_);
    front_ = front;
  }
  // Returns a copy made under the lock, so a test can index it while the service may still add to
  // the original.
  std::vector<std::string> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  bool front_ = false;
  std::vector<std::string> shown_;
};

class LowBalanceSite : public testing::SiteBridgeTest {
 protected:
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  void configure(Options& o) override { o.notifier = notifier; }

  void SetUp() override {
    SiteBridgeTest::SetUp();
    auto in = call("POST", "/local/session",
                   R"({"action":"login","email":"demo@velloran.test","password":"velloran-demo"})");
    ASSERT_EQ(in.status, 200) << in.body;
  }
  // Changes only the site's record. A balance that is replaced before any request reads it is
  // never seen by the watch, so every step below is followed by a read.
  void balance(double b) {
    auto r = site.Control("POST", "/__control/users",
                          json::dump(json::Value{{"email", "demo@velloran.test"}, {"balance", b}}));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void readWallet() { ASSERT_EQ(call("GET", "/local/wallet").status, 200) << answers.back(); }
};

TEST_F(LowBalanceSite, OneNotificationPerCrossingWhileTheWindowIsBehind) {
  readWallet();  // 42.5: where the account stands
  balance(0.4);
  readWallet();
  readWallet();
  auto shown = notifier->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("$0.40"), std::string::npos) << shown[0];

  // Back above the line, then below while the user is looking at the window: the page
  // shows it, no notification.
  balance(10);
  readWallet();
  notifier->setFront(true);
  balance(0.5);
  readWallet();
  // Still the one from before: this crossing happened with the window in front.
  EXPECT_EQ(notifier->shown().size(), 1u);

  // A redemption that leaves the balance low counts as a reading too.
  notifier->setFront(false);
  balance(10);
  // Reading the 10 puts the watch above the line again, so the 0.2 that follows is a crossing.
  readWallet();
  balance(0.2);
  // Here the usage statistics, not the wallet, deliver the reading that falls from 10 to 0.2.
  ASSERT_EQ(call("GET", "/local/usage?part=stats").status, 200) << answers.back();
  EXPECT_EQ(notifier->shown().size(), 2u);

  // The connect page's snapshot reads the balance too.
  balance(10);
  ASSERT_EQ(call("GET", "/local/state").status, 200) << answers.back();
  balance(0.3);
  ASSERT_EQ(call("GET", "/local/state").status, 200) << answers.back();
  EXPECT_EQ(notifier->shown().size(), 3u);
}

}  // namespace
}  // namespace vel::app
