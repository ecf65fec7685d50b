// libFuzzer target for the settings editor (members, setKey).
//
// The input is a settings document. Each run edits it several ways: the keys
// imageGen and the document's own first and last member names, each set to nothing
// (removal), to its present value (no change) and to a new value full of characters
// that need escaping. For every edit the editor must either refuse with
// errSettingsJSON or return a document that
//   - is valid JSON (an independent parser reads it) and one object,
//   - holds the same members with the same values except the edited one, which has
//     the new value or is gone,
//   - keeps every byte outside the edited member's span as it was,
//   - keeps or lacks the byte-order mark as the input did,
//   - is a fixed point: the same edit again changes nothing.
// It must refuse exactly when the input is not one object (or nests deeper than the
// tokenizer reads), and it must never accept what the independent parser refuses.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_tokens.h"
#include "magpie/settings_edit.h"

namespace {

using nlohmann::json;
using vel::magpie::Object;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

[[noreturn]] void violated(const char* what, std::string_view doc, std::string_view key,
                           std::string_view value, std::string_view out = {}) {
  std::fprintf(stderr, "property violated: %s\nkey: %.*s\nvalue: %.*s\nout: %.*s\n", what,
               static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()),
               value.data(), static_cast<int>(out.size()), out.data());
  (void)doc;
  std::abort();
}

#define CHECK(cond, what) \
  if (!(cond)) violated(what, doc, key, value, out)

enum class Oracle { object, notObject, invalid, unknown };

struct Parsed {
  Oracle kind = Oracle::unknown;
  json value;
};

// nlohmann's reading of the text. Numbers beyond a double are valid JSON that it
// refuses; those inputs are judged by the other checks only.
Parsed oracle(std::string_view text) {
  Parsed p;
  // nlohmann stops reading at a NUL byte, which JSON allows nowhere, and skips a
  // byte-order mark, which the caller has removed already: a second one is no JSON.
  if (text.find('\0') != std::string_view::npos || text.starts_with(kBom)) {
    p.kind = Oracle::invalid;
    return p;
  }
  try {
    p.value = json::parse(text.begin(), text.end());
    p.kind = p.value.is_object() ? Oracle::object : Oracle::notObject;
  } catch (const json::parse_error&) {
    p.kind = Oracle::invalid;
  } catch (const json::exception&) {
    p.kind = Oracle::unknown;
  }
  return p;
}

