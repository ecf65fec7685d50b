// The coding tools: what Magpie detects, which model suits each one, pointing them
// all at the user's models after an import, the per-tool view and the way back to a
// tool's own default.

#include "magpie/harness.h"

#include "core/text.h"
#include "magpie/app.h"
#include "magpie/last_line.h"
#include "magpie/messages.h"

namespace vel::magpie {

namespace {

using namespace std::chrono_literals;

// How long one `ls` may run; kSwitchLimit below is the same for a command that changes one tool's
// model.
constexpr auto kListLimit = 20s;
constexpr auto kSwitchLimit = 30s;
// Looked for in the output of a failed `ls`: with this text the failure means an empty list, not
// an error.
constexpr std::string_view kNoAgents = "no supported agents";
constexpr std::string_view kNoModel = "—";
constexpr std::string_view kServedPrefix = "magpie/";
constexpr std::string_view kOneMillion = "[1m]";

// Newline is left out because listedTools has already split the output into lines.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// `line` split at every run of two or more white-space characters.
std::vector<std::string> columns(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0, i = 0;
  while (i < line.size()) {
    // A single space stays inside its column, so "Claude Code   magpie/x" gives "Claude Code" and
    // "magpie/x".
    if (isSpace(line[i]) && i + 1 < line.size() && isSpace(line[i + 1])) {
      out.emplace_back(line.substr(start, i - start));
      while (i < line.size() && isSpace(line[i])) ++i;
      start = i;
    } else {
      ++i;
    }
  }
  // The rest is added even when empty, so the result has at least one element and cols[0] exists
  // for a blank line too.
  out.emplace_back(line.substr(start));
  return out;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string withoutServedPrefix(const std::string& model) {
  return core::startsWith(model, kServedPrefix) ? model.substr(kServedPrefix.size()) : model;
}

// The part of a gateway model after its first "/".
std::string_view nameOf(std::string_view model) {
  // Only the first slash counts: "a/b/c" gives "b/c", and a model without a slash is returned
  // whole.
  size_t slash = model.find('/');
  return slash == std::string_view::npos ? model : model.substr(slash + 1);
}

// Lower-cases the name itself, so callers pass it as served. The first three words count anywhere,
// the last two only at the start: "gemini-flash-image" is media although its family would match.
bool media(std::string_view name) {
  std::string lower = core::toLower(name);
  return contains(lower, "image") || contains(lower, "imagine") || contains(lower, "video") ||
         core::startsWith(lower, "dall-e") || core::startsWith(lower, "imagen");
}

// One rule of a family's ranking: the lower-cased name begins with `prefix` and
// either contains `word` or, for `small`, contains none of mini, nano and haiku.
struct Rule {
  enum class Kind { with, notSmall } kind;
  std::string_view prefix;
  std::string_view word;

  // Expects a lower-cased name. An empty `word` is found in every name, so a `with` rule without a
  // word accepts whatever has the prefix.
  bool matches(std::string_view name) const {
    if (!core::startsWith(name, prefix)) return false;
    if (kind == Kind::with) return contains(name, word);
    return !contains(name, "mini") && !contains(name, "nano") && !contains(name, "haiku");
  }
};

using K = Rule::Kind;
// Order is preference, best first. The last rule takes any name of the family, so a small model is
// chosen only when nothing larger is served.
constexpr Rule kClaude[] = {{K::with, "claude", "sonnet"},
                            {K::with, "claude", "opus"},
                            {K::notSmall, "claude", ""},
                            {K::with, "claude", ""}};
constexpr Rule kGpt[] = {{K::with, "gpt", "codex"},
                         {K::notSmall, "gpt", ""},
                         {K::with, "gpt", ""},
                         {K::with, "codex", ""},
                         {K::with, "o", ""}};
constexpr Rule kGemini[] = {
    {K::with, "gemini", "pro"}, {K::notSmall, "gemini", ""}, {K::with, "gemini", ""}};
constexpr Rule kGrok[] = {
    {K::with, "grok", "code"}, {K::notSmall, "grok", ""}, {K::with, "grok", ""}};

template <size_t N>
std::string firstBy(const std::vector<std::string>& models, const Rule (&rules)[N]) {
  // Rules are the outer loop, so a better rule beats an earlier place in the list: with
  // "p/claude-opus" before "p/claude-sonnet", the sonnet wins. Within one rule the first model
  // listed wins.
  for (const auto& rule : rules) {
    for (const auto& m : models) {
      if (rule.matches(core::toLower(nameOf(m)))) return m;
    }
  }
  return {};
}

}  // namespace

engine::ToolResult toolsRow(const char* status, engine::RowReason reason, std::string detail) {
  engine::ToolResult row;
  row.id = "magpie-agents";
  row.name = msg::kToolsRow;
  row.status = status;
  row.detail = std::move(detail);
  row.reason = reason;
  return row;
}

const Harness* harnessOf(std::string_view id) {
  for (const auto& h : harnesses) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

std::string_view vendorName(std::string_view family) {
  if (family == "claude") return "Claude";
  if (family == "gpt") return "OpenAI";
  if (family == "gemini") return "Gemini";
  if (family == "grok") return "Grok";
  return {};
}

std::map<std::string, std::string> listedTools(std::string_view output) {
  std::map<std::string, std::string> out;
  for (const auto& raw : core::split(output, '\n')) {
    std::string line = core::trim(raw);
    auto cols = columns(line);
    // Blank lines and lines without a wide gap name no model and are passed over.
    if (cols.size() < 2) continue;
    const std::string& model = cols[1];
    if (contains(model, "not found") || contains(model, "not detected")) continue;
    // Without a "·" find gives npos and substr keeps the whole text. A name listed twice keeps its
    // last model.
    out[cols[0]] = core::trim(std::string_view(model).substr(0, model.find("·")));
  }
  return out;
}

std::string pick(const std::vector<std::string>& all, std::string_view family) {
  std::vector<std::string> models;
  // Filtered before any ranking, so the plain fallback to the first model cannot return an image
  // or video model either.
  for (const auto& m : all) {
    if (!media(nameOf(m))) models.push_back(m);
  }
  if (family == "claude") return firstBy(models, kClaude);
  if (family == "gpt") return firstBy(models, kGpt);
  if (family == "gemini") return firstBy(models, kGemini);
  if (family == "grok") return firstBy(models, kGrok);
  // A family without rules gets nothing; only an empty family, meaning any model will do, goes on
  // to the fallbacks below.
  if (!family.empty()) return {};
  for (auto found : {firstBy(models, kClaude), firstBy(models, kGpt), firstBy(models, kGemini)}) {
    if (!found.empty()) return found;
  }
  return models.empty() ? std::string() : models.front();
}

std::string kept(const std::vector<std::string>& models, const std::string& current,
                 const std::string& ns) {
  // A model outside `ns`, or a bare name without a provider, is not one to hold on to; wire then
  // turns to pick.
  if (!core::startsWith(current, ns) || !contains(current, "/")) return {};
  // 1. The one-million-token marker travels with the choice.
  std::string base = current;
  std::string marker;
  // The marker is taken off before comparing, because the base name is what is looked up among the
  // served models.
  if (core::endsWith(base, kOneMillion)) {
    base.resize(base.size() - kOneMillion.size());
    marker = kOneMillion;
  }
  // 2. The group: the provider up to and including its last "-k".
  size_t slash = base.find('/');
  std::string provider = base.substr(0, slash);
  std::string name = base.substr(slash + 1);
  size_t k = provider.rfind("-k");
  // "acme-k12" gives the group "acme-k", which "acme-k3" also begins with. Without "-k", or with
  // it at the very start, the whole provider is the group.
  std::string group = k == std::string::npos || k == 0 ? provider : provider.substr(0, k + 2);
  // 3. The model itself, else the same model of the same group under another key.
  std::string sameGroup;
  for (const auto& m : models) {
    // An exact match wins even when a group match was seen earlier in the list, and `current` goes
    // back with its marker intact.
    if (m == base) return current;
    size_t at = m.find('/');
    if (sameGroup.empty() && at != std::string::npos && m.substr(at + 1) == name &&
        core::startsWith(m.substr(0, at), group)) {
      sameGroup = m;
    }
  }
  // With "acme-k1/opus[1m]" current and only "acme-k2/opus" served, the result is
  // "acme-k2/opus[1m]".
  return sameGroup.empty() ? std::string() : sameGroup + marker;
}

// ---- App ------------------------------------------------------------------------

Result<std::map<std::string, std::string>> App::detected(const Context& ctx,
                                                         const std::string& path) {
  auto ran = output(ctx, kListLimit, path, {"ls"});
  if (ran.error) {
    if (contains(ran.value, kNoAgents)) return std::map<std::string, std::string>();
    // Checked before the command's own failure, so a cancelled or expired context is reported as
    // itself.
    if (Error c = ctx.err()) return fail(c);
    return fail(commandFailure("ls", ran.value, ran.error, ""));
  }
  auto tools = listedTools(ran.value);
  // Magpie lists the app itself; its Code page runs on the model this program set up.
  if (tools.contains(std::string(kClaudeDesktopListed))) {
    // Stored under the table's longer name, because wire and Tools look tools up by Harness::name.
    // harnessOf cannot give nullptr here: the ID is in the table.
    tools[std::string(harnessOf(kClaudeDesktop)->name)] = claudeDesktopModel();
  }
  return tools;
}

Result<std::vector<std::string>> App::served(const Context& ctx, const std::string& ns) {
  auto list = TRY(gatewayModels(ctx, ""));
  std::vector<std::string> out;
  for (const auto& m : list) {
    if (core::startsWith(m.id, ns) && contains(m.id, "/")) out.push_back(m.id);
  }
  return out;
}

// Never fails as a whole: every problem is a row, and the import before it stays.
std::vector<engine::ToolResult> App::wire(const Context& ctx, const std::string& path,
                                          const std::string& ns) {
  // 1. What Magpie found on this computer.
  auto tools = detected(ctx, path);
  if (!tools) {
    return {toolsRow(status::kFailed, engine::RowReason::tools_unreadable,
                     msg::kToolsUnreadable + tools.error().message())};
  }
  // 2. The user's models on the gateway.
  auto models = served(ctx, ns);
  // A failed read and an empty list end in the same row. Past this point there is at least one
  // model to choose from.
  if (!models || models->empty()) {
    return {toolsRow(status::kFailed, engine::RowReason::nothing_served, msg::kNothingServed)};
  }
  // 3. Each detected tool, in the table's order.
  std::vector<engine::ToolResult> rows;
  for (const auto& h : harnesses) {
    auto it = tools->find(std::string(h.name));
    if (it == tools->end()) continue;
    engine::ToolResult row;
    row.id = h.id;
    row.name = h.name;
    row.command = h.command;
    // Served IDs carry no "magpie/" prefix in these comparisons, so it has to go before kept and
    // the `ns` test see the model.
    std::string current = withoutServedPrefix(it->second);
    row.model = current;
    row.app = desktopState(ctx, row.id);
    // The present choice comes first, so a repeated import does not move a tool off a model that
    // is still served; pick decides only when nothing can be kept.
    std::string chosen = kept(*models, current, ns);
    if (chosen.empty()) chosen = pick(*models, h.family);
    bool desktop = h.id == kClaudeDesktop;
    if (chosen.empty()) {
      // For a tool of any family, pick comes back empty only when all served models are image or
      // video models.
      if (h.family.empty()) {
        row.status = status::kFailed;
        row.detail = msg::kNothingSuits;
        row.reason = engine::RowReason::nothing_suits;
      } else {
        row.status = status::kSkipped;
        row.detail = core::format(msg::kNoFamilyLine, vendorName(h.family));
        row.reason = engine::RowReason::no_line;
        row.family = h.family;
      }
    } else if (chosen == current && !desktop) {
      // Claude Desktop never ends here: even with an unchanged model it goes on to be configured
      // again.
      row.status = status::kAlready;
    } else if (contains(current, "/") && !core::startsWith(current, ns)) {
      // On a model of another provider (a subscription, say): the user chose it.
      row.status = status::kAdded;
      // No command runs in this branch, so the tool's model stays as it was.
      row.detail = msg::kAddedToMenu;
      row.reason = engine::RowReason::added_to_menu;
    } else if (Error e = desktop ? configureClaudeDesktop(ctx, path, chosen)
                                 : pointTool(ctx, path, row.id, chosen)) {
      // row.model still holds the model from before the attempt; it changes only on success.
      row.status = status::kFailed;
      row.detail = e.message();
    } else {
      row.status = status::kConfigured;
      row.model = chosen;
      if (desktop) {
        row.detail = msg::kDesktopConfigured;
        row.reason = engine::RowReason::desktop_configured;
      }
    }
    rows.push_back(std::move(row));
  }
  // 4. Nothing to wire at all.
  if (rows.empty()) {
    // Also reached when `ls` lists tools but none of them is in the table.
    rows.push_back(
        toolsRow(status::kManual, engine::RowReason::no_tool_detected, msg::kNoToolDetected));
  }
  return rows;
}

Error App::pointTool(const Context& ctx, const std::string& path, const std::string& tool,
                     const std::string& target) {
  // The command is the tool's ID followed by the target: a model from wire, or "default" from
  // Restore.
  auto ran = output(ctx, kSwitchLimit, path, {tool, target});
  if (!ran.error) return {};
  return failedAs(ctx, "%s", tool, ran.value, ran.error);
}

Outcome<std::vector<engine::ToolResult>> App::Tools(const Context& ctx, const std::string& ns) {
  // Held until the return, so the listing and the gateway query run under one lock.
  auto held = mu_.acquire(ctx);
  if (!held) return {{}, held.error()};
  std::string path = binaryPath();
  if (path.empty()) return {{}, errNotInstalled()};
  auto tools = detected(ctx, path);
  if (!tools) return {{}, tools.error()};
  // Without the gateway the rows still show; only the offers are missing.
  auto models = served(ctx, ns);
  std::vector<std::string> offers = models ? *models : std::vector<std::string>();

  std::vector<engine::ToolResult> rows;
  for (const auto& h : harnesses) {
    auto it = tools->find(std::string(h.name));
    if (it == tools->end()) continue;
    engine::ToolResult row;
    row.id = h.id;
    row.name = h.name;
    row.command = h.command;
    row.family = h.family;
    row.app = desktopState(ctx, row.id);
    // With no offers pick returns an empty string for every family, so the row just shows no
    // offer.
    row.offer = pick(offers, h.family);
    row.status = status::kNone;
    std::string current = withoutServedPrefix(it->second);
    if (contains(current, "/")) {
      row.model = current;
      row.status = core::startsWith(current, ns) ? status::kConfigured : status::kOther;
    } else if (it->second != kNoModel) {
      // A name without a slash is shown as listed and the status stays `none`; the dash for no
      // model leaves the field empty.
      row.model = it->second;
    }
    rows.push_back(std::move(row));
  }
  return {std::move(rows), Error()};
}

Error App::Restore(const Context& ctx, const std::string& tool) {
  // Tested before the lock and before any command, so only IDs from the table reach Magpie's
  // command line.
  if (!harnessOf(tool)) return err(msg::kUnknownTool);
  auto held = TRY(mu_.acquire(ctx));
  std::string path = binaryPath();
  if (path.empty()) return errNotInstalled();
  // This program sets up Claude Desktop itself, so Magpie's "default" switch is not used for it.
  if (tool == kClaudeDesktop) return restoreClaudeDesktop(ctx, path);
  Error e = pointTool(ctx, path, tool, "default");
  // Cancellation goes back as it is; other failures are wrapped in the message that the tool was
  // not restored.
  if (!e || e.cancelled()) return e;
  return explained(msg::kNotRestored, e);
}

}  // namespace vel::magpie
