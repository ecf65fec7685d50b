#include "app/bridge.h"

#include <map>
#include <mutex>
#include <stop_token>

#include "app/account.h"
#include "app/fault.h"
#include "app/messages.h"
#include "app/routes.h"
#include "app/service.h"
#include "core/crypto.h"
#include "core/text.h"
#include "core/url.h"
#include "engine/engine.h"
#include "platform/api_error.h"

namespace vel::app {

// ---- Headers -------------------------------------------------------------------

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // The comparison reads name, so the erase has to come before the move below. A replaced header
  // ends up last in the list.
  std::erase_if(items_, [&](const auto& kv) { return sameName(kv.first, name); });
  add(std::move(name), std::move(value));
}

// An absent header and one with an empty value both give ""; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool Headers::has(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (sameName(k, name)) return true;
  }
  return false;
}

// ---- the handler ---------------------------------------------------------------

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 120s;
constexpr auto kSketchDeadline = 300s;
// Inline scripts do not run under script-src 'self', so the page's start values have to come as a
// script file of their own, /bootstrap.js.
const char kCsp[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'; "
    "object-src 'none'";

HttpResponse plain(HttpResponse res, int status, std::string_view text) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text) + "\n";
  return res;
}

// A clean relative path: no empty, "." or ".." elements, no leading or trailing "/".
bool validFilePath(std::string_view p) {
  if (p.empty()) return false;
  for (const auto& part : core::split(p, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

std::string contentTypeFor(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "";
}

// True when an If-None-Match header names `tag` (or is "*").
bool tagMatches(std::string_view header, std::string_view tag) {
  for (const auto& part : core::split(header, ',')) {
    std::string trimmed = core::trim(part);
    std::string_view t = trimmed;
    // Weak comparison: W/"ab" counts as "ab", since only the prefix goes and the quotes stay part
    // of the tag.
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t == "*" || t == tag) return true;
  }
  return false;
}

// Content-hash validators of the page files: the digest the build recorded for an
// embedded file (so serving the first page never starts the crypto library), else one
// computed on the file's first request. The browser keeps the files between launches
// and asks again with the validator; an unchanged file then costs an empty 304.
class FileTags {
 public:
  explicit FileTags(const core::FileTree& files) : files_(files) {
    for (const auto& name : files.list()) tags_.try_emplace(name);
  }

  // The file's validator, or "" for a name that is not one of the files.
  std::string_view tagOf(const std::string& name, std::string_view content) const {
    auto it = tags_.find(name);
    if (it == tags_.end()) return {};
    const Tag& tag = it->second;
    std::call_once(tag.once, [&] {
      auto recorded = files_.digest(name);
      std::string digest = recorded ? std::string(*recorded) : core::sha256Hex(content);
      tag.value = "\"" + digest.substr(0, 32) + "\"";
    });
    return tag.value;
  }

 private:
  struct Tag {
    mutable std::once_flag once;
    mutable std::string value;  // written once, under `once`
  };
  core::FileTree files_;
  std::map<std::string, Tag, std::less<>> tags_;
};

struct Bootstrap {
  bool fixture = false;
  std::string session;
  static constexpr auto fields() {
    return std::tuple{field("fixture", &Bootstrap::fixture), field("session", &Bootstrap::session)};
  }
};

struct Envelope {
  std::optional<json::Value> data;
  Error error;
};

class BridgeHandler final : public Handler {
 public:
  // tags_ is built from the member assets_, not from the moved-from parameter. That works because
  // assets_ is declared before tags_ and members are initialised in that order.
  BridgeHandler(Service& service, core::FileTree assets, std::string token)
      : service_(service), assets_(std::move(assets)), tags_(assets_), token_(std::move(token)) {
    for (auto& r : allRoutes()) routes_.push_back(std::move(r));
  }

  HttpResponse serve(const HttpRequest& req) const override {
    HttpResponse res;
    securityHeaders(res.headers);
    if (!hostAllowed(req)) return plain(std::move(res), 403, msg::kHostRefused);
    if (!originAllowed(req)) return plain(std::move(res), 403, msg::kOriginRefused);
    if (req.headers.get("Sec-Fetch-Site") == "cross-site") {
      return plain(std::move(res), 403, msg::kCrossSiteRefused);
    }
    if (req.path.starts_with("/local/")) return local(req, std::move(res));
    return file(req, std::move(res));
  }

 private:
  static bool hostAllowed(const HttpRequest& req) {
    std::string host = req.headers.get("Host");
    if (auto hp = core::splitHostPort(host)) host = hp->host;
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == kShellHost;
  }

  static bool originAllowed(const HttpRequest& req) {
    std::string origin = req.headers.get("Origin");
    // Browsers leave Origin out of many plain GETs, so its absence cannot be a refusal. When
    // present it is compared with the whole Host header, port included.
    if (origin.empty()) return true;
    auto u = core::parseUrl(origin);
    return u && !u->has_user && u->host == req.headers.get("Host");
  }

  HttpResponse local(const HttpRequest& req, HttpResponse res) const {
    // Comes before the route lookup, so without the token known and unknown paths both answer 403.
    // The constant-time comparison keeps the response time from showing how much of a guess was
    // right.
    if (!core::constantTimeEqual(req.headers.get("X-Vellor-Session"), token_)) {
      return plain(std::move(res), 403, msg::kForbidden);
    }
    const Route* route = nullptr;
    for (const auto& r : routes_) {
      if (r.method == req.method && r.path == req.path) route = &r;
    }
    if (!route) return plain(std::move(res), 404, msg::kNotFound);

    // The call ends at its deadline, when the service closes (the background context
    // is the parent) or when the transport gives up; and once the answer is made.
    auto [ctx, cancel] = withTimeout(service_.background(),
                                     req.path == "/local/sketch" ? kSketchDeadline : kDeadline);
    // If the transport has already given up, the callback runs at once, inside this constructor,
    // and the route starts with a cancelled context.
    std::stop_callback transportGone(req.ctx.stopToken(), [c = cancel] { c(); });
    core::QueryValues query = core::parseQuery(req.raw_query);
    Call call{ctx, req, query};
    Answer answer = route->run(service_, call);
    cancel();
    HttpResponse out = writeAnswer(std::move(answer));
    for (const auto& [name, value] : res.headers.all()) out.headers.set(name, value);
    return out;
  }

  HttpResponse file(const HttpRequest& req, HttpResponse res) const {
    if (req.method != "GET" && req.method != "HEAD") {
      return plain(std::move(res), 405, msg::kMethodNotAllowed);
    }
    bool head = req.method == "HEAD";
    if (req.path == "/bootstrap.js") {
      // no-store from serve stays in force here: the token belongs to one run, and a kept copy
      // would make the next run's local calls fail with 403.
      res.headers.set("Content-Type", "text/javascript; charset=utf-8");
      std::string script = "window.VELLOR=" +
                           json::dumpEscaped(json::toValue(Bootstrap{service_.fixture(), token_})) +
                           ";";
      if (!head) res.body = std::move(script);
      return res;
    }
    std::string name = req.path.starts_with("/") ? req.path.substr(1) : req.path;
    if (name.empty()) name = "index.html";
    if (!validFilePath(name) || name.ends_with(".map")) {
      return plain(std::move(res), 404, msg::kNotFound);
    }
    auto content = assets_.read(name);
    if (!content) return plain(std::move(res), 404, msg::kNotFound);
    // The page files are the same for every run of this build: the browser may keep
    // them, and asks each time whether they changed.
    std::string_view tag = tags_.tagOf(name, *content);
    // This replaces no-store, under which the browser would keep no copy and have no tag to send
    // back.
    res.headers.set("Cache-Control", "no-cache");
    res.headers.set("ETag", std::string(tag));
    if (tagMatches(req.headers.get("If-None-Match"), tag)) {
      res.status = 304;
      return res;
    }
    if (std::string type = contentTypeFor(name); !type.empty()) {
      res.headers.set("Content-Type", type);
    }
    if (!head) res.body = std::string(*content);
    return res;
  }

  // Held by reference only: the service must outlive the handlers that MakeHandler gives out.
  Service& service_;
  core::FileTree assets_;
  FileTags tags_;
  std::string token_;  // the per-run secret
  std::vector<Route> routes_;
};

}  // namespace

void securityHeaders(Headers& h) {
  h.set("Cache-Control", "no-store");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  h.set("Cross-Origin-Resource-Policy", "same-origin");
  h.set("Content-Security-Policy", kCsp);
}

namespace {

FaultCode engineCode(engine::Trouble trouble) {
  switch (trouble) {
    case engine::Trouble::not_installed:
      return FaultCode::magpie_not_installed;
    case engine::Trouble::not_running:
      return FaultCode::magpie_not_running;
    case engine::Trouble::settings_unreadable:
      return FaultCode::magpie_settings_unreadable;
    case engine::Trouble::settings_not_written:
      return FaultCode::magpie_settings_not_written;
    case engine::Trouble::backup_failed:
      return FaultCode::magpie_backup_failed;
    case engine::Trouble::command_failed:
      return FaultCode::magpie_command_failed;
    case engine::Trouble::command_timed_out:
      return FaultCode::magpie_timed_out;
    case engine::Trouble::refused_input:
      return FaultCode::invalid_request;
    case engine::Trouble::picture_refused:
      return FaultCode::sketch_failed;
    case engine::Trouble::no_picture:
      return FaultCode::sketch_no_picture;
  }
  return FaultCode::operation_failed;
}

// A failure that is not a Fault gets the code of what it wraps, so every route says
// the same thing the same way: a site call's or a session's as siteFault gives it,
// Magpie's by its trouble with Magpie's own line beside it, or as too old. The rest
// stays as it is.
Error coded(const Error& e) {
  if (e.as<Fault>()) return e;
  if (auto* f = e.as<engine::Failure>()) {
    return fault(engineCode(f->trouble()), e.message(), e, f->line());
  }
  if (e.as<engine::Outdated>()) return fault(FaultCode::magpie_outdated, e.message(), e);
  return siteFault(e);
}

}  // namespace

HttpResponse writeAnswer(Answer answer) {
  HttpResponse res;
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  json::Value body = json::Value::object();
  if (answer.data) body["data"] = std::move(*answer.data);
  if (answer.error) {
    FaultRecord f{FaultCode::operation_failed, answer.error.message()};
    res.status = 400;
    Error known = coded(answer.error);
    if (auto* x = known.as<Fault>()) f = {x->code(), x->message(), x->detail()};
    if (auto* api = answer.error.as<platform::APIError>(); api && api->status() == 401) {
      f = {FaultCode::login_required, api->message()};
      res.status = 401;
    }
    if (answer.error.cancelled()) {
      f = {FaultCode::interrupted, msg::kInterrupted};
      res.status = 408;
    }
    if (f.code == FaultCode::closed) res.status = 503;
    body["error"] = json::toValue(f);
  }
  res.body = json::dumpEscaped(body) + "\n";
  return res;
}

Result<std::shared_ptr<const Handler>> Service::MakeHandler(core::FileTree assets) {
  auto token = TRY(core::randomHex(32));
  return std::shared_ptr<const Handler>(
      std::make_shared<BridgeHandler>(*this, std::move(assets), std::move(token)));
}

}  // namespace vel::app
