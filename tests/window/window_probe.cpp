// A real window with a small bridge of its own, for the window test and the window
// benchmark. The page it serves exercises what the product's pages rely on: POST
// bodies (small and over the limit), headers, parallel calls, a picture served
// without a content type, local storage across runs, and the bridge's security
// headers (its CSP forbids inline scripts and styles). The page reports what it saw;
// the handler checks it and prints lines starting with "PROBE" on stdout:
//
//   PROBE started <unix ns>       the program began
//   PROBE first-answer <unix ns>  the page held the bridge's first answer
//   PROBE ready <unix ns>         the page drew its results and reported them
//   PROBE check ok | check failed: <what>
//   PROBE stored-before <n>       runs that the page's local storage remembers
//   PROBE handed-over             a second launch gave way to the running one
//   PROBE shutdown                the shutdown hook ran
//
//   window_probe --app-id ID [--storage DIR] [--quit-when-ready]

#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "core/text.h"
#include "shell/shell.h"

namespace {

using namespace std::chrono_literals;
using vel::format;
using vel::app::HttpRequest;
using vel::app::HttpResponse;

// Held over printing and flushing together, as lines come from main, the shutdown hook and the
// handler's calls, which may run at the same time.
std::mutex out_mu;
void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::printf("PROBE %s\n", line.c_str());
  // Output to a pipe is buffered in blocks, so without the flush a reading test would see the
  // lines late.
  std::fflush(stdout);
}

long long unixNanos() {
  timespec ts{};
  // Wall-clock time, because these stamps are set beside the page's own, which count from the Unix
  // epoch as well; a monotonic clock would not line up with them.
  clock_gettime(CLOCK_REALTIME, &ts);
  // Widened before multiplying: about 1.7e9 seconds become 1.7e18 nanoseconds, which fits in 64
  // bits but not in 32.
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Script and styles are linked, not inline, to satisfy the CSP. The script must load as a module
// because it uses await at top level, and it fills the elements with the ids state, order and
// pics.
const char kIndex[] = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Velloran</title>
<link rel="stylesheet" href="/probe.css">
<script type="module" src="/probe.js"></script>
</head>
<body>
<header class="band"><h1>Velloran window probe</h1><p>pages served through the velloran scheme</p></header>
<main>
  <section class="card one"><h2>Bridge</h2><p id="state">waiting for the bridge…</p></section>
  <section class="card two"><h2>Parallel calls</h2><p id="order">…</p></section>
  <section class="card three"><h2>Picture</h2><p id="pics"></p></section>
  <section class="swatches"><span class="s1"></span><span class="s2"></span><span class="s3"></span><span class="s4"></span><span class="s5"></span><span class="s6"></span></section>
</main>
</body>
</html>
)";

