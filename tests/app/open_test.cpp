// Opening the site's pages: the addresses handed to the opener, through the bridge,
// with a recording stand-in for the system's opener.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/open.h"
#include "app/routes.h"
#include "app/service.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "fakes.h"
#include "platform/client.h"
#include "site_bridge.h"
#include "standins/site/server.h"
#include "testsupport/temp_dir.h"

namespace vel::app {
namespace {

using namespace std::chrono_literals;

// A stand-in opener: a script that appends its arguments, one line each, to a file.
struct RecordingOpener {
  // Script and record live in the recorder's own directory, so one test never sees what another
  // opened.
  vel::testing::TempDir dir;
  std::string script;
  std::string record;

  RecordingOpener() {
    record = dir.file("opened.txt");
    // "$@" in quotes keeps an address whole, whatever characters it has, and >> keeps earlier
    // openings. The script must also be made executable, as the opener starts it as a program.
    script = dir.write("opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n");
    ::chmod(script.c_str(), 0755);
  }

  OpenURL opener() const { return programOpener(core::systemProcessRunner(), script); }

  // The addresses opened so far. The opener runs detached, so wait (bounded) until
  // `count` have arrived.
  std::vector<std::string> opened(size_t count) const {
    // The file is read anew each round, so the list is cleared first. The result may hold more
    // than `count` lines and is not cut, which lets a test notice an opening too many. When time
    // runs out the lines found so far are returned, and the caller's comparison fails instead of
    // the test hanging.
    std::vector<std::string> lines;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      lines.clear();
      std::ifstream in(record);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
    }
    return lines;
  }
};

struct OpenPages : testing::SiteBridgeTest {
  RecordingOpener recorder;

  // The recorder is a member, so its script is written before the service's options are filled in.
  void configure(Options& options) override { options.open_url = recorder.opener(); }

  // Returns the whole answer, not just its data, so that callers can look at the error as well.
  json::Value open(const json::Value& body, int wantStatus) {
    HttpResponse res = call("POST", "/local/open", json::dump(body));
    EXPECT_EQ(res.status, wantStatus) << res.body;
    return json::parse(res.body).value();
  }

  // Called by the payment test alone; the site's other pages are opened without signing in.
  void signIn() {
    ASSERT_TRUE(client->Login(Context::background(), "demo@velloran.test", "velloran-demo", false));
  }

