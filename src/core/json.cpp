/*
 * Finds the first JSON value in a text by a cheap structural scan, then lets the library parse
 * just that slice, so a broken value can be told from a good one with content behind it. The
 * strict parse turns those outcomes into errors, while the lenient one hands back the value and a
 * problem code. Writing goes the other way through one compact dump, which the HTML-safe form
 * post-processes. The remaining helpers word the errors that the decoding templates return.
 */
#include "core/json.h"

#include <unordered_set>

#include "core/text.h"

namespace vel::core::json {
namespace {

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// End (exclusive) of the JSON value starting at `i`, found by scanning its
// structure; text.size() when the value never closes.
size_t valueEnd(std::string_view text, size_t i) {
  char c = text[i];
  if (c == '"') {
    for (size_t j = i + 1; j < text.size(); ++j) {
      // The character after a backslash is skipped, so the escaped quote in "a\"b" does not end
      // the string.
      if (text[j] == '\\') {
        ++j;
      } else if (text[j] == '"') {
        return j + 1;
      }
    }
    return text.size();
  }
  if (c == '{' || c == '[') {
    // Braces and brackets share one counter, so [} counts as closed here; the real parser then
    // rejects the slice.
    int depth = 0;
    bool inString = false;
    for (size_t j = i; j < text.size(); ++j) {
      char d = text[j];
      if (inString) {
        if (d == '\\')
          ++j;
        else if (d == '"')
          inString = false;
        continue;
      }
      if (d == '"')
        inString = true;
      else if (d == '{' || d == '[')
        ++depth;
      else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return text.size();
  }
  // A number or literal runs to the next space or structural character: 12,3 ends after 2
  // characters. A stray ] gives an empty slice, which fails to parse.
  size_t j = i;
  while (j < text.size() && !isJsonSpace(text[j]) &&
         std::string_view("{}[],:\"").find(text[j]) == std::string_view::npos) {
    ++j;
  }
  return j;
}

}  // namespace

Parsed parseFirst(std::string_view text) {
  Parsed out;
  size_t i = 0;
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  if (i == text.size()) {
    out.problem = ParseProblem::malformed;
    return out;
  }
  size_t end = valueEnd(text, i);
  // The library keeps the last of two same-named members; the names seen in each open
  // object catch the second one instead.
  std::vector<std::unordered_set<std::string>> open;
  std::optional<std::string> duplicate;
  auto watch = [&](int, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Value::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Value::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // True keeps every element; the callback only observes and never filters.
    return true;
  };
  out.value = Value::parse(text.substr(i, end - i), watch, /*allow_exceptions=*/false);
  if (out.value.is_discarded() || duplicate) {
    out.value = nullptr;
    out.problem = ParseProblem::malformed;
    out.duplicate = std::move(duplicate);
    return out;
  }
  while (end < text.size() && isJsonSpace(text[end])) ++end;
  // The value stays usable here: for "12 x" the caller gets 12 together with extra.
  if (end != text.size()) out.problem = ParseProblem::extra;
  return out;
}

Result<Value> parse(std::string_view text) {
  Parsed p = parseFirst(text);
  // Tested before the general case, because a duplicate is also marked malformed and would lose
  // its name.
  if (p.duplicate) return fail(errorf("json: member %q named twice", *p.duplicate));
  if (p.problem == ParseProblem::malformed) return fail(err("json: malformed value"));
  if (p.problem == ParseProblem::extra) return fail(err("json: content after the value"));
  return std::move(p.value);
}

std::string dump(const Value& v) {
  // The replace handler matters: the library's default throws on invalid UTF-8.
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string dumpEscaped(const Value& v) {
  std::string raw = dump(v);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
             (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the last two bytes of the three-byte sequence; the loop steps over the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnknownName::message() const {
  if (field_.empty()) return format("json: unknown name %q", name_);
  return format("json: unknown name %q for field %s", name_, field_);
}

namespace detail {

const char* kindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

Error typeError(const Value& v, std::string_view where, std::string_view type) {
  if (where.empty()) return errorf("json: cannot unmarshal %s into %s", kindOf(v), type);
  return errorf("json: cannot unmarshal %s into field %s of type %s", kindOf(v), where, type);
}

Error unknownName(std::string_view name, std::string_view where) {
  return Error::make<UnknownName>(std::string(name), std::string(where));
}

Error unknownField(std::string_view name) {
  return errorf("json: unknown field %q", name);
}

}  // namespace detail
}  // namespace vel::core::json
