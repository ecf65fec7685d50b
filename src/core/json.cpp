#include "core/json.h"

#include <optional>
#include <vector>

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

// Builds the value straight from the parser's events, as the library's own builder
// does, and stops at a member named twice in one object: the library would keep the
// last, and readers would disagree on which value counts. The object's own member
// list tells (one search per member, which inserting a member costs anyway), so no
// second set of names is kept.
class StrictBuilder {
 public:
  using Integer = Value::number_integer_t;
  using Unsigned = Value::number_unsigned_t;
  using Float = Value::number_float_t;

  bool null() { return put(nullptr); }
  bool boolean(bool b) { return put(b); }
  bool number_integer(Integer n) { return put(n); }
  bool number_unsigned(Unsigned n) { return put(n); }
  bool number_float(Float f, const std::string&) { return put(f); }
  bool string(std::string& s) { return put(std::move(s)); }
  bool binary(Value::binary_t&) { return false; }  // never in JSON text

  bool start_object(size_t) { return open(Value::object()); }
  bool start_array(size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    auto& members = stack_.back()->get_ref<Value::object_t&>();
    auto [it, inserted] = members.emplace(std::move(name), nullptr);
    if (!inserted) {
      duplicate_ = it->first;
      return false;
    }
    slot_ = &it->second;
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Value take() { return std::move(root_); }
  std::optional<std::string>& duplicate() { return duplicate_; }

 private:
  // Where the next value goes: the root, the end of the open array, or the member
  // whose name came last.
  template <class V>
  Value* place(V&& v) {
    if (stack_.empty()) {
      root_ = std::forward<V>(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.get_ref<Value::array_t&>().emplace_back(std::forward<V>(v));
      return &top.get_ref<Value::array_t&>().back();
    }
    *slot_ = std::forward<V>(v);
    return slot_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  // The stack holds only the open containers, each inside the one below it; a
  // container's members move (its vector grows) only once the deeper ones are closed.
  bool open(Value container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  Value* slot_ = nullptr;
  std::optional<std::string> duplicate_;
};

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
  StrictBuilder builder;
  std::string_view value = text.substr(i, end - i);
  bool ok = Value::sax_parse(value.begin(), value.end(), &builder, Value::input_format_t::json,
                             /*strict=*/true);
  if (!ok) {
    out.problem = ParseProblem::malformed;
    out.duplicate = std::move(builder.duplicate());
    return out;
  }
  out.value = builder.take();
  while (end < text.size() && isJsonSpace(text[end])) ++end;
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