// Deepest nesting of a text the oracle read, strings skipped.
size_t depthOf(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The members the editor found agree with the oracle: every name decodes to one of
// its members, the last occurrence's bytes read as its value, none is missing.
void checkMembers(std::string_view text, const Object& object, const json& whole) {
  std::string_view doc = text, key = "(members)", value, out;
  size_t distinct = 0;
  for (size_t i = 0; i < object.members.size(); ++i) {
    const auto& m = object.members[i];
    CHECK(m.start >= object.open && m.start < m.value && m.value < m.end && m.end <= object.close,
          "member offsets out of order");
    if (i > 0) CHECK(object.members[i - 1].end < m.start, "members overlap");
    CHECK(whole.contains(m.key), "member name the oracle does not know");
    bool last = true;
    for (size_t j = i + 1; j < object.members.size(); ++j)
      last = last && object.members[j].key != m.key;
    if (!last) continue;
    ++distinct;
    std::string_view raw = text.substr(m.value, m.end - m.value);
    CHECK(json::parse(raw.begin(), raw.end()) == whole[m.key], "member value differs");
  }
  CHECK(distinct == whole.size(), "members missing");
}

void checkEdit(std::string_view input, const std::string& key, const std::string& value) {
  std::string_view doc = input;
  std::string out;
  const bool bom = input.starts_with(kBom);
  std::string_view text = bom ? input.substr(kBom.size()) : input;

  auto result = vel::magpie::setKey(input, key, value);
  if (result) out = *result;

  // 1. Whether the editor may refuse.
  Parsed in;
  if (blank(text)) {
    in.kind = Oracle::object;
    in.value = json::object();
  } else {
    in = oracle(text);
  }
  if (!result) {
    CHECK(result.error().is(vel::magpie::errSettingsJSON()), "refused with another error");
    CHECK(in.kind != Oracle::object || depthOf(text) > vel::core::json::kMaxDepth,
          "refused an object");
    return;
  }
  CHECK(in.kind != Oracle::invalid && in.kind != Oracle::notObject,
        "accepted what is not one object");
  CHECK(out.starts_with(kBom) == bom, "byte-order mark not kept");
  std::string_view after = std::string_view(out).substr(bom ? kBom.size() : 0);
  // A blank document lacks every member already.
  if (blank(text) && value.empty()) {
    CHECK(out == input, "blank document changed");
    return;
  }

  // 2. The result is one object the oracle reads, with only the edited member changed.
  Parsed now = oracle(after);
  if (in.kind == Oracle::object) {
    CHECK(now.kind == Oracle::object, "result is not one object");
    json want = in.value;
    if (value.empty()) {
      want.erase(key);
    } else {
      want[key] = json::parse(vel::magpie::encodeString(value));
    }
    CHECK(now.value == want, "members changed beyond the edited one");
  }

  // 3. The bytes outside the edited member stay.
  if (!blank(text)) {
    auto object = vel::magpie::members(text);
    CHECK(object.has_value(), "edited a document whose members cannot be found");
    if (in.kind == Oracle::object) checkMembers(text, *object, in.value);
    const auto& m = object->members;
    int lastAt = -1, firstAt = -1;
    for (size_t i = 0; i < m.size(); ++i) {
      if (m[i].key != key) continue;
      if (firstAt < 0) firstAt = static_cast<int>(i);
      lastAt = static_cast<int>(i);
    }
    std::string enc = vel::magpie::encodeString(value);
    std::string_view prefix, suffix;
    if (!value.empty() && lastAt >= 0) {
      const auto& e = m[lastAt];
      std::string want =
          std::string(text.substr(0, e.value)) + enc + std::string(text.substr(e.end));
      CHECK(after == want, "replacement touched other bytes");
    } else if (!value.empty() && m.empty()) {
      prefix = text.substr(0, object->open);
      suffix = text.substr(object->close);
      CHECK(after.starts_with(prefix) && after.ends_with(suffix) &&
                after.size() >= prefix.size() + suffix.size(),
            "insertion into an empty object touched other bytes");
      std::string_view middle =
          after.substr(prefix.size(), after.size() - prefix.size() - suffix.size());
      std::string pair = vel::magpie::encodeString(key) + ": " + enc;
      size_t at = middle.find(pair);
      CHECK(at != std::string_view::npos && onlySpace(middle.substr(0, at)) &&
                onlySpace(middle.substr(at + pair.size())),
            "insertion into an empty object is not the member alone");
    } else if (!value.empty()) {
      size_t end = m.back().end;
      prefix = text.substr(0, end);
      suffix = text.substr(end);
      CHECK(after.starts_with(prefix) && after.ends_with(suffix) &&
                after.size() >= prefix.size() + suffix.size(),
            "insertion touched other bytes");
      std::string_view middle =
          after.substr(prefix.size(), after.size() - prefix.size() - suffix.size());
      std::string pair = vel::magpie::encodeString(key) + ": " + enc;
      CHECK(middle.starts_with(",") && middle.ends_with(pair) &&
                onlySpace(middle.substr(1, middle.size() - 1 - pair.size())),
            "insertion is not a comma, white space and the member");
    } else if (lastAt >= 0) {
      size_t lo = firstAt > 0 ? m[firstAt - 1].end : object->open;
      size_t hi = static_cast<size_t>(lastAt) + 1 < m.size() ? m[lastAt + 1].start : object->close;
      prefix = text.substr(0, lo);
      suffix = text.substr(hi);
      CHECK(after.starts_with(prefix) && after.ends_with(suffix) &&
                after.size() >= prefix.size() + suffix.size(),
            "removal touched bytes outside the member");
    } else {
      CHECK(out == input, "removing an absent member changed the document");
    }
  }

  // 4. A fixed point.
  auto again = vel::magpie::setKey(out, key, value);
  CHECK(again.has_value() && *again == out, "the same edit again changed the document");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view text = input.starts_with(kBom) ? input.substr(kBom.size()) : input;

  // Keys: imageGen and the document's own first and last member names.
  std::vector<std::string> keys = {"imageGen"};
  auto object = vel::magpie::members(text);
  if (object && !object->members.empty()) {
    keys.push_back(object->members.front().key);
    if (object->members.back().key != keys.back()) keys.push_back(object->members.back().key);
  }
  for (const auto& key : keys) {
    std::vector<std::string> values = {"", "p-1/m<&>\"\\\x01\u2028\xF0\x9F\x90\xA6\xFF"};
    // The present value, when it is a string: setting it changes nothing.
    if (auto raw = vel::magpie::rawMember(input, key); raw && *raw) {
      if (auto s = vel::core::json::decodeString(**raw); s && !s->empty()) values.push_back(*s);
    }
    for (const auto& value : values) checkEdit(input, key, value);
  }
  return 0;
}
