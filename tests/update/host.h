/*
 * Gives updater tests a scripted HTTP client and the data it can serve. Answers are registered by
 * URL, exchange plays them back and logs the request, and the counters read that log. The free
 * functions build what answers can carry: program text, release JSON with sizes and hashes
 * computed from the asset bytes, and the signed manifest around that JSON. One mutex guards both
 * the routes and the log.
 */
#pragma once
// A release host in memory for updater tests: answers by exact address, feeds 2xx
// bodies through the caller's sink as the real client does, and records what was
// asked. Manifests are signed inside the tests with the stand-in's test key.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/http.h"
#include "core/json.h"
#include "standins/site/updates.h"

namespace vel::update::testing {

class FakeHost final : public core::HttpClient {
 public:
  using Answer =
      std::function<Result<core::HttpResponse>(const Context&, const core::HttpRequest&)>;

  void on(const std::string& url, Answer answer) {
    std::lock_guard l(mu_);
    // Registering a URL again replaces its earlier answer, so a test can change what the host says
    // between two requests.
    routes_[url] = std::move(answer);
  }
  void serve(const std::string& url, std::string body, int status = 200) {
    on(url,
       [body = std::move(body), status](const Context&,
                                        const core::HttpRequest&) -> Result<core::HttpResponse> {
         core::HttpResponse r;
         r.status = status;
         r.body = body;
         return r;
       });
  }
  // Nothing listens at the address.
  void down(const std::string& url) {
    on(url, [](const Context&, const core::HttpRequest&) -> Result<core::HttpResponse> {
      return fail(Error::make<core::HttpError>(core::HttpFailure::connect, core::Delivery::not_sent,
                                               0, "connection refused"));
    });
  }
  void redirect(const std::string& url, const std::string& to, int status = 302) {
    on(url, [to, status](const Context&, const core::HttpRequest&) -> Result<core::HttpResponse> {
      core::HttpResponse r;
      r.status = status;
      r.headers.emplace_back("Location", to);
      return r;
    });
  }

  int asked(const std::string& url) const {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& u : asked_) n += u == url;
    return n;
  }
  int total() const {
    std::lock_guard l(mu_);
    return static_cast<int>(asked_.size());
  }

  Result<core::HttpResponse> exchange(const Context& ctx, const core::HttpRequest& request,
                                      const core::HttpOptions& options) override {
    Answer answer;
    {
      std::lock_guard l(mu_);
      // Logged before the lookup, so requests that end in a 404, a refused redirect or a failed
      // connection still count in asked and total.
      asked_.push_back(request.url);
      auto it = routes_.find(request.url);
      // The answer is copied out and called after the lock is released; one that itself calls on
      // or asked would otherwise deadlock on mu_, which is not recursive.
      if (it != routes_.end()) answer = it->second;
    }
    Result<core::HttpResponse> r = answer ? answer(ctx, request) : notFound();
    if (!r) return r;
    // A 3xx becomes an error only when the caller refuses redirects; otherwise it is returned as
    // it stands and not followed here.
    if (r->status / 100 == 3 && options.redirects == core::Redirects::refuse) {
      return fail(Error::make<core::HttpError>(core::HttpFailure::redirect,
                                               core::Delivery::answered, r->status,
                                               options.redirect_error));
    }
    // Set before the cut, so it keeps the full size: a 10-byte body with max_body 4 gives
    // content_length 10, received 4 and truncated true.
    r->content_length = static_cast<int64_t>(r->body.size());
    if (r->body.size() > options.max_body) {
      r->body.resize(options.max_body);
      r->truncated = true;
    }
    r->received = r->body.size();
    // With a sink, a 2xx response goes back with an empty body, while received still holds the
    // count. Other statuses keep their text in body. A 5000-byte body reaches the sink as 4096 and
    // then 904 bytes; an empty one never calls it.
    if (r->status / 100 == 2 && options.sink) {
      std::string body = std::move(r->body);
      r->body.clear();
      for (size_t at = 0; at < body.size(); at += 4096) {
        if (Error e = options.sink(std::string_view(body).substr(at, 4096))) {
          return fail(Error::make<core::HttpError>(core::HttpFailure::sink, core::Delivery::sent,
                                                   r->status, e.message(), e));
        }
      }
    }
    return r;
  }

 private:
  static Result<core::HttpResponse> notFound() {
    core::HttpResponse r;
    r.status = 404;
    r.body = "not found";
    return r;
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> routes_;  // guarded by mu_
  std::vector<std::string> asked_;        // guarded by mu_
};

// A program file that says it is Velloran `version`, as the real one does.
inline std::string programBytes(const std::string& version, const std::string& padding = "") {
  // Padding sits on a shell comment line, so it changes the file's bytes but not what the program
  // prints; a newline in it would start a line the shell runs.
  return "#!/bin/sh\necho \"Velloran " + version + "\"\n#" + padding + "\n";
}

struct TestAsset {
  std::string key = "linux-amd64";
  std::string name;
  std::string bytes;
};

// The release's JSON text (the signed bytes).
inline std::string releaseText(const std::string& version, const std::vector<TestAsset>& assets,
                               const std::string& minVersion = "",
                               const std::string& notes = "fixes") {
  json::Value v{{"version", version}, {"notes", notes}};
  if (!minVersion.empty()) v["min_version"] = minVersion;
  json::Value a = json::Value::object();
  for (const auto& x : assets) {
    a[x.key] = json::Value{
        {"name", x.name}, {"size", int64_t(x.bytes.size())}, {"sha256", core::sha256Hex(x.bytes)}};
  }
  v["assets"] = a;
  return json::dump(v);
}

inline std::string signedRelease(const std::string& text) {
  return standins::site::signedManifest(text);
}

}  // namespace vel::update::testing
