#pragma once
// Inside the site client: how endpoint files build calls and read answers. Pulls in
// the JSON library, so only the client's own .cpp files include it.

#include <string>
#include <utility>

#include "core/json.h"
#include "platform/client.h"
#include "platform/messages.h"

namespace vel::platform::wire {

// Every exchange with the site: 30 seconds at most, 4 MiB of answer, no redirects.
core::HttpOptions exchangeOptions();

// A destination that decodes the answer into `out`, ignoring members it does not know.
template <class T>
std::function<Error(const json::Value&)> into(T& out) {
  return [&out](const json::Value& v) { return json::decode(v, out, json::Unknown::ignore); };
}

detail::SiteCall get(std::string path, std::function<Error(const json::Value&)> into = nullptr);

// A call with a JSON body. The body's passwords and tokens are remembered so that a
// site message quoting them back is redacted.
detail::SiteCall post(std::string path, const json::Value& body,
                      std::function<Error(const json::Value&)> into = nullptr);

// True when `v` is an object with member `name` that is not null.
bool has(const json::Value& v, std::string_view name);

}  // namespace vel::platform::wire

namespace vel::platform {

template <class T>
Result<T> Client::get(const Context& ctx, std::string path) {
  T out{};
  TRY(authed(ctx, wire::get(std::move(path), wire::into(out)), Replay::allowed));
  return out;
}

template <class T>
Result<T> Client::getPlain(const Context& ctx, std::string path) {
  T out{};
  auto call = wire::get(std::move(path), wire::into(out));
  call.plain = true;
  TRY(authed(ctx, call, Replay::allowed));
  return out;
}

template <class T>
Result<std::vector<T>> Client::getList(const Context& ctx, std::string path, const char* member) {
  std::vector<T> out;
  // The site leaves an empty list out of its answer (or sends null): both read as
  // no rows. The answer itself must still be an object.
  auto call = wire::get(std::move(path), [&](const json::Value& v) -> Error {
    if (!v.is_object()) return err("the answer is not an object");
    auto it = v.find(member);
    return it == v.end() ? Error() : json::decode(*it, out, json::Unknown::ignore);
  });
  TRY(authed(ctx, call, Replay::allowed));
  return out;
}

}  // namespace vel::platform
