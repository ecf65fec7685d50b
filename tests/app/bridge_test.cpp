/*
 * Drives the local bridge in process: requests are built by hand and handed to the handler, and
 * the status, headers and body that come back are checked, with no socket between. The fixture
 * starts a service over a temporary directory and learns the run's secret from the bootstrap
 * script, so it has to exist before a test can send an admitted request. One group of tests covers
 * who is let in, which bodies the routes accept and how page files are cached. Another hands
 * ready-made errors straight to writeAnswer and pins the code, status and message each becomes.
 * Rows of a table share one fixture within a test, so what an early row stores is still there for
 * later checks.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/fault.h"
#include "app/routes.h"
#include "app/service.h"
#include "core/http.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "fakes.h"
#include "magpie/app.h"
#include "magpie/last_line.h"
#include "magpie/settings_edit.h"
#include "platform/api_error.h"
#include "platform/messages.h"
#include "testsupport/temp_dir.h"
#include "update/preview.h"

namespace vel::app {
namespace {

// Member order matters here: the directory is made first because the service's data lies in it,
// and destruction runs backwards, so the handler and then the service go before the directory
// does.
struct Bridge {
  vel::testing::TempDir tmp;
  std::unique_ptr<Service> service;
  std::shared_ptr<const Handler> handler;
  std::string secret;

  Bridge() {
    // The data directory is the "data" folder inside the temporary one, which is why a later test
    // looks for data/update-later.json on disk.
    Options o = testing::offlineOptions(tmp.file("data"));
    o.fixture = true;
    // The preview updater gives the tests a known current version, 0.1.9, and a prepared state
    // without any real update source. Its refusal to install is one of the answers checked below.
    o.updater = std::make_shared<update::Preview>("0.1.9", update::Preview::Mode::ready);
    service = Service::New(std::move(o)).value();
    handler = service
                  ->MakeHandler(core::FileTree::fromMap({
                      {"index.html", "<p>page</p>"},
                      {"app.js", "export {}"},
                      {"app.js.map", "{}"},
                      {"icons/velloran.svg", "<svg/>"},
                      {"guide/step.webp", "RIFF"},
                  }))
                  .value();
    // The script is asked for without the secret, since this is where the secret comes from. It
    // must therefore be served to a request that carries only an accepted Host.
    HttpResponse boot = serve("GET", "/bootstrap.js");
    // The prefix is compared literally, so the order of the members and the fixture flag set to
    // true are part of what is pinned. Changing the script's layout means changing this string
    // too.
    std::string prefix = "window.VELLOR={\"fixture\":true,\"session\":\"";
    EXPECT_TRUE(boot.body.starts_with(prefix)) << boot.body;
    // The secret is taken by position: the 64 characters right after the prefix. A failed
    // expectation above does not stop the constructor, so with a changed prefix this would cut out
    // other text and the admitted requests would then fail as well.
    secret = boot.body.substr(prefix.size(), 64);
  }

  // Builds one request and passes it straight to the handler. The default headers hold a Host that
  // is let in, so a test that replaces the list has to supply its own Host. The secret is left out
  // unless asked for, which lets the same helper make both refused and admitted requests.
  HttpResponse serve(
      std::string method, std::string target, std::string body = "",
      std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:5000"}},
      bool withSecret = false) const {
    HttpRequest r;
    r.method = std::move(method);
    // The target is split at the first question mark, which itself goes to neither side:
    // "/local/state?part=account" becomes the path "/local/state" and the query "part=account".
    // Without one, substr takes the whole target as the path.
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    for (auto& [k, v] : headers) r.headers.add(k, v);
    if (withSecret) r.headers.add("X-Vellor-Session", secret);
    // At most one byte beyond the limit is kept, enough for the handler to tell a body that is too
    // long from one exactly at the limit without carrying the rest.
    r.body = body.substr(0, kMaxBody + 1);
    // The flag says that bytes were dropped, not that the limit was passed: a body of kMaxBody + 1
    // bytes arrives whole with the flag false, one of kMaxBody + 2 loses a byte and sets it.
    r.body_cut = body.size() > kMaxBody + 1;
    return handler->serve(r);
  }
  // The same request with the run's secret added, as the page itself would send it. Tests of what
  // a route does use this, so that a refusal they see comes from the route and not from admission.
  HttpResponse local(std::string method, std::string target, std::string body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {
                         {"Host", "127.0.0.1:5000"}}) const {
    return serve(std::move(method), std::move(target), std::move(body), std::move(headers), true);
  }
};

// The order of the checks is tested along with their results. A foreign host is sent with the
// right secret, so only the host can be the cause, and the cross-site row lacks the secret yet
// must answer "cross-site refused" and not "forbidden", which shows that the site check comes
// first.
TEST(Bridge, AdmissionChecks) {
  Bridge b;
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    H headers;
    bool secret;
    int status;
    // A null body marks an admitted row, whose JSON content is not compared here. Refusals are
    // plain text and are compared to the byte, final newline included.
    const char* body;
  } cases[] = {
      {"no secret", {{"Host", "127.0.0.1"}}, false, 403, "forbidden\n"},
      {"foreign host", {{"Host", "evil.example"}}, true, 403, "host refused\n"},
      {"foreign host with port", {{"Host", "evil.example:5000"}}, true, 403, "host refused\n"},
      {"any port on 127.0.0.1", {{"Host", "127.0.0.1:1234"}}, true, 200, nullptr},
      {"localhost", {{"Host", "localhost"}}, true, 200, nullptr},
      {"ipv6", {{"Host", "[::1]:80"}}, true, 200, nullptr},
      {"window scheme host", {{"Host", "app"}, {"Origin", "velloran://app"}}, true, 200, nullptr},
      {"same origin",
       {{"Host", "127.0.0.1:5000"}, {"Origin", "http://127.0.0.1:5000"}},
       true,
       200,
       nullptr},
      {"origin other port",
       {{"Host", "127.0.0.1:5000"}, {"Origin", "http://127.0.0.1:5001"}},
       true,
       403,
       "origin refused\n"},
      {"origin null",
       {{"Host", "127.0.0.1:5000"}, {"Origin", "null"}},
       true,
       403,
       "origin refused\n"},
      {"origin with user",
       {{"Host", "127.0.0.1:5000"}, {"Origin", "http://u@127.0.0.1:5000"}},
       true,
       403,
       "origin refused\n"},
      {"cross-site before secret",
       {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "cross-site"}},
       false,
       403,
       "cross-site refused\n"},
      {"same-origin fetch",
       {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "same-origin"}},
       true,
       200,
       nullptr},
      {"none fetch", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "none"}}, true, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = b.serve("GET", "/local/update", "", c.headers, c.secret);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
    // These headers are expected outside the branch above because refused and admitted requests
    // alike must carry them.
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(r.headers.get("Content-Security-Policy").starts_with("default-src 'self'"));
  }
  // The secret of another run (another handler) is refused.
  Bridge other;
  // Built by hand because local() would add this handler's own secret. The Host is a good one, so
  // the wrong secret is the only thing left to refuse.
  HttpRequest r;
  r.method = "GET";
  r.path = "/local/update";
  r.headers.add("Host", "127.0.0.1");
  r.headers.add("X-Vellor-Session", other.secret);
  EXPECT_EQ(b.handler->serve(r).status, 403);
}

// Bodies are tried from the outside in: first whether they decode at all, then whether the action
// is known, then whether the action itself succeeds. Each stage has its own message, so a row also
// shows how far the request got. Action names are case-sensitive: "Later" is as unknown as "jump".
TEST(Bridge, RoutesAndBodies) {
  Bridge b;
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* code;  // expected error code, or "" for success
    const char* message;
  } cases[] = {
      {"POST", "/local/update", R"({"action":"later","version":" 0.2.0 "})", 200, "", ""},
      {"POST", "/local/update", R"({"action":"later","extra":1})", 400, "invalid_request",
       "请求参数格式错误或过大"},
      {"POST", "/local/update", R"({"action":"later"}{"action":"check"})", 400, "invalid_request",
       "请求包含多余内容"},
      // A member named twice: the first and the last would each mean something else.
      {"POST", "/local/update", R"({"action":"jump","action":"later","version":"0.2.0"})", 400,
       "invalid_request", "请求参数格式错误或过大"},
      {"POST", "/local/update", "", 400, "invalid_request", "请求参数格式错误或过大"},
      {"POST", "/local/update", "[]", 400, "invalid_request", "请求参数格式错误或过大"},
      {"POST", "/local/update", "null", 400, "invalid_request", "请求参数格式错误或过大"},
      {"POST", "/local/update", R"({"action":5})", 400, "invalid_request",
       "请求参数格式错误或过大"},
      {"POST", "/local/update",
       "{\"action\":\"check\",\"version\":\"" + std::string(40000, 'x') + "\"}", 400,
       "invalid_request", "请求参数格式错误或过大"},
      {"POST", "/local/update", R"({"action":"later"})", 400, "invalid_request",
       "没有说是哪个版本"},
      {"POST", "/local/update", R"({"action":"jump"})", 400, "invalid_request", "未知的更新操作"},
      {"POST", "/local/update", R"({"action":"Later"})", 400, "invalid_request", "未知的更新操作"},
      {"POST", "/local/update", R"({"version":"0.2.0"})", 400, "invalid_request", "未知的更新操作"},
      {"POST", "/local/update", R"({"action":null})", 400, "invalid_request", "未知的更新操作"},
      {"POST", "/local/update", R"({"action":"install"})", 400, "update_failed",
       "预览里不会真的安装更新"},
  };
  // The rows run in order against one service. The first one puts off version " 0.2.0 ", and that
  // stored choice is read back after the loop, so it has to stay a successful row.
  for (const auto& c : cases) {
    // The body is cut to 60 characters in the trace because one row carries a version of 40000
    // characters.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 60));
    HttpResponse r = b.local(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
    auto v = json::parse(r.body).value();
    // An empty code stands for success. The message is compared only for a failure, since a
    // success has no error member at all.
    if (*c.code) {
      EXPECT_EQ(v["error"]["code"], c.code);
      EXPECT_EQ(v["error"]["message"], c.message);
    } else {
      EXPECT_FALSE(v.contains("error"));
    }
  }
  // The refused decodings (an unknown action among them) carry no data; an action that
  // failed still carries the view.
  for (const char* body : {"{}{}", R"({"action":"jump"})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(json::parse(b.local("POST", "/local/update", body).body).value().contains("data"));
  }
  // Without a version this action fails, yet the answer still describes the current state. It
  // shows "0.2.0" without the spaces of the first row's " 0.2.0 ", so the version was trimmed
  // before it was kept and the failed attempt did not overwrite it.
  auto failed = json::parse(b.local("POST", "/local/update", R"({"action":"later"})").body).value();
  EXPECT_EQ(failed["data"]["later"], "0.2.0");
  EXPECT_EQ(failed["data"]["current"], "0.1.9");

  EXPECT_EQ(b.local("GET", "/local/nothing").status, 404);
  EXPECT_EQ(b.local("POST", "/local/nothing", "{}").body, "404 page not found\n");
  // A known path with a method it does not take is also 404 here, unlike the page files, where PUT
  // gets 405.
  EXPECT_EQ(b.local("DELETE", "/local/update").status, 404);
}

// The routes that change this computer's tools, draw, install or open pages refuse a
// body they cannot read strictly before anything acts on it: wrong types, a member
// named twice (the first and the last would mean different things), values past any
// sensible size, content after the object, other shapes, and bodies over the limit.
TEST(Bridge, ChangingRoutesRefuseHostileBodies) {
  Bridge b;
  const std::string huge(40000, 'x');
  struct Route {
    const char* path;
    std::string good;  // a well-formed body, so each hostile one differs from it alone
    // The bodies particular to this route, named for the trace. Where a member appears twice, both
    // values are plausible ones, so taking either silently would act on something the other
    // contradicts. The group id 18446744073709551616 is 2 to the 64th, one more than an unsigned
    // 64-bit number can hold.
    std::vector<std::pair<const char*, std::string>> hostile;
  } routes[] = {
      {"/local/tool",
       R"({"action":"prefer","id":"codex"})",
       {{"an id of the wrong type", R"({"action":"prefer","id":5})"},
        {"an id named twice", R"({"action":"prefer","id":"opencode","id":"codex"})"},
        {"a huge id", R"({"action":"prefer","id":")" + huge + "\"}"}}},
      {"/local/draw",
       R"({"action":"connect","group_id":3})",
       {{"a group id as text", R"({"action":"connect","group_id":"3"})"},
        {"a group id past 64 bits", R"({"action":"connect","group_id":18446744073709551616})"},
        {"a fractional group id", R"({"action":"connect","group_id":3.5})"},
        {"an action named twice", R"({"action":"undo","action":"connect","group_id":3})"},
        {"a huge model", R"({"action":"connect","group_id":3,"model":")" + huge + "\"}"}}},
      {"/local/sketch", "{}", {{"a member it does not take", R"({"size":"1024x1024"})"}}},
      {"/local/install",
       R"({"app":"magpie"})",
       {{"an app of the wrong type", R"({"app":["magpie"]})"},
        {"an app named twice", R"({"app":"cherry","app":"magpie"})"}}},
      {"/local/open",
       R"({"target":"harnesses"})",
       {{"a target of the wrong type", R"({"target":{"url":"https://evil.example"}})"},
        {"a target named twice", R"({"target":"usage","target":"harnesses"})"},
        {"an address beside the target", R"({"target":"usage","url":"https://evil.example"})"}}},
  };
  for (const auto& route : routes) {
    // A copy, since the table is const and four shapes common to the routes are added to it. With
    // 14 bodies of their own and 4 times 5 common ones, the five routes are tried with 34 bodies.
    auto cases = route.hostile;
    cases.push_back({"content after the object", route.good + route.good});
    cases.push_back({"an array", "[" + route.good + "]"});
    cases.push_back({"null", "null"});
    // Spaces after an object are valid JSON, so size is the only thing wrong with this body. The
    // shortest good body is the two characters "{}", so the sum is above the limit for each route.
    cases.push_back({"over the size limit", route.good + std::string(kMaxBody, ' ')});
    for (const auto& [name, body] : cases) {
      SCOPED_TRACE(std::string(route.path) + ": " + name);
      HttpResponse r = b.local("POST", route.path, body);
      EXPECT_EQ(r.status, 400);
      auto v = json::parse(r.body).value();
      EXPECT_EQ(v["error"]["code"], "invalid_request") << v.dump();
      // The absence of data shows the refusal came at decoding; an operation that had begun could
      // have answered its state beside the error.
      EXPECT_FALSE(v.contains("data"));
    }
  }
}

// A snapshot that never started knows nothing: not even whether anyone is signed in.
// It must answer an error alone, never a zero snapshot that reads as signed out.
TEST(Bridge, SnapshotThatCannotStartAnswersOnlyItsError) {
  Bridge b;
  // Checks for an error standing alone. The missing data member is the point: a page that found
  // one would read its empty fields as facts, such as nobody being signed in.
  auto expectBare = [](const HttpResponse& r, int status, const char* code) {
    EXPECT_EQ(r.status, status);
    auto v = json::parse(r.body).value();
    EXPECT_EQ(v["error"]["code"], code);
    EXPECT_FALSE(v.contains("data")) << r.body;
  };
  {
    SCOPED_TRACE("the gate is busy and the transport gives up");
    // Takes the gate a snapshot has to pass and holds it to the end of this block. The block must
    // close before the next request, or that snapshot would find the gate taken too.
    Held busy = b.service->gated(Context::background()).value();
    // The context is cancelled before the request is sent, so waiting for the gate ends at once
    // and the test needs no timing.
    auto [ctx, cancel] = withCancel(Context::background());
    cancel();
    // Written out because serve() has no way to pass a context, and the cancelled one is what this
    // case depends on.
    HttpRequest r;
    r.method = "GET";
    r.path = "/local/state";
    r.headers.add("Host", "127.0.0.1:5000");
    r.headers.add("X-Vellor-Session", b.secret);
    r.ctx = ctx;
    expectBare(b.handler->serve(r), 408, "interrupted");
  }
  {
    SCOPED_TRACE("a snapshot that runs still answers its data");
    auto v = json::parse(b.local("GET", "/local/state").body).value();
    EXPECT_EQ(v["data"]["signed_in"], false);
    EXPECT_EQ(v["data"]["fixture"], true);
  }
  // A false result means closing reported no error. The fixture stays in use afterwards: the
  // handler must still answer, with a refusal in place of data.
  EXPECT_FALSE(b.service->Close());
  expectBare(b.local("GET", "/local/state"), 503, "closed");
  // Closing also ended the call's context, which the account lock may notice first.
  HttpResponse account = b.local("GET", "/local/state?part=account");
  auto v = json::parse(account.body).value();
  // Either code is right, depending on whether the closed service or the ended context is noticed
  // first, so the status is not pinned here.
  EXPECT_TRUE(v["error"]["code"] == "closed" || v["error"]["code"] == "interrupted")
      << account.body;
  EXPECT_FALSE(v.contains("data")) << account.body;
  // Putting an update off writes nothing once closed: the data directory is no
  // longer this service's.
  HttpResponse later = b.local("POST", "/local/update", R"({"action":"later","version":"0.2.0"})",
                               {{"Host", "127.0.0.1:5000"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(later.status, 503) << later.body;
  // The disk is checked as well as the answer, because a 503 alone would not show that the write
  // was held back.
  EXPECT_FALSE(std::filesystem::exists(b.tmp.file("data/update-later.json")));
}

// Page files need no secret: these requests go through serve() without one. The source map is in
// the tree and still answers 404, as do a folder with or without its slash, a path with ".." in it
// and a doubled slash, even where the name after them exists.
TEST(Bridge, StaticFiles) {
  Bridge b;
  struct Case {
    const char* method;
    const char* path;
    int status;
    // The empty type in the .webp row expects an empty value from the header lookup, so no type is
    // claimed for that file.
    const char* type;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8"},
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/icons/velloran.svg", 200, "image/svg+xml"},
      {"GET", "/guide/step.webp", 200, ""},
      {"HEAD", "/app.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/app.js.map", 404, "text/plain; charset=utf-8"},
      {"GET", "/missing.js", 404, "text/plain; charset=utf-8"},
      {"GET", "/icons/", 404, "text/plain; charset=utf-8"},
      {"GET", "/icons", 404, "text/plain; charset=utf-8"},
      {"GET", "/icons/../app.js", 404, "text/plain; charset=utf-8"},
      {"GET", "//app.js", 404, "text/plain; charset=utf-8"},
      {"PUT", "/app.js", 405, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpResponse r = b.serve(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("Content-Type"), c.type);
    // The method is turned into a std::string because comparing two const char pointers with ==
    // would compare addresses and not text. A HEAD answer has the headers of the GET but no body.
    if (std::string(c.method) == "HEAD") {
      EXPECT_TRUE(r.body.empty());
    }
  }
  EXPECT_EQ(b.serve("PUT", "/app.js").body, "method not allowed\n");
  EXPECT_EQ(b.serve("GET", "/").body, "<p>page</p>");
}

// The page files may be kept by the browser and are asked for again with their
// validator; the bootstrap script (it carries the run's secret in the window) and every
// bridge answer are never kept.
TEST(Bridge, PageFilesAreRevalidatedAndAnswersAreNeverKept) {
  Bridge b;
  HttpResponse first = b.serve("GET", "/app.js");
  std::string tag = first.headers.get("ETag");
  // 34 characters are 32 of validator plus the two quotes. This is an assertion that stops the
  // test, since the lines below index and cut the tag by its length.
  ASSERT_EQ(tag.size(), 34u) << tag;
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(first.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(b.serve("GET", "/app.js").headers.get("ETag"), tag) << "stable across requests";
  EXPECT_NE(b.serve("GET", "/index.html").headers.get("ETag"), tag) << "each file its own";

  std::string lookalike = tag;
  // Changes the last character before the closing quote: a '0' becomes '1' and anything else
  // becomes '0', so the result differs from the tag while its length and quotes stay the same. A
  // comparison of only the beginning would wrongly match it.
  lookalike[lookalike.size() - 2] = lookalike[lookalike.size() - 2] == '0' ? '1' : '0';
  std::string unquoted = tag.substr(1, tag.size() - 2);
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    // Sent as the If-None-Match header. The 304 rows cover the forms HTTP allows: the tag itself,
    // the weak form with W/, a list holding it, and the star that matches whatever is there. A tag
    // without its quotes is not a valid form and gets the full file.
    std::string ifNoneMatch;
    int status;
  } cases[] = {
      {"same validator", "GET", "/app.js", tag, 304},
      {"weak form", "GET", "/app.js", "W/" + tag, 304},
      {"in a list", "GET", "/app.js", "\"other\", " + tag, 304},
      {"any", "GET", "/app.js", "*", 304},
      {"head", "HEAD", "/app.js", tag, 304},
      {"lookalike", "GET", "/app.js", lookalike, 200},
      {"unquoted", "GET", "/app.js", unquoted, 200},
      {"another file's", "GET", "/index.html", tag, 200},
      {"empty", "GET", "/app.js", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = b.serve(c.method, c.path, "",
                             {{"Host", "127.0.0.1:5000"}, {"If-None-Match", c.ifNoneMatch}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
    // A 304 tells the browser to use its own copy, so it has no body; it repeats the no-cache rule
    // so that the copy is asked about again next time.
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty());
    }
    // Limited to GET, because a HEAD answered with 200 would have an empty body too.
    if (c.status == 200 && c.method == "GET") {
      EXPECT_FALSE(r.body.empty());
    }
  }

  // The bootstrap request sends the star, which would match any validator. Getting a full answer
  // shows that the header is not consulted there, and a 304 would leave a page with the secret of
  // an earlier run.
  struct Kept {
    const char* name;
    HttpResponse r;
  } never[] = {
      {"bootstrap",
       b.serve("GET", "/bootstrap.js", "", {{"Host", "127.0.0.1"}, {"If-None-Match", "*"}})},
      {"bridge answer", b.local("GET", "/local/update")},
      {"missing file", b.serve("GET", "/missing.js")},
  };
  for (const auto& k : never) {
    SCOPED_TRACE(k.name);
    EXPECT_NE(k.r.status, 304);
    EXPECT_EQ(k.r.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(k.r.headers.get("ETag"), "");
  }
}

TEST(Bridge, AnswerMapping) {
  auto apiError = platform::apiError(401, "", "请先登录", core::Delivery::answered);
  struct Case {
    const char* name;
    Answer answer;
    int status;
    std::string body;
  } cases[] = {
      {"data", {json::Value{{"ok", "<b>&"}}, {}}, 200, R"({"data":{"ok":"\u003cb\u003e\u0026"}})"},
      {"fault",
       {std::nullopt, fault(FaultCode::payment_not_pending, "订单不在待支付状态")},
       400,
       R"({"error":{"code":"payment_not_pending","message":"订单不在待支付状态"}})"},
      {"plain error",
       {std::nullopt, err("磁盘满了")},
       400,
       R"({"error":{"code":"operation_failed","message":"磁盘满了"}})"},
      {"site 401",
       {std::nullopt, wrap("读取失败：%w", apiError)},
       401,
       R"({"error":{"code":"login_required","message":"请先登录"}})"},
      {"cancelled",
       {std::nullopt, wrap("x: %w", core::deadlineExceeded())},
       408,
       R"({"error":{"code":"interrupted","message":"操作已中断，请按原请求重试或检查结果"}})"},
      {"closed",
       {std::nullopt, fault(FaultCode::closed, "后端已关闭")},
       503,
       R"({"error":{"code":"closed","message":"后端已关闭"}})"},
      {"both",
       {json::Value{{"saved", false}}, fault(FaultCode::journal_unavailable, "记录不可用")},
       400,
       R"({"data":{"saved":false},"error":{"code":"journal_unavailable","message":"记录不可用"}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = writeAnswer(c.answer);
    EXPECT_EQ(r.status, c.status);
    // The table leaves out the newline that ends each answer, so it is added here.
    EXPECT_EQ(r.body, c.body + "\n");
  }
}

// Every route answers a site call's, a session's, the account lists' and Magpie's
// failures with the same code, whether or not the operation turned them into a fault.
TEST(Bridge, FailuresGetTheCodeOfWhatTheyWrap) {
  using namespace std::chrono_literals;
  using core::Delivery;
  namespace pm = platform::msg;
  auto redirect = Error::make<core::HttpError>(core::HttpFailure::redirect, Delivery::answered, 302,
                                               "redirected");
  // Makes the error of a failed command from its output. The last argument is text to be masked:
  // of the two output lines in the row below only the last is kept, and the key in it appears as
  // four dots. With no output the message has no colon and no detail.
  auto line = [](std::string_view output) {
    return magpie::commandFailure("provider", output, err("exit status 1"), "sk-secret");
  };
  struct Case {
    const char* name;
    // Most rows pass the bare error, a few a wrapped one. Wrapping treats messages differently:
    // the site failure drops its prefix, while the "not running" row keeps the prefix in front of
    // its message. In both, the code is that of the inner error.
    Error error;
    // Nearly all of these are 400. The refused token is 401 although nothing was sent, and a call
    // that ended because it was cancelled is 408, even though without the cancellation it would
    // count as a missing answer.
    int status;
    std::string code;
    std::string message;
    // Empty means that no detail is expected. It is filled only where the site or Magpie gave
    // words of its own, so the page can tell those from this program's.
    std::string detail;
  } cases[] = {
      // A site call: nothing left, no answer, an answer of no use, a redirect, a refusal
      // with and without the site's words, the site's reasons.
      {"not sent", platform::apiError(0, "", pm::kUnreachable, Delivery::not_sent), 400,
       "site_unreachable", pm::kUnreachable, ""},
      {"sent, no answer",
       wrap("读取分组：%w", platform::apiError(0, "", pm::kNoAnswer, Delivery::sent)), 400,
       "site_no_answer", pm::kNoAnswer, ""},
      {"server failure",
       platform::siteRefusal(502, "", "bad gateway", pm::kRequestFailed, Delivery::sent), 400,
       "site_failed", "bad gateway", ""},
      {"redirect", platform::apiError(302, "", pm::kRedirected, Delivery::answered, redirect), 400,
       "site_redirected", pm::kRedirected, ""},
      {"refused in the site's words",
       platform::siteRefusal(403, "", "group disabled", pm::kRequestFailed, Delivery::answered),
       400, "site_refused", "group disabled", "group disabled"},
      {"refused without words",
       platform::siteRefusal(400, "", "", pm::kRequestFailed, Delivery::answered), 400,
       "site_refused", pm::kRequestFailed, ""},
      {"a known reason", platform::apiError(400, "invalid_credentials", "bad", Delivery::answered),
       400, "invalid_credentials", "邮箱或密码不对。", ""},
      {"too many requests",
       platform::apiError(429, pm::kRateLimitedReason, pm::kRateLimited, Delivery::answered), 400,
       "too_frequent", "操作太频繁了，请稍后再试。", ""},
      {"a refused token", platform::apiError(401, "", pm::kSignInFirst, Delivery::not_sent), 401,
       "login_required", pm::kSignInFirst, ""},
      {"no answer to a cancelled call",
       platform::apiError(0, "", pm::kNoAnswer, Delivery::sent, core::canceled()), 408,
       "interrupted", "操作已中断，请按原请求重试或检查结果", ""},
      // What became of a session, and the account's lists as this program checks them.
      {"session trouble",
       platform::sessionError(platform::SessionTrouble::two_factor, err(pm::kTwoFactor)), 400,
       "two_factor_required", pm::kTwoFactor, ""},
      {"too many key pages",
       platform::readError(platform::ReadTrouble::too_many_keys, pm::kKeyPagesExceeded), 400,
       "keys_too_many", pm::kKeyPagesExceeded, ""},
      {"keys changed while read",
       platform::readError(platform::ReadTrouble::keys_changed, pm::kKeyTotalChanged), 400,
       "keys_changed", pm::kKeyTotalChanged, ""},
      {"an incomplete key list",
       platform::readError(platform::ReadTrouble::incomplete, pm::kKeyListIncomplete), 400,
       "site_failed", pm::kKeyListIncomplete, ""},
      {"models refused",
       platform::readError(platform::ReadTrouble::models_refused, "读取模型被站点拒绝（HTTP 403）"),
       400, "models_refused", "读取模型被站点拒绝（HTTP 403）", ""},
      // Magpie: its sentinels, and a failed command with its own last line.
      {"Magpie not installed", magpie::errNotInstalled(), 400, "magpie_not_installed",
       magpie::errNotInstalled().message(), ""},
      {"Magpie not running", wrap("导入：%w", magpie::errNotRunning()), 400, "magpie_not_running",
       "导入：" + magpie::errNotRunning().message(), ""},
      {"Magpie's settings unreadable", magpie::errSettingsJSON(), 400, "magpie_settings_unreadable",
       magpie::errSettingsJSON().message(), ""},
      {"a Magpie command with its line", line("working\nkey sk-secret refused\n"), 400,
       "magpie_command_failed", "Magpie provider 失败：key •••• refused", "key •••• refused"},
      {"a Magpie command that said nothing", line(""), 400, "magpie_command_failed",
       "Magpie provider 失败", ""},
      {"a Magpie command out of time",
       magpie::commandFailure("chain", "", Error::make<core::TimeLimitError>("magpie", 10s), ""),
       400, "magpie_timed_out", "Magpie chain 没有及时完成", ""},
      {"Magpie's settings not written",
       Error::make<engine::Failure>(engine::Trouble::settings_not_written, "写不进去"), 400,
       "magpie_settings_not_written", "写不进去", ""},
      {"no backup first",
       Error::make<engine::Failure>(engine::Trouble::backup_failed, "没能先备份"), 400,
       "magpie_backup_failed", "没能先备份", ""},
      {"a model name Magpie cannot take",
       Error::make<engine::Failure>(engine::Trouble::refused_input, "生图模型的名字无效"), 400,
       "invalid_request", "生图模型的名字无效", ""},
      {"a picture refused in Magpie's words",
       Error::make<engine::Failure>(engine::Trouble::picture_refused, "没有画出来：quota", "quota"),
       400, "sketch_failed", "没有画出来：quota", "quota"},
      {"no picture",
       Error::make<engine::Failure>(engine::Trouble::no_picture, "Magpie 没有把图片交回来"), 400,
       "sketch_no_picture", "Magpie 没有把图片交回来", ""},
      {"Magpie too old", Error::make<engine::Outdated>("1.2.0", "1.4.0"), 400, "magpie_outdated",
       "Magpie 1.2.0 太旧，要 1.4.0 或更新的版本", ""},
      // A fault says what it is, whatever it wraps; the rest has no better code.
      {"a fault around a site failure",
       fault(FaultCode::key_creation_uncertain, "密钥创建结果未确认",
             platform::apiError(0, "", pm::kNoAnswer, Delivery::sent)),
       400, "key_creation_uncertain", "密钥创建结果未确认", ""},
      {"a plain failure", err("磁盘满了"), 400, "operation_failed", "磁盘满了", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = writeAnswer(Answer{std::nullopt, c.error});
    EXPECT_EQ(r.status, c.status);
    // The parsed result has to outlive the reference taken two lines below, so it is kept in a
    // variable; an answer that is not JSON stops the test here.
    auto body = json::parse(r.body);
    ASSERT_TRUE(body) << r.body;
    const json::Value& e = (*body)["error"];
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["message"], c.message);
    // The member is looked for before it is read, because e is const and a missing member cannot
    // be added to it. A missing detail counts as an empty one.
    EXPECT_EQ(e.contains("detail") ? e["detail"].get<std::string>() : "", c.detail);
    EXPECT_FALSE(body->contains("data"));
  }
}

}  // namespace
}  // namespace vel::app