  // Stores the site's answer for a created order, as placing it does.
  void storeOrder(int64_t userId, int64_t orderId, int64_t recordedId, const std::string& payUrl) {
    // The file is chosen by `orderId` while the content carries `recordedId`. Passing different
    // values makes a file that sits under one order but speaks of another.
    platform::Payment p;
    p.order_id = recordedId;
    p.pay_url = payUrl;
    tmp.write(orderFile(userId, orderId), json::encode(p));
  }
};

TEST_F(OpenPages, SitePagesOpenAtAddressesMadeHere) {
  const std::string base = site.baseUrl();
  struct Case {
    const char* name;
    json::Value body;
    std::string address;
  } cases[] = {
      {"orders in a known language",
       {{"target", "orders"}, {"lang", "ZH "}},
       base + "/orders?lang=zh"},
      {"orders in another language", {{"target", "orders"}, {"lang", "fr"}}, base + "/orders"},
      {"site usage", {{"target", "site-usage"}, {"lang", "en"}}, base + "/usage?lang=en"},
      {"the site", {{"target", "site"}}, base + "/"},
      {"register with an e-mail",
       {{"target", "register"}, {"email", " new@velloran.test "}, {"lang", "ru"}},
       base + "/register?email=new%40velloran.test&from=app&lang=ru"},
      {"register with a malformed e-mail",
       {{"target", "register"}, {"email", "not an email"}, {"lang", "zh"}},
       base + "/register?from=app&lang=zh"},
      {"forgot password",
       {{"target", "forgot-password"}, {"email", "a+b@c.de"}},
       base + "/forgot-password?email=a%2Bb%40c.de&from=app"},
      {"an order id means nothing here",
       {{"target", "orders"}, {"order_id", 5003}},
       base + "/orders"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = open(c.body, 200);
    EXPECT_EQ(answer["data"], (json::Value{{"opened", true}}));
    want.push_back(c.address);
  }
  // One comparison at the end covers the number of openings, their order and their text.
  EXPECT_EQ(recorder.opened(want.size()), want);
}

TEST_F(OpenPages, RefusedTargetsOpenNothing) {
  // Two kinds of refusal: a target that is missing or not on the list gets the message about an
  // unsupported entry, while a field of the wrong type or an unexpected member gets the one about
  // a malformed request.
  struct Case {
    const char* name;
    json::Value body;
    const char* code;
    const char* message;
  } cases[] = {
      {"unknown target",
       {{"target", "https://elsewhere.test/"}},
       "invalid_request",
       "不支持的外部入口"},
      {"no target", json::Value::object(), "invalid_request", "不支持的外部入口"},
      {"target of another type", {{"target", 3}}, "invalid_request", "请求参数格式错误或过大"},
      {"an address of its own",
       {{"target", "orders"}, {"url", "https://elsewhere.test/"}},
       "invalid_request",
       "请求参数格式错误或过大"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = open(c.body, 400);
    EXPECT_EQ(answer["error"]["code"], c.code);
    EXPECT_EQ(answer["error"]["message"], c.message);
    EXPECT_FALSE(answer.contains("data"));
  }
  // A last page that does open shows that nothing before it did.
  open({{"target", "orders"}}, 200);
  // The opener runs detached, so an empty file would prove little by itself. Waiting for one known
  // page and finding it alone shows that the refused requests left no line.
  EXPECT_EQ(recorder.opened(1), std::vector<std::string>{site.baseUrl() + "/orders"});
}

TEST_F(OpenPages, PaymentPageOnlyForAPendingOrderWithItsStoredHttpsLink) {
  signIn();
  // The stored order's file name contains the user id, so the id has to come from the signed-in
  // account.
  int64_t me = client->Me(Context::background()).value().id;
  // Both orders get a good https link, so their refusal below must come from the state or kind of
  // the order, not from the link.
  storeOrder(me, 5001, 5001, "https://pay.velloran.test/cashier/5001");
  storeOrder(me, 5004, 5004, "https://pay.velloran.test/cashier/5004");
  // The rows depend on their order: 5003 has nothing stored until the row for another order writes
  // its file, and each later row overwrites that file. Moving the "nothing stored" row down would
  // change its result.
  struct Case {
    const char* name;
    std::function<void()> setup;
    json::Value body;
    const char* code;
  } cases[] = {
      {"no order id", [] {}, {{"target", "payment"}}, "invalid_request"},
      {"order id 0", [] {}, {{"target", "payment"}, {"order_id", 0}}, "invalid_request"},
      {"completed order",
       [] {},
       {{"target", "payment"}, {"order_id", 5001}},
       "payment_not_pending"},
      {"not a top-up", [] {}, {{"target", "payment"}, {"order_id", 5004}}, "payment_not_pending"},
      {"pending, nothing stored",
       [] {},
       {{"target", "payment"}, {"order_id", 5003}},
       "payment_unavailable"},
      {"pending, stored for another order",
       [&] { storeOrder(me, 5003, 5002, "https://pay.velloran.test/cashier/5002"); },
       {{"target", "payment"}, {"order_id", 5003}},
       "payment_unavailable"},
      {"pending, plain http link",
       [&] { storeOrder(me, 5003, 5003, "http://pay.velloran.test/cashier/5003"); },
       {{"target", "payment"}, {"order_id", 5003}},
       "invalid_payment_link"},
      {"pending, link with user information",
       [&] { storeOrder(me, 5003, 5003, "https://me@pay.velloran.test/cashier/5003"); },
       {{"target", "payment"}, {"order_id", 5003}},
       "invalid_payment_link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto answer = open(c.body, 400);
    EXPECT_EQ(answer["error"]["code"], c.code) << answer;
  }

  // Another user's order is not this user's to pay, stored link or not.
  storeOrder(me, 5101, 5101, "https://pay.velloran.test/cashier/5101");
  HttpResponse foreign = call("POST", "/local/open", R"({"target":"payment","order_id":5101})");
  EXPECT_NE(foreign.status, 200) << foreign.body;

  // The same order that was refused above now opens, because its file holds an https link for the
  // right order. The query must arrive unchanged, with %2B still escaped, and as the first line
  // recorded, which shows that no refused case opened anything.
  storeOrder(me, 5003, 5003, "https://pay.velloran.test/cashier/5003?sig=a%2Bb");
  open({{"target", "payment"}, {"order_id", 5003}}, 200);
  EXPECT_EQ(recorder.opened(1),
            std::vector<std::string>{"https://pay.velloran.test/cashier/5003?sig=a%2Bb"});
}

// An engine whose window is the thing under watch: it records the pages asked of it.
struct WindowEngine : vel::testing::AbsentEngine {
  bool running = false;
  // Empty means Show succeeds. Once set, Show returns it before recording, so a refused page does
  // not appear in `shown`.
  Error refusal;
  std::vector<std::string> shown;
  engine::Status Status(const Context&) override {
    engine::Status s;
    s.installed = true;
    s.running = running;
    s.ready = true;
    return s;
  }
  Error Show(const Context&, const engine::View& view) override {
    if (refusal) return refusal;
    shown.push_back(view);
    return {};
  }
};

struct OpenAppPages : OpenPages {
  std::shared_ptr<WindowEngine> engine = std::make_shared<WindowEngine>();
  void configure(Options& options) override {
    // Keeps the recorder as the browser's opener, so a test can tell pages sent to the browser
    // from pages shown in the engine's window. No Cherry Studio page is set here, and the test
    // below relies on that.
    OpenPages::configure(options);
    options.engine = engine;
    options.magpie_page = "https://magpie.example/";
  }
};

// The download pages are the configured ones, whatever the request adds; Magpie's own
// pages open in Magpie's window and say whether it was running already.
TEST_F(OpenAppPages, DownloadPagesAndMagpiesWindow) {
  auto answer = open({{"target", "magpie-download"}, {"lang", "en"}}, 200);
  EXPECT_EQ(answer["data"], (json::Value{{"opened", true}}));
  EXPECT_EQ(recorder.opened(1), std::vector<std::string>{"https://magpie.example/"});

  // No Cherry Studio page configured in this build: said so, nothing opened.
  answer = open({{"target", "cherry-download"}}, 400);
  EXPECT_EQ(answer["error"]["code"], "unavailable");
  EXPECT_EQ(answer["error"]["message"],
            "这个版本没有记下这个应用的官网地址，请在浏览器里搜索它的官网");

  answer = open({{"target", "harnesses"}}, 200);
  EXPECT_EQ(answer["data"], (json::Value{{"opened", true}, {"already_running", false}}));
  engine->running = true;
  answer = open({{"target", "usage"}}, 200);
  EXPECT_EQ(answer["data"], (json::Value{{"opened", true}, {"already_running", true}}));
  EXPECT_EQ(engine->shown, (std::vector<std::string>{"harnesses", "usage"}));

  // Magpie's refusal is the answer.
  engine->refusal = err("隔离测试环境不打开 Magpie 窗口");
  // Sent with call() because open() insists on one exact status, and here it is enough that the
  // answer is not 200.
  HttpResponse refused = call("POST", "/local/open", R"({"target":"usage"})");
  EXPECT_NE(refused.status, 200);
  EXPECT_EQ(json::parse(refused.body).value()["error"]["message"],
            "隔离测试环境不打开 Magpie 窗口");
  // The single line is the download page from the start of the test.
  EXPECT_EQ(recorder.opened(1).size(), 1u) << "nothing went to the browser";
}

TEST(OpenWithoutOpener, IsUnavailable) {
  vel::testing::TempDir tmp;
  // The service is used directly, without the bridge, on options that give it no opener.
  auto service = Service::New(testing::offlineOptions(tmp.path())).value();
  auto opened = service->Open(Context::background(), Destination{OpenTarget::orders, {}, "", ""});
  ASSERT_FALSE(opened);
  auto* f = opened.error().as<Fault>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->code(), FaultCode::unavailable);
  EXPECT_EQ(f->message(), "当前环境无法打开外部页面");

  // Magpie's window needs no browser.
  auto window =
      service->Open(Context::background(), Destination{OpenTarget::harnesses, {}, "", ""});
  // The error is the engine's own and not the one about external pages, so the missing opener did
  // not stop this target.
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().message(), "not installed") << "the engine was asked";
}

TEST(ProgramOpener, HandsOverAbsoluteAddressesOnly) {
  RecordingOpener recorder;
  OpenURL open = recorder.opener();
  // An error counts as true, so each of these must be refused. "--help" could be taken by the
  // opener program as an option, and "-x:y" has a colon like a real address but starts with a
  // dash.
  for (const char* bad : {"--help", "orders", "", "-x:y"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(open(bad));
  }
  EXPECT_FALSE(open("https://velloran.test/orders?lang=en"));
  EXPECT_EQ(recorder.opened(1), std::vector<std::string>{"https://velloran.test/orders?lang=en"});

  // A program that cannot be started must be reported to the caller, even though the opener runs
  // detached.
  OpenURL missing = programOpener(core::systemProcessRunner(), recorder.dir.file("no-such-opener"));
  EXPECT_TRUE(missing("https://velloran.test/"));
}

}  // namespace
}  // namespace vel::app
