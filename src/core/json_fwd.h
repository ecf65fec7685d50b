#pragma once
// Light declarations of the JSON helpers for headers; core/json.h defines them.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace vel::core::json {

using Value = nlohmann::ordered_json;

enum class Unknown { ignore, refuse };

template <class T>
Error decode(const Value& v, T& out, Unknown unknown = Unknown::ignore);
template <class T>
Error decodeText(std::string_view text, T& out, Unknown unknown = Unknown::ignore);
template <class T>
std::string encode(const T& v);
template <class T>
Value toValue(const T& v);

}  // namespace vel::core::json

namespace vel {
namespace json = core::json;
}
