/*
 * Finds, reads and rewrites the one setting in a coding tool's settings file that names its model.
 * settingsOf picks the tool's row from a fixed table, and the row's format sends readToolModel and
 * writeToolModel to the JSON or the TOML half. Both load the text the same way, so a file that one
 * cannot parse the other refuses too. Writing changes the parsed form in memory and replaces the
 * file as the last step, so an error on the way leaves the old file as it was.
 */
#include "standins/magpie/tools.h"

#include <sys/stat.h>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace vel::standins::magpie {

namespace {

using Format = ToolSettings::Format;

constexpr size_t kSettingsLimit = 4 << 20;

// settingsOf hands out pointers into this table, so it has to live for the whole run.
const ToolSettings kTable[] = {
    {"claude", "settings.json", Format::json, "model"},
    {"codex", "config.toml", Format::toml, "model"},
    {"opencode", "opencode.json", Format::json, "model"},
    {"gemini", "settings.json", Format::json, "model"},
    {"qwen", "settings.json", Format::json, "model"},
    {"kimi", "config.json", Format::json, "default_model"},
    {"crush", "crush.json", Format::json, "model"},
    {"droid", "settings.json", Format::json, "model"},
    {"codebuddy", "settings.json", Format::json, "model"},
    {"qoder", "settings.json", Format::json, "model"},
    {"grok", "user-settings.json", Format::json, "defaultModel"},
};

// The file's text, nullopt when it does not exist.
Result<std::optional<std::string>> readText(const std::string& path) {
  auto text = core::readFileLimited(path, kSettingsLimit + 1);
  if (!text) {
    // Only absence becomes nullopt. Were a denied read treated the same, writeToolModel would take
    // the file for missing and replace it with one that holds just the model.
    if (core::notExist(text.error())) return std::optional<std::string>();
    return fail(text.error());
  }
  if (text->size() > kSettingsLimit) return fail(err(core::baseName(path) + " is too large"));
  return std::optional<std::string>(std::move(*text));
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
}

Error notParsed(const std::string& path, std::string_view format) {
  return err(core::baseName(path) + " is not valid " + std::string(format) + "; left it alone");
}

// ---- JSON ----

Result<json::Value> jsonObject(const std::string& path, const std::optional<std::string>& text) {
  if (!text) return json::Value::object();
  std::string_view body = *text;
  if (core::startsWith(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
  if (core::trim(body).empty()) return json::Value::object();
  auto v = json::parse(body);
  // An array or a bare value is valid JSON but has no members, so it is refused like broken text.
  if (!v || !v->is_object()) return fail(notParsed(path, "JSON"));
  return std::move(*v);
}

// ---- TOML: just enough of it for one top-level string key ----

// A line of a TOML file, as far as this program needs to know it.
struct TomlLine {
  enum class Kind { blank, header, pair } kind = Kind::blank;
  std::string key;    // for a pair, its bare key
  std::string value;  // for a pair, the text after "="
};

// Nullopt means a line this reader cannot place, such as the lone closing bracket of an array, and
// makes tomlFile refuse the whole file. In a pair the value keeps its trailing comment, which
// tomlString deals with.
std::optional<TomlLine> tomlLine(std::string_view raw) {
  std::string line = core::trim(raw);
  TomlLine out;
  if (line.empty() || line[0] == '#') return out;
  if (line[0] == '[') {
    if (line.find(']') == std::string::npos) return std::nullopt;
    out.kind = TomlLine::Kind::header;
    return out;
  }
  size_t eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  out.kind = TomlLine::Kind::pair;
  out.key = core::trim(std::string_view(line).substr(0, eq));
  out.value = core::trim(std::string_view(line).substr(eq + 1));
  if (out.key.empty()) return std::nullopt;
  // Multi-line strings are more TOML than this reader knows: such a file is left alone.
  if (out.value.find("\"\"\"") != std::string::npos || out.value.find("'''") != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

// A TOML basic ("...") or literal ('...') string, possibly followed by a comment.
std::optional<std::string> tomlString(std::string_view v) {
  if (v.empty()) return std::nullopt;
  char quote = v[0];
  if (quote != '"' && quote != '\'') return std::nullopt;
  std::string out;
  size_t i = 1;
  for (; i < v.size() && v[i] != quote; ++i) {
    // Escapes count only in double quotes. An escape not listed gives nullopt, since guessing
    // would report a wrong model.
    if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) {
      char e = v[++i];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        default:
          return std::nullopt;
      }
    } else {
      out += v[i];
    }
  }
  if (i >= v.size()) return std::nullopt;
  // Only a comment may follow the closing quote: "a" # b gives a, while "a" b is refused.
  std::string rest = core::trim(v.substr(i + 1));
  if (!rest.empty() && rest[0] != '#') return std::nullopt;
  return out;
}

// Must write what tomlString can read back: a raw newline would split the value over two lines,
// and tomlFile would then refuse the file.
std::string tomlQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

struct Toml {
  std::vector<std::string> lines;
  std::optional<size_t> at;  // the top-level line of the key
  std::optional<std::string> value;
};

Result<Toml> tomlFile(const std::string& path, const std::optional<std::string>& text,
                      const std::string& key) {
  Toml t;
  if (!text) return t;
  t.lines = core::split(*text, '\n');
  // Text ending in a newline splits into a last empty piece. Dropping it keeps a rewrite, which
  // adds its own final newline, from growing the file by a line each time.
  if (!t.lines.empty() && t.lines.back().empty()) t.lines.pop_back();
  // The first header ends the top level for good, as TOML has no way back to it. Later lines are
  // still read, so that one bad line anywhere refuses the file.
  bool topLevel = true;
  for (size_t i = 0; i < t.lines.size(); ++i) {
    auto line = tomlLine(t.lines[i]);
    if (!line) return fail(notParsed(path, "TOML"));
    if (line->kind == TomlLine::Kind::header) topLevel = false;
    if (line->kind != TomlLine::Kind::pair || !topLevel || line->key != key) continue;
    if (t.at) return fail(notParsed(path, "TOML"));  // named twice
    auto value = tomlString(line->value);
    if (!value) return fail(notParsed(path, "TOML"));
    t.at = i;
    t.value = std::move(value);
  }
  return t;
}

}  // namespace

const ToolSettings* settingsOf(std::string_view tool) {
  for (const auto& s : kTable) {
    if (tool == s.tool) return &s;
  }
  return nullptr;
}

std::string settingsPath(const ToolSettings& s, const Paths& paths) {
  return core::joinPath(agentFolder(s.tool, paths), s.file);
}

Result<std::optional<std::string>> readToolModel(const ToolSettings& s, const Paths& paths) {
  std::string path = settingsPath(s, paths);
  auto text = TRY(readText(path));
  if (s.format == Format::toml) {
    Toml t = TRY(tomlFile(path, text, s.key));
    return t.value;
  }
  json::Value v = TRY(jsonObject(path, text));
  auto it = v.find(s.key);
  if (it == v.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return fail(err(std::string(s.key) + " in " + core::baseName(path) + " is not a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Error writeToolModel(const ToolSettings& s, const Paths& paths,
                     const std::optional<std::string>& model) {
  std::string path = settingsPath(s, paths);
  auto text = TRY(readText(path));
  std::string out;
  if (s.format == Format::toml) {
    Toml t = TRY(tomlFile(path, text, s.key));
    if (model) {
      std::string line = std::string(s.key) + " = " + tomlQuote(*model);
      if (t.at) {
        t.lines[*t.at] = line;
      } else {
        // It goes first because a line added after a table header would belong to that table.
        t.lines.insert(t.lines.begin(), line);
      }
    } else if (t.at) {
      t.lines.erase(t.lines.begin() + static_cast<std::ptrdiff_t>(*t.at));
    } else {
      // With nothing to remove, the file is neither rewritten nor created.
      return {};
    }
    out = core::join(t.lines, "\n");
    if (!out.empty()) out += "\n";
  } else {
    json::Value v = TRY(jsonObject(path, text));
    if (model) {
      v[s.key] = *model;
    } else if (v.contains(s.key)) {
      v.erase(s.key);
    } else {
      return {};
    }
    // The replace handler substitutes invalid UTF-8, for which dump would otherwise throw.
    out = v.dump(2, ' ', false, json::Value::error_handler_t::replace) + "\n";
  }
  TRY(core::makeDirs(core::parentDir(path), 0700));
  return core::writeFileAtomic(path, out, modeOf(path), ".magpie-");
}

}  // namespace vel::standins::magpie
