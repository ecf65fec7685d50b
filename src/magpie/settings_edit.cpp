// Editing one top-level member of a JSON object as text.

#include "magpie/settings_edit.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_tokens.h"
#include "engine/engine.h"
#include "magpie/messages.h"

namespace vel::magpie {

namespace {

using core::json::Lexeme;
using core::json::Token;
using core::json::Tokenizer;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The index of the last member named `key`, or -1.
int lastOf(const Object& object, std::string_view key) {
  for (size_t i = object.members.size(); i-- > 0;) {
    if (object.members[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// The line break the document uses: CR LF when its first line ends so, else LF.
std::string_view lineBreak(std::string_view doc) {
  size_t lf = doc.find('\n');
  return lf != std::string_view::npos && lf > 0 && doc[lf - 1] == '\r' ? "\r\n" : "\n";
}

// The white space that indents the member at `start` when it begins its own line.
std::optional<std::string_view> indentation(std::string_view doc, size_t start) {
  size_t i = start;
  while (i > 0 && (doc[i - 1] == ' ' || doc[i - 1] == '\t')) --i;
  if (i == 0 || doc[i - 1] != '\n') return std::nullopt;
  return doc.substr(i, start - i);
}

std::string inserted(std::string_view doc, const Object& object, std::string_view key,
                     std::string_view raw) {
  std::string pair = encodeString(key) + ": " + std::string(raw);
  std::string_view nl = lineBreak(doc);
  std::string out;
  if (object.members.empty()) {
    out.append(doc.substr(0, object.open));
    out.append(nl).append("  ").append(pair).append(nl);
    out.append(doc.substr(object.close));
    return out;
  }
  const Member& last = object.members.back();
  out.append(doc.substr(0, last.end));
  if (auto indent = indentation(doc, last.start)) {
    out.append(",").append(nl).append(*indent);
  } else {
    out.append(", ");
  }
  out.append(pair);
  out.append(doc.substr(last.end));
  return out;
}

// Every occurrence of `key` goes, each with the comma that joined it to the others,
// as if the last were removed first, then the one before, and so on. Preceding
// members stay while a later one goes, so each cut is fixed by the original offsets.
std::string removed(std::string_view doc, const Object& object, std::string_view key) {
  const auto& m = object.members;
  std::vector<std::pair<size_t, size_t>> cuts;
  for (size_t i = 1; i < m.size(); ++i) {
    if (m[i].key == key) cuts.emplace_back(m[i - 1].end, m[i].end);
  }
  if (!m.empty() && m[0].key == key) {
    auto kept = std::find_if(m.begin() + 1, m.end(), [&](const Member& x) { return x.key != key; });
    if (kept == m.end()) {
      cuts.assign({{object.open, object.close}});
    } else {
      // Covers the cuts of the occurrences between the first member and the kept one.
      size_t to = kept->start;
      std::erase_if(cuts, [&](const auto& c) { return c.second <= to; });
      cuts.insert(cuts.begin(), {m[0].start, to});
    }
  }
  std::string out;
  size_t from = 0;
  for (const auto& [a, b] : cuts) {
    out.append(doc.substr(from, a - from));
    from = b;
  }
  out.append(doc.substr(from));
  return out;
}

}  // namespace

const Error& errSettingsJSON() {
  static const Error e =
      Error::make<engine::Failure>(engine::Trouble::settings_unreadable, msg::kSettingsJSON);
  return e;
}

// The names are read as whole tokens and compared decoded, so "image\u0047en" is the
// member imageGen and a brace inside a string is just text.
Result<Object> members(std::string_view document) {
  Tokenizer t(document);
  auto expect = [&](Token kind) -> Result<Lexeme> {
    auto tok = t.next();
    if (!tok || tok->kind != kind) return fail(errSettingsJSON());
    return *tok;
  };
  Object object;
  object.open = TRY(expect(Token::objectBegin)).end;
  auto tok = t.next();
  if (!tok) return fail(errSettingsJSON());
  while (tok->kind != Token::objectEnd) {
    if (!object.members.empty()) {
      if (tok->kind != Token::comma) return fail(errSettingsJSON());
      tok = t.next();
      if (!tok) return fail(errSettingsJSON());
    }
    if (tok->kind != Token::string) return fail(errSettingsJSON());
    Member m;
    m.start = tok->start;
    auto key = core::json::decodeString(document.substr(tok->start, tok->end - tok->start));
    if (!key) return fail(errSettingsJSON());
    m.key = std::move(*key);
    TRY(expect(Token::colon));
    auto value = t.value(1);
    if (!value) return fail(errSettingsJSON());
    m.value = value->start;
    m.end = value->end;
    object.members.push_back(std::move(m));
    tok = t.next();
    if (!tok) return fail(errSettingsJSON());
  }
  object.close = tok->start;
  TRY(expect(Token::end));
  return object;
}

Result<std::string> setMember(std::string_view document, std::string_view key,
                              std::string_view raw) {
  // 1. A byte-order mark stays where it is.
  std::string_view bom;
  if (document.starts_with(kBom)) {
    bom = kBom;
    document.remove_prefix(kBom.size());
  }
  // 2. A blank document is an empty object, and needs no change to lack a member.
  std::string doc(document);
  if (blank(doc)) {
    if (raw.empty()) return std::string(bom) + doc;
    doc = "{}\n";
  }
  // 3. Where the members are.
  Object object = TRY(members(doc));
  int at = lastOf(object, key);
  std::string out;
  if (!raw.empty() && at >= 0) {
    // 4. Replace the value the document reads.
    const Member& m = object.members[at];
    if (std::string_view(doc).substr(m.value, m.end - m.value) == raw) {
      return std::string(bom) + doc;
    }
    out = doc.substr(0, m.value) + std::string(raw) + doc.substr(m.end);
  } else if (!raw.empty()) {
    // 5. Add the member after the last one.
    out = inserted(doc, object, key, raw);
  } else if (at >= 0) {
    // 6. Remove it.
    out = removed(doc, object, key);
  } else {
    return std::string(bom) + std::string(document);
  }
  // 7. Whatever was done must leave one object.
  if (!members(out)) return fail(errSettingsJSON());
  return std::string(bom) + out;
}

Result<std::string> setKey(std::string_view document, std::string_view key,
                           std::string_view value) {
  return setMember(document, key, value.empty() ? std::string() : encodeString(value));
}

Result<std::optional<std::string>> rawMember(std::string_view document, std::string_view key) {
  if (document.starts_with(kBom)) document.remove_prefix(kBom.size());
  if (blank(document)) return std::optional<std::string>();
  Object object = TRY(members(document));
  int at = lastOf(object, key);
  if (at < 0) return std::optional<std::string>();
  const Member& m = object.members[at];
  return std::optional<std::string>(document.substr(m.value, m.end - m.value));
}

std::string encodeString(std::string_view text) {
  // nlohmann writes <, > and & as they are; invalid UTF-8 becomes U+FFFD.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ^[a-z0-9][a-z0-9-]{0,100}/[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$
bool validImageModel(std::string_view model) {
  size_t slash = model.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view provider = model.substr(0, slash);
  std::string_view name = model.substr(slash + 1);
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  auto alnum = [&](char c) { return lowerOrDigit(c) || (c >= 'A' && c <= 'Z'); };
  if (provider.empty() || provider.size() > 101 || !lowerOrDigit(provider[0])) return false;
  for (char c : provider) {
    if (!lowerOrDigit(c) && c != '-') return false;
  }
  if (name.empty() || name.size() > 128 || !alnum(name[0])) return false;
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

}  // namespace vel::magpie
