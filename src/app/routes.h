#pragma once
// The route table of the bridge. Each feature file contributes a list of routes
// (see routes.cpp); a route names its method and path and turns one call into one
// service operation. The typed helpers below decode bodies strictly and encode the
// operation's result as the envelope's `data`.
//
// Include only in .cpp files (it pulls in the JSON library).

#include <functional>
#include <optional>
#include <span>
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

// What the user is told when a member holds a name outside its closed set.
struct NameMessage {
  std::string_view field;
  const char* message;
};

// Decodes a body into one JSON object of the record: unknown members, other values,
// oversize bodies and trailing content are refused with `invalid_request`; a name
// outside a member's set with that member's message from `names`, when it has one.
template <class Req>
Error decodeBody(const HttpRequest& request, Req& out, std::span<const NameMessage> names = {}) {
  if (request.body_cut || request.body.size() > kMaxBody)
    return fault(FaultCode::invalid_request, msg::kBadBody);
  json::Parsed parsed = json::parseFirst(request.body);
  if (parsed.problem == json::ParseProblem::malformed || !parsed.value.is_object()) {
    return fault(FaultCode::invalid_request, msg::kBadBody);
  }
  if (Error e = json::decode(parsed.value, out, json::Unknown::refuse)) {
    if (auto* unknown = e.as<json::UnknownName>()) {
      for (const auto& n : names) {
        if (n.field == unknown->field()) return fault(FaultCode::invalid_request, n.message);
      }
    }
    return fault(FaultCode::invalid_request, msg::kBadBody);
  }
  if (parsed.problem == json::ParseProblem::extra) {
    return fault(FaultCode::invalid_request, msg::kExtraBody);
  }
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
// Result<Outcome<T>>: `error` alone when the operation could not start; else as Outcome<T>.
template <class T>
Answer toAnswer(Result<Outcome<T>> r) {
  if (!r) return Answer{std::nullopt, std::move(r).error()};
  return toAnswer(std::move(*r));
}
template <class T>
Answer toAnswer(T value) {
  return Answer{json::toValue(value), {}};
}

// A POST route whose body is the record Req; op(service, ctx, req). `names` gives the
// messages of the body's closed sets.
template <class Req, class Op>
Route post(std::string path, Op op, std::vector<NameMessage> names = {}) {
  return Route{"POST", std::move(path),
               [op, names = std::move(names)](Service& s, const Call& c) -> Answer {
                 Req req{};
                 if (Error e = decodeBody(c.request, req, names)) return Answer{std::nullopt, e};
                 return toAnswer(op(s, c.ctx, std::move(req)));
               }};
}

// One operation of an action route: op(service, ctx, req) or a member function of
// Service taking (ctx, req), with any result toAnswer takes.
template <class Req>
class ActionOp {
 public:
  template <class Op>
  ActionOp(Op op)  // NOLINT(google-explicit-constructor): table entries read as pairs
      : run_([op](Service& s, const Context& ctx, const Req& req) {
          return toAnswer(std::invoke(op, s, ctx, req));
        }) {}
  Answer operator()(Service& s, const Context& ctx, const Req& req) const {
    return run_(s, ctx, req);
  }

 private:
  std::function<Answer(Service&, const Context&, const Req&)> run_;
};

template <class Req, class Action>
struct ActionEntry {
  Action action;
  ActionOp<Req> op;
};

// A POST route whose body names its action: the body decodes as Req and the action
// member picks the operation from the table. A missing or unknown action is refused
// with `unknown`; `names` gives the messages of the body's other closed sets.
template <class Req, class Action>
Route actions(std::string path, std::optional<Action> Req::*member, const char* unknown,
              std::vector<ActionEntry<Req, Action>> table, std::vector<NameMessage> names = {}) {
  names.push_back({"action", unknown});
  return Route{"POST", std::move(path),
               [member, unknown, table = std::move(table), names = std::move(names)](
                   Service& s, const Call& c) -> Answer {
                 Req req{};
                 if (Error e = decodeBody(c.request, req, names)) return Answer{std::nullopt, e};
                 const std::optional<Action>& action = req.*member;
                 for (const auto& entry : table) {
                   if (action && entry.action == *action) return entry.op(s, c.ctx, req);
                 }
                 return Answer{std::nullopt, fault(FaultCode::invalid_request, unknown)};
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
std::vector<Route> openRoutes();
std::vector<Route> keyRoutes();
std::vector<Route> connectRoutes();
std::vector<Route> walletRoutes();
std::vector<Route> usageRoutes();
std::vector<Route> installRoutes();
std::vector<Route> toolRoutes();
std::vector<Route> drawRoutes();

}  // namespace vel::app
