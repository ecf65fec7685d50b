#pragma once
// JSON over nlohmann::ordered_json: records (core/record.h) are written member by
// member in declaration order, optional empty members left out; decoding either
// ignores unknown members (site answers, stored records) or refuses them (bridge
// bodies). Parsing distinguishes a malformed first value from content after it.
//
// This header is heavy: include it in .cpp files only.

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_fwd.h"
#include "core/record.h"
#include "core/result.h"
#include "core/time.h"

namespace vel::core::json {

// ---- parsing -------------------------------------------------------------

enum class ParseProblem { none, malformed, extra };

struct Parsed {
  Value value;
  ParseProblem problem = ParseProblem::none;
  // The member named twice, when that is what made the value malformed.
  std::optional<std::string> duplicate;
};

// Parses the first JSON value of `text`; `problem` tells whether it was malformed
// (or missing) or followed by anything but white space. An object that names a
// member twice is malformed: readers would disagree on which value counts.
Parsed parseFirst(std::string_view text);

// Parses exactly one JSON value; anything else is an error.
Result<Value> parse(std::string_view text);

// ---- writing -------------------------------------------------------------

// Compact JSON. Invalid UTF-8 in strings becomes U+FFFD.
std::string dump(const Value& v);
// Compact JSON safe to embed in HTML: <, >, &, U+2028 and U+2029 escaped as \uXXXX.
std::string dumpEscaped(const Value& v);

// ---- records <-> values -------------------------------------------------------

// A name that is not one of an enum's names; `field` is the member it was decoded for
// (empty at the top level).
class UnknownName : public ErrorNode {
 public:
  UnknownName(std::string name, std::string field)
      : name_(std::move(name)), field_(std::move(field)) {}
  std::string message() const override;
  const std::string& name() const { return name_; }
  const std::string& field() const { return field_; }

 private:
  std::string name_;
  std::string field_;
};

template <class T>
Error fromValue(const Value& v, T& out, Unknown unknown, std::string_view where);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null() || (v.is_object() && v.empty()) || (v.is_array() && v.empty()) ||
           (v.is_string() && v.template get_ref<const std::string&>().empty());
  } else if constexpr (std::is_same_v<T, Time>) {
    return v == Time{};
  } else if constexpr (JsonEnum<T>) {
    return nameOf(v).empty();  // the value whose name is "" is the enum's empty one
  } else {
    return false;  // records are never empty, as in Go
  }
}

Error typeError(const Value& v, std::string_view where, std::string_view type);
Error unknownName(std::string_view name, std::string_view where);
Error unknownField(std::string_view name);
const char* kindOf(const Value& v);

}  // namespace detail

template <class T>
Value toValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                       std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return Value(formatRFC3339(v));
  } else if constexpr (JsonEnum<T>) {
    return Value(std::string(nameOf(v)));
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? toValue(*v) : Value(nullptr);
  } else if constexpr (detail::IsVector<T>::value) {
    Value a = Value::array();
    for (const auto& x : v) a.push_back(toValue(x));
    return a;
  } else if constexpr (detail::IsStringMap<T>::value) {
    Value o = Value::object();
    for (const auto& [k, x] : v) o[k] = toValue(x);
    return o;
  } else if constexpr (JsonRecord<T>) {
    Value o = Value::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if (f.omit == Omit::empty && detail::isEmpty(m)) return;
                o[std::string(f.name)] = toValue(m);
              }(),
              ...);
        },
        T::fields());
    return o;
  } else {
    return toJson(v);  // found by argument-dependent lookup
  }
}

template <class T>
Error fromValue(const Value& v, T& out, Unknown unknown, std::string_view where) {
  // As in Go, null leaves the destination unchanged.
  if (v.is_null()) return {};
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return detail::typeError(v, where, "bool");
    out = v.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return detail::typeError(v, where, "integer");
      }
      out = static_cast<T>(u);
      return {};
    }
    if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return detail::typeError(v, where, "unsigned integer");
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
          return detail::typeError(v, where, "integer");
        }
      }
      out = static_cast<T>(i);
      return {};
    }
    return detail::typeError(v, where, "integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return detail::typeError(v, where, "number");
    out = v.get<T>();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return detail::typeError(v, where, "string");
    out = v.get<std::string>();
    return {};
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!v.is_string()) return detail::typeError(v, where, "time");
    auto t = parseRFC3339(v.get_ref<const std::string&>());
    if (!t) return t.error();
    out = *t;
    return {};
  } else if constexpr (JsonEnum<T>) {
    if (!v.is_string()) return detail::typeError(v, where, "name");
    auto value = enumFrom<T>(v.get_ref<const std::string&>());
    if (!value) return detail::unknownName(v.get_ref<const std::string&>(), where);
    out = *value;
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    typename T::value_type x{};
    if (out) x = *out;
    if (Error e = fromValue(v, x, unknown, where)) return e;
    out = std::move(x);
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is_array()) return detail::typeError(v, where, "array");
    T result;
    result.reserve(v.size());
    for (const auto& item : v) {
      typename T::value_type x{};
      if (Error e = fromValue(item, x, unknown, where)) return e;
      result.push_back(std::move(x));
    }
    out = std::move(result);
    return {};
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!v.is_object()) return detail::typeError(v, where, "object");
    for (const auto& [k, item] : v.items()) {
      typename T::mapped_type x{};
      if (Error e = fromValue(item, x, unknown, k)) return e;
      out[k] = std::move(x);
    }
    return {};
  } else if constexpr (JsonRecord<T>) {
    if (!v.is_object()) return detail::typeError(v, where, "object");
    Error failure;
    // Named references, not a structured binding: lambdas capture these, which clang's
    // tools (clang-tidy, clangd) do not yet parse for bindings.
    for (const auto& entry : v.items()) {
      const std::string& k = entry.key();
      const Value& item = entry.value();
      bool known = false;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (known || failure || f.name != k) return;
                  known = true;
                  failure = fromValue(item, out.*(f.member), unknown, f.name);
                }(),
                ...);
          },
          T::fields());
      if (failure) return failure;
      if (!known && unknown == Unknown::refuse) return detail::unknownField(k);
    }
    return {};
  } else {
    return fromJson(v, out, unknown);  // found by argument-dependent lookup
  }
}

// Decodes one value into a record, as Go's json.Unmarshal does.
template <class T>
Error decode(const Value& v, T& out, Unknown unknown) {
  return fromValue(v, out, unknown, "");
}

// Parses `text` (exactly one value) and decodes it.
template <class T>
Error decodeText(std::string_view text, T& out, Unknown unknown) {
  auto v = parse(text);
  if (!v) return v.error();
  return decode(*v, out, unknown);
}

template <class T>
std::string encode(const T& v) {
  return dump(toValue(v));
}

}  // namespace vel::core::json