// The rule for .answered takes effect when the script adds that class to the body, after its calls
// have succeeded, so a finished page also looks different.
const char kStyle[] = R"(
body { margin: 0; font: 15px/1.4 sans-serif; background: rgb(244, 244, 246); color: #1d1d1f; }
.band { padding: 18px 24px; color: white; background: linear-gradient(90deg, #e0533d, #d9a13b 35%, #3d9e5a 65%, #3d7be0); }
.band h1 { margin: 0 0 4px; font-size: 22px; }
main { padding: 16px 24px; display: grid; gap: 12px; }
.card { border-radius: 10px; padding: 10px 16px; background: white; border-left: 6px solid; }
.card h2 { margin: 0 0 4px; font-size: 16px; }
.one { border-color: #e0533d; } .two { border-color: #3d9e5a; } .three { border-color: #3d7be0; }
.answered .one { background: #fdf1ee; }
#pics img { width: 64px; height: 64px; image-rendering: pixelated; }
.swatches { display: flex; gap: 8px; }
.swatches span { flex: 1; height: 40px; border-radius: 8px; }
.s1 { background: radial-gradient(circle, #ffd54f, #e65100); }
.s2 { background: linear-gradient(45deg, #7e57c2, #26c6da); }
.s3 { background: linear-gradient(135deg, #66bb6a, #1b5e20); }
.s4 { background: conic-gradient(red, yellow, lime, aqua, blue, magenta, red); }
.s5 { background: linear-gradient(0deg, #212121, #bdbdbd); }
.s6 { background: repeating-linear-gradient(45deg, #ef5350 0 6px, #fff 6px 12px); }
)";

// Runs its probes in order and collects what it saw in report. An exception lands in report.error,
// so the report is still sent. Two animation frames pass before sending, so that the results are
// drawn by the time the handler prints "ready". The small body has 21 characters but 24 bytes,
// since each Cyrillic letter takes two in UTF-8; that is why the wanted size comes from
// TextEncoder. Quitting is a separate call, made once the verdict has arrived.
const char kScript[] = R"(
const session = { 'X-Vellor-Session': 'probe' };
const post = (path, body, type) => fetch(path, {
  method: 'POST',
  headers: Object.assign({ 'Content-Type': type || 'application/json' }, session),
  body,
});
const report = {};
const started = performance.now();
try {
  const small = JSON.stringify({ hello: 'мир', n: 1 });
  const first = await post('/local/state', small);
  const a = await first.json();
  report.firstAnswerMs = performance.now();
  report.firstAnswerEpochMs = performance.timeOrigin + performance.now();
  report.small = { status: first.status, size: a.size, want: new TextEncoder().encode(small).length,
                   body: a.body, cut: a.cut, host: a.host, origin: a.origin, session: a.session,
                   type: first.headers.get('Content-Type') };
  const big = await (await post('/local/state', 'x'.repeat(40000), 'text/plain')).json();
  report.big = { size: big.size, cut: big.cut };
  const [slow] = await Promise.all([
    fetch('/local/slow', { headers: session }).then(r => r.json()),
    fetch('/local/quick', { headers: session }).then(r => r.json()),
  ]);
  report.order = slow.order;
  report.missing = (await fetch('/nothing-here')).status;
  report.picture = await new Promise(done => {
    const img = new Image();
    img.onload = () => done(img.naturalWidth);
    img.onerror = () => done(-1);
    img.src = '/pic.webp';
    document.getElementById('pics').appendChild(img);
  });
  report.storedBefore = Number(localStorage.getItem('probe-runs') || 0);
  localStorage.setItem('probe-runs', String(report.storedBefore + 1));
  document.getElementById('state').textContent =
    `bridge answered ${a.size} bytes to host ${a.host}; a large body was cut at ${big.size}`;
  document.getElementById('order').textContent = `slow call finished ${slow.order}`;
  document.body.classList.add('answered');
} catch (e) {
  report.error = String(e);
}
report.elapsedMs = performance.now() - started;
await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
const verdict = await (await post('/local/done', JSON.stringify(report))).json();
if (verdict.quit) await post('/local/quit', '{}');
)";

const unsigned char kPicture[] = {
    0x52, 0x49, 0x46, 0x46, 0x4a, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50, 0x56, 0x50,
    0x38, 0x4c, 0x3e, 0x00, 0x00, 0x00, 0x2f, 0x07, 0xc0, 0x01, 0x00, 0x3f, 0x20, 0x16,
    0x4c, 0xf1, 0xd5, 0x04, 0x13, 0x0b, 0x26, 0xfe, 0x96, 0x9d, 0xcd, 0x42, 0x20, 0x90,
    0x62, 0x8c, 0x96, 0x79, 0xfe, 0xe3, 0x0e, 0x1d, 0x00, 0xe8, 0x80, 0x01, 0x21, 0x24,
    0x5b, 0x49, 0x21, 0x85, 0x14, 0x52, 0x48, 0x21, 0x85, 0x14, 0xf2, 0xb7, 0xd8, 0x8b,
    0xe8, 0x7f, 0x0c, 0xcc, 0x6a, 0x61, 0x57, 0xa7, 0xba, 0x78, 0xd5, 0x07};

// Answers the page's calls and judges its report. serve() is const yet may run on several threads
// at once, since the slow call waits for the quick one; the state they share is therefore mutable
// and guarded by mu_.
class ProbeHandler : public vel::app::Handler {
 public:
  ProbeHandler(std::function<void()> quit, bool quitWhenReady)
      : quit_(std::move(quit)), quit_when_ready_(quitWhenReady) {}

  HttpResponse serve(const HttpRequest& request) const override {
    HttpResponse r;
    // The bridge's own security headers, so the page runs under the same rules.
    vel::app::securityHeaders(r.headers);
    // Method and path are matched as one string, so a GET for /local/state falls through to the
    // 404 at the end.
    std::string route = request.method + " " + request.path;
    // Checked ahead of the routes, so a request under another host name reaches none of them.
    if (request.headers.get("Host") != vel::app::kShellHost) {
      return text(r, 403, "host refused");
    }
    if (route == "GET /" || route == "GET /index.html") {
      return file(r, kIndex, "text/html; charset=utf-8");
    }
    if (route == "GET /probe.css") return file(r, kStyle, "text/css; charset=utf-8");
    if (route == "GET /probe.js") return file(r, kScript, "text/javascript; charset=utf-8");
    if (route == "GET /pic.webp") {
      // The length is passed because the picture contains zero bytes, where a plain C string would
      // end. No content type is set, so the web engine has to recognise the image by itself.
      r.body.assign(reinterpret_cast<const char*>(kPicture), sizeof(kPicture));
      return r;
    }
    if (route == "POST /local/state") return json(r, stateAnswer(request));
    if (route == "GET /local/quick") {
      {
        // The flag changes under the mutex, so the slow call cannot miss it between testing it and
        // going to sleep. The lock is released before the notify, so the woken thread need not
        // wait for it.
        std::lock_guard lock(mu_);
        quick_done_ = true;
      }
      cv_.notify_all();
      return json(r, {{"order", "quick"}});
    }
    if (route == "GET /local/slow") {
      std::unique_lock lock(mu_);
      // Holds this answer until the quick call has been served, which needs a second call to be
      // handled while this one is blocked. If the bridge worked through calls one by one with this
      // one in front, the wait would run its 20 s and report "held back". When the quick call came
      // first, the wait ends at once.
      bool met = cv_.wait_for(lock, 20s, [&] { return quick_done_; });
      return json(r, {{"order", met ? "after the quick one" : "held back"}});
    }
    if (route == "POST /local/done") {
      // Printed before the report is checked, so the time spent checking does not count towards
      // it.
      say("ready " + std::to_string(unixNanos()));
      check(request.body);
      return json(r, {{"quit", quit_when_ready_}});
    }
    if (route == "POST /local/quit") {
      quit_();  // from a bridge worker, as the updater does
      return json(r, {{"quitting", true}});
    }
    // The page asks for a path that does not exist and expects this 404.
    return text(r, 404, "404 page not found");
  }

 private:
  // The three helpers fill in the response they are given, so the security headers set at the
  // start of serve() are kept. file() and json() leave the status at its default, which the page's
  // first call expects to be 200.
  static HttpResponse text(HttpResponse& r, int status, const std::string& body) {
    r.status = status;
    r.headers.set("Content-Type", "text/plain; charset=utf-8");
    r.body = body + "\n";
    return r;
  }
  static HttpResponse file(HttpResponse& r, const char* body, const char* type) {
    r.headers.set("Content-Type", type);
    r.body = body;
    return r;
  }
  static HttpResponse json(HttpResponse& r, const nlohmann::json& value) {
    r.headers.set("Content-Type", "application/json; charset=utf-8");
    r.body = value.dump() + "\n";
    return r;
  }

  // Sends back what arrived at the handler, so that the page can report it and check() can compare
  // it with what was sent.
  static nlohmann::json stateAnswer(const HttpRequest& request) {
    return {{"size", request.body.size()},
            {"cut", request.body_cut},
            {"body", request.body.size() < 200 ? request.body : std::string()},
            {"host", request.headers.get("Host")},
            {"origin", request.headers.get("Origin")},
            {"session", request.headers.get("X-Vellor-Session")},
            {"cancelled", static_cast<bool>(request.ctx.err())}};
  }

  static void check(const std::string& body) {
    // With the last argument false, broken JSON gives a discarded value instead of an exception.
    auto report = nlohmann::json::parse(body, nullptr, false);
    if (report.is_discarded()) {
      say("check failed: unreadable report " + body);
      return;
    }
    // Failures are collected, so that one run names them all and does not stop at the first.
    std::vector<std::string> wrong;
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) wrong.push_back(what);
    };
    expect(!report.contains("error"), "page error " + report.value("error", ""));
    const auto& small = report["small"];
    expect(small.value("status", 0) == 200, "status of the first call");
    // The defaults are chosen so that a missing field fails its check: -1 and -2 differ from each
    // other, and "cut" defaults to true here but to false for the large body.
    expect(small.value("size", -1) == small.value("want", -2), "small body size");
    expect(small.value("body", "") == R"({"hello":"мир","n":1})", "small body bytes");
    expect(small.value("cut", true) == false, "small body marked cut");
    expect(small.value("host", "") == "app", "Host " + small.value("host", ""));
    // WebKit leaves Origin out of same-origin calls on a custom scheme; when present it
    // must name the page's own origin, or the bridge would refuse it.
    std::string origin = small.value("origin", "");
    expect(origin.empty() || origin == "velloran://app", "Origin " + origin);
    expect(small.value("session", "") == "probe", "session header");
    expect(small.value("type", "") == "application/json; charset=utf-8", "answer's content type");
    const auto& big = report["big"];
    // The page sends 40000 bytes and the handler must see one byte more than the limit. The extra
    // byte is what tells a body over the limit from one exactly as long as the limit.
    expect(big.value("size", 0) == static_cast<int>(vel::app::kMaxBody + 1), "large body size");
    expect(big.value("cut", false) == true, "large body not marked cut");
    expect(report.value("order", "") == "after the quick one", "parallel calls were serialised");
    expect(report.value("missing", 0) == 404, "unknown path status");
    // The page reports the picture's natural width, 8 pixels, or -1 when the image failed to load.
    expect(report.value("picture", 0) == 8, "picture without content type did not load");
    // The page reads its counter before adding 1, so a first run on empty storage prints 0 and the
    // next run on the same storage prints 1.
    say("stored-before " + std::to_string(report.value("storedBefore", -1)));
    // Milliseconds times 1e6 give nanoseconds, the unit of "started" and "ready". A double of this
    // size is exact to about 256 ns, far finer than these timings need.
    say(format("first-answer %.0f", report.value("firstAnswerEpochMs", 0.0) * 1e6));
    say(format("page-ms first-answer=%.1f checks=%.1f", report.value("firstAnswerMs", -1.0),
               report.value("elapsedMs", -1.0)));
    if (wrong.empty()) {
      say("check ok");
    } else {
      std::string all;
      // Two failures are joined as "small body size; session header", with no separator in front
      // of the first.
      for (const auto& w : wrong) all += (all.empty() ? "" : "; ") + w;
      say("check failed: " + all);
    }
  }

  std::function<void()> quit_;
  bool quit_when_ready_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Is not reset, so the parallel check holds for the first slow and quick pair of a run.
  mutable bool quick_done_ = false;  // guarded by mu_
};

}  // namespace

// Exits with 0 after a normal run or a hand-over, 1 when the shell fails, and 2 on bad arguments.
int main(int argc, char** argv) {
  // Comes before anything else, so the measured start-up includes reading the arguments and
  // creating the shell.
  say("started " + std::to_string(unixNanos()));
  vel::shell::AppOptions app;
  vel::shell::WindowOptions window;
  bool quitWhenReady = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value but stands last fails this test, falls through to the usage
    // text and exits with 2.
    if (a == "--app-id" && i + 1 < argc) {
      app.id = argv[++i];
    } else if (a == "--storage" && i + 1 < argc) {
      window.storage_dir = argv[++i];
    } else if (a == "--quit-when-ready") {
      quitWhenReady = true;
    } else {
      std::fprintf(stderr, "usage: window_probe --app-id ID [--storage DIR] [--quit-when-ready]\n");
      return 2;
    }
  }
  auto launch = vel::shell::Shell::create(app);
  if (!launch) {
    std::fprintf(stderr, "window_probe: %s\n", launch.error().message().c_str());
    return 1;
  }
  // A second launch leaves here, before launch->shell is used and without opening a window.
  if (launch->handedOver()) {
    say("handed-over");
    return 0;
  }
  vel::shell::Shell& shell = *launch->shell;
  // The hook and the handler are set before run(), since the page makes its first requests as soon
  // as the window loads.
  shell.setOnShutdown([] { say("shutdown"); });
  // The handler gets just the quit function, not the shell, and calls it when the page posts to
  // /local/quit.
  shell.setHandler(std::make_shared<ProbeHandler>(shell.quitFunction(), quitWhenReady));
  if (vel::Error e = shell.run(window)) {
    std::fprintf(stderr, "window_probe: %s\n", e.message().c_str());
    return 1;
  }
  return 0;
}
