/*
 * Checks an import link from the outside in and builds a Provider from it. The frame is tested
 * first, then the query is decoded into a map, and the fields are read from that map in turn, with
 * the first problem ending the parse. Nothing is stored here, so a refused link leaves no trace in
 * the state. The id and address checks are exported for other commands to share.
 */
#include "standins/magpie/import_link.h"

#include <map>

#include "core/text.h"
#include "core/url.h"

namespace vel::standins::magpie {

namespace {

Error invalid(std::string_view why) {
  return err("invalid import link: " + std::string(why));
}

bool hasLineBreak(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

// Form-encoded pairs; unlike a lenient reader, a broken escape or a repeated key
// makes the whole link unusable rather than silently dropping a value.
Result<std::map<std::string, std::string>> readQuery(std::string_view raw) {
  // Splitting comes before unescaping, so an escaped "%26" or "%3D" stays part of a name or value.
  std::map<std::string, std::string> out;
  for (const auto& pair : core::split(raw, '&')) {
    if (pair.empty()) return fail(invalid("empty parameter"));
    // Only the first "=" separates: "key=a=b" gives the value "a=b".
    size_t eq = pair.find('=');
    if (eq == std::string::npos) return fail(invalid("parameter without a value"));
    auto key = core::queryUnescape(std::string_view(pair).substr(0, eq));
    if (!key) return fail(invalid("bad escape in a parameter name"));
    auto value = core::queryUnescape(std::string_view(pair).substr(eq + 1));
    if (!value) return fail(invalid("bad escape in " + *key));
    // emplace leaves an existing entry alone and reports false. Names are compared after decoding,
    // so "id" and "%69d" count as the same key.
    if (!out.emplace(*key, *value).second) return fail(invalid(*key + " given twice"));
  }
  return out;
}

}  // namespace

// Accepts 1 to 101 characters. A hyphen may not come first, so "-a" fails, while "a-" and "a--b"
// pass.
bool validId(std::string_view id) {
  if (id.empty() || id.size() > 101) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && i > 0);
    if (!ok) return false;
  }
  return true;
}

bool webAddress(std::string_view text) {
  auto u = core::parseUrl(text);
  if (!u) return false;
  return (u->scheme == "http" || u->scheme == "https") && !u->hostname().empty() && !u->has_user;
}

Result<Provider> parseImportLink(std::string_view link) {
  // 1. The frame: magpie://import?<form>.
  auto url = core::parseUrl(link);
  if (!url || url->scheme != "magpie" || url->host != "import") {
    return fail(invalid("it must begin with magpie://import?"));
  }
  if (!(url->path.empty() || url->path == "/") || url->has_user || url->has_fragment) {
    return fail(invalid("unexpected parts after magpie://import"));
  }
  if (url->raw_query.empty()) return fail(invalid("no parameters"));
  auto q = TRY(readQuery(url->raw_query));
  // A parameter that is absent reads as empty, so "id=" and no id at all meet the same check
  // below. Unknown parameters are ignored.
  auto get = [&](const char* key) {
    auto it = q.find(key);
    return it == q.end() ? std::string() : it->second;
  };

  // 2. Who the provider is and how it signs in.
  Provider p;
  p.id = get("id");
  if (!validId(p.id)) return fail(invalid("id must be lower-case letters, digits and hyphens"));
  p.name = core::trim(get("name"));
  if (p.name.empty() || hasLineBreak(p.name)) return fail(invalid("name is missing"));
  // Unlike the name, the key is not trimmed: it is kept exactly as decoded, and even a trailing
  // line break is refused.
  p.key = get("key");
  if (p.key.empty()) return fail(invalid("key is missing"));
  if (hasLineBreak(p.key)) return fail(invalid("key contains a line break"));

  // 3. Its models, comma-separated.
  std::string models = get("models");
  if (models.empty()) return fail(invalid("models is missing"));
  // "a, b" gives "a" and "b", while "a,,b" is refused. Order and duplicates are kept.
  for (const auto& m : core::split(models, ',')) {
    std::string model = core::trim(m);
    if (model.empty() || hasLineBreak(model)) return fail(invalid("models has an empty entry"));
    p.models.push_back(model);
  }

  // 4. Where it answers: at least one inference endpoint, every address a web one.
  p.chat = get("chat");
  p.responses = get("responses");
  p.anthropic = get("anthropic");
  p.gemini = get("gemini");
  p.website = get("website");
  // A website alone is not enough, since it is not an inference endpoint.
  if (p.chat.empty() && p.responses.empty() && p.anthropic.empty() && p.gemini.empty()) {
    return fail(invalid("no endpoint (chat, responses, anthropic or gemini)"));
  }
  for (const char* key : {"chat", "responses", "anthropic", "gemini", "website"}) {
    std::string v = get(key);
    if (!v.empty() && !webAddress(v)) {
      return fail(invalid(std::string(key) + " is not an http(s) address"));
    }
  }
  return p;
}

}  // namespace vel::standins::magpie
