// The bridge's door: serve mode's admission and the bridge's own checks (host,
// origin, cross-site use, the per-run secret), the route table, query rules, strict
// body decoding and the answer envelope, for any request a local program can make.
//
// Input: a request as text: "METHOD TARGET", header lines "Name: value", an empty
// line, the body. "$SECRET" in a header value stands for this run's secret. Lines end
// with "\n".
//
// The service behind it is closed, so every operation that gets past decoding ends
// at once without reaching out; what is fuzzed is everything before and after it.

#include <cstdlib>
#include <filesystem>

#include "app/bridge.h"
#include "app/messages.h"
#include "app/service.h"
#include "check.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/client.h"
#include "serve/admission.h"
#include "testsupport/fake_engine.h"
#include "update/preview.h"

namespace {

using namespace vel;
namespace json = core::json;

constexpr int kPort = 47615;

struct Fixture {
  std::string dir;
  std::unique_ptr<app::Service> service;
  std::shared_ptr<const app::Handler> handler;
  std::string secret;

  Fixture() {
    char tmpl[] = "/tmp/vel-fuzz-bridge-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    app::Options o;
    o.platform = platform::Client::New("http://127.0.0.1:9");
    o.engine = std::make_shared<vel::testing::AbsentEngine>();
    o.data_dir = dir + "/data";
    o.updater = std::make_shared<update::Preview>("0.1.9", update::Preview::Mode::ready);
    service = app::Service::New(std::move(o)).value();
    handler = service
                  ->MakeHandler(core::FileTree::fromMap({
                      {"index.html", "<p>page</p>"},
                      {"app.js", "export {}"},
                      {"app.js.map", "{}"},
                      {"icons/velloran.svg", "<svg/>"},
                  }))
                  .value();
    app::HttpRequest boot;
    boot.method = "GET";
    boot.path = "/bootstrap.js";
    boot.headers.add("Host", "127.0.0.1");
    std::string script = handler->serve(boot).body;
    size_t at = script.find("\"session\":\"");
    if (at == std::string::npos) std::abort();
    secret = script.substr(at + 11, 64);
    if (service->Close()) std::abort();
    files = listing();
  }

  // The data directory's file names: a closed service changes none of them.
  std::string listing() const {
    std::string names;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/data")) {
      names += e.path().filename().string() + "\n";
    }
    return names;
  }
  std::string files;
  ~Fixture() {
    handler.reset();
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Reads the request out of the input.
app::HttpRequest requestOf(std::string_view in, const std::string& secret, bool& withSecret) {
  app::HttpRequest req;
  auto line = [&in]() {
    size_t nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return l;
  };
  std::string_view first = line();
  size_t sp = first.find(' ');
  req.method = std::string(first.substr(0, sp));
  std::string_view target = sp == std::string_view::npos ? "" : first.substr(sp + 1);
  size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  while (!in.empty()) {
    std::string_view h = line();
    if (h.empty()) break;
    size_t colon = h.find(':');
    std::string name(h.substr(0, colon));
    std::string value = colon == std::string_view::npos ? "" : core::trim(h.substr(colon + 1));
    if (value == "$SECRET") {
      value = secret;
      if (core::toLower(name) == "x-vellor-session") withSecret = true;
    }
    req.headers.add(std::move(name), std::move(value));
  }
  req.body = std::string(in.substr(0, app::kMaxBody + 1));
  req.body_cut = in.size() > app::kMaxBody + 1;
  return req;
}

void plainAnswer(const app::HttpResponse& r) {
  FUZZ_CHECK(r.headers.get("Content-Type") == "text/plain; charset=utf-8", r.body);
  FUZZ_CHECK(r.body.ends_with("\n"), r.body);
}

void securityHeaders(const app::HttpResponse& r) {
  FUZZ_CHECK(r.headers.get("X-Content-Type-Options") == "nosniff", r.body);
  FUZZ_CHECK(r.headers.get("Referrer-Policy") == "no-referrer", r.body);
  FUZZ_CHECK(r.headers.get("Cross-Origin-Resource-Policy") == "same-origin", r.body);
  FUZZ_CHECK(r.headers.get("Content-Security-Policy").starts_with("default-src 'self';"), r.body);
}

void envelope(const app::HttpResponse& r) {
  FUZZ_CHECK(r.headers.get("Content-Type") == "application/json; charset=utf-8", r.body);
  FUZZ_CHECK(r.body.ends_with("\n"), r.body);
  FUZZ_CHECK(r.body.find_first_of("<>&") == std::string::npos, r.body);
  auto v = json::parse(r.body);
  FUZZ_CHECK(v.has_value() && v->is_object(), r.body);
  for (const auto& [name, member] : v->items()) {
    FUZZ_CHECK(name == "data" || name == "error", r.body);
  }
  bool failed = v->contains("error");
  FUZZ_CHECK(failed == (r.status != 200), r.body);
  if (failed) {
    const auto& e = (*v)["error"];
    FUZZ_CHECK(e.is_object() && e.contains("code") && e["code"].is_string() &&
                   e.contains("message") && e["message"].is_string(),
               r.body);
    std::string code = e["code"].get<std::string>();
    // A body that does not decode is refused before any operation runs: no data.
    std::string message = e["message"].is_string() ? e["message"].get<std::string>() : "";
    bool undecoded = message == app::msg::kBadBody || message == app::msg::kExtraBody;
    if (code == "invalid_request") FUZZ_CHECK(r.status == 400, r.body);
    if (code == "invalid_request" && undecoded) FUZZ_CHECK(!v->contains("data"), r.body);
    if (code == "closed") FUZZ_CHECK(r.status == 503, r.body);
    if (code == "interrupted") FUZZ_CHECK(r.status == 408, r.body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  bool secret = false;
  app::HttpRequest req = requestOf(fuzz::text(data, size), f.secret, secret);

  // Serve mode's own admission: a refusal is a plain 403 or 415.
  if (auto refused = serve::refusal(req, kPort)) {
    FUZZ_CHECK(refused->status == 403 || refused->status == 415, refused->body);
    plainAnswer(*refused);
    securityHeaders(*refused);
  }

  app::HttpResponse r = f.handler->serve(req);
  securityHeaders(r);
  static const int kStatuses[] = {200, 304, 400, 401, 403, 404, 405, 408, 503};
  FUZZ_CHECK(std::find(std::begin(kStatuses), std::end(kStatuses), r.status) != std::end(kStatuses),
             std::to_string(r.status));
  bool local = req.path.starts_with("/local/");
  // Without the secret nothing under /local/ gets past the door, whatever else is sent.
  if (local && !secret) FUZZ_CHECK(r.status == 403, r.body);
  if (r.status == 403 || r.status == 404 || r.status == 405) plainAnswer(r);
  if (local && r.status != 403 && r.status != 404) envelope(r);
  if (req.method == "HEAD") FUZZ_CHECK(r.body.empty() || r.status >= 400, r.body);
  FUZZ_CHECK(f.listing() == f.files, f.listing());
  return 0;
}
