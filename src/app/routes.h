#pragma once
// The route table of the bridge. Each feature file contributes a list of routes
// (see routes.cpp); a route names its method and path and turns one call into one
// service operation. The typed helpers below decode bodies strictly and encode the
// operation's result as the envelope's `data`.
//
// Include only in .cpp files (it pulls in the JSON library).

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/bridge.h"
#include "app/fault.h"
#include "app/messages.h"
#include "core/json.h"
#include "core/url.h"

namespace vel::app {

class Service;

// One bridge call as an operation sees it.
struct Call {
  const Context& ctx;  // the request's deadline; ends when the service closes
  const HttpRequest& request;
  const core::QueryValues& query;
};

// What the envelope carries: `data` when present, `error` when set.
struct Answer {
  std::optional<json::Value> data;
  Error error;
};

struct Route {
  std::string method;
  std::string path;
  std::function<Answer(Service&, const Call&)> run;
};

// Decodes a body into one JSON object of the record: unknown members, other values,
// oversize bodies and trailing content are refused with `invalid_request`.
template <class Req>
Error decodeBody(const HttpRequest& request, Req& out) {
  if (request.body_cut || request.body.size() > kMaxBody)
    return fault("invalid_request", msg::kBadBody);
  json::Parsed parsed = json::parseFirst(request.body);
  if (parsed.problem == json::ParseProblem::malformed || !parsed.value.is_object() ||
      json::decode(parsed.value, out, json::Unknown::refuse)) {
    return fault("invalid_request", msg::kBadBody);
  }
  if (parsed.problem == json::ParseProblem::extra) return fault("invalid_request", msg::kExtraBody);
  return {};
}

// Result<T>: `data` on success, `error` alone on failure.
template <class T>
Answer toAnswer(Result<T> r) {
  if (!r) return Answer{std::nullopt, std::move(r).error()};
  return Answer{json::toValue(*r), {}};
}
// Outcome<T>: `data` always, `error` beside it when the operation failed after doing
// something.
template <class T>
Answer toAnswer(Outcome<T> o) {
  return Answer{json::toValue(o.value), std::move(o.error)};
}
template <class T>
Answer toAnswer(T value) {
  return Answer{json::toValue(value), {}};
}

// A POST route whose body is the record Req; op(service, ctx, req).
template <class Req, class Op>
Route post(std::string path, Op op) {
  return Route{"POST", std::move(path), [op](Service& s, const Call& c) -> Answer {
                 Req req{};
                 if (Error e = decodeBody(c.request, req)) return Answer{std::nullopt, e};
                 return toAnswer(op(s, c.ctx, std::move(req)));
               }};
}

// A GET route; op(service, call).
template <class Op>
Route get(std::string path, Op op) {
  return Route{"GET", std::move(path),
               [op](Service& s, const Call& c) -> Answer { return toAnswer(op(s, c)); }};
}

// The envelope of an answer: status, content type and the JSON body with `data` and
// `error` (a Fault; site 401s become login_required, cancellations interrupted,
// closed answers 503).
HttpResponse writeAnswer(Answer answer);

// Every route of the bridge, gathered from the feature files.
std::vector<Route> allRoutes();

// Feature route lists (one per feature file).
std::vector<Route> snapshotRoutes();
std::vector<Route> accountRoutes();
std::vector<Route> updateRoutes();

}  // namespace vel::app
