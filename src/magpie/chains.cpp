// The catalog of served models and Magpie's routing groups, which this program
// calls chains: a subscription model first, a site model behind it.

#include "magpie/chains.h"

#include "core/text.h"
#include "magpie/app.h"
#include "magpie/harness.h"
#include "magpie/last_line.h"
#include "magpie/messages.h"

namespace vel::magpie {

namespace {

using namespace std::chrono_literals;

// Reading a group gets 20 seconds, while adding, setting or removing one gets 30. Each limit
// covers a single command, so a save that reads, adds and sets can take the sum of all three.
constexpr auto kReadLimit = 20s;
constexpr auto kChangeLimit = 30s;
// Matched anywhere in what a failed `group` command printed. It is the only sign here that tells
// an absent group from a real failure, so chain() and RemoveChain both depend on this wording.
constexpr std::string_view kNoGroup = "no group";

// The sign-ins Magpie serves subscription models for, by the provider prefix of
// their models.
const std::map<std::string, std::string>& signIns() {
  // The key is the sign-in that Catalog files models under, the value is the model prefix without
  // its slash.
  static const std::map<std::string, std::string> table = {{"claude", "claude"},
                                                           {"codex", "codex"}};
  return table;
}

bool mentionsNoGroup(std::string_view output) {
  return output.find(kNoGroup) != std::string_view::npos;
}

// The one argument that carries all members, in order: {"a/x", "b/y"} becomes "models=a/x,b/y".
// Order matters because the group is saved with routing=order.
std::string membersPair(const std::vector<std::string>& members) {
  return "models=" + core::join(members, ",");
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The model of a member line: white space, optionally "models" and white space, a
// number, one space, then the model up to the next white space.
std::optional<std::string> memberOf(std::string_view line) {
  size_t i = 0;
  // Moves past white space and tells whether there was any, so the same helper serves the required
  // indentation and the optional gap after "models".
  auto spaces = [&] {
    size_t from = i;
    while (i < line.size() && isSpace(line[i])) ++i;
    return i > from;
  };
  // A line that starts at the margin is never a member.
  if (!spaces()) return std::nullopt;
  // The word counts only when white space follows it. In "  models 1 a/x" it moves i from 2 to 8,
  // spaces() moves it to 9, and the digit ends at 10.
  if (line.substr(i).starts_with("models") && i + 6 < line.size() && isSpace(line[i + 6])) {
    i += 6;
    spaces();
  }
  size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // Needs at least one digit, then exactly one space, then a character of the model. The length
  // test comes first, so that line[i + 1] stays inside the line.
  if (i == digits || i + 1 >= line.size() || line[i] != ' ' || isSpace(line[i + 1])) {
    return std::nullopt;
  }
  size_t from = ++i;
  while (i < line.size() && !isSpace(line[i])) ++i;
  return std::string(line.substr(from, i - from));
}

}  // namespace

// Without a matching header the name stays empty and the members are still collected, so this
// never fails.
engine::Chain parseChain(std::string_view output, const std::string& id) {
  engine::Chain c;
  c.id = id;
  const std::string header = "  group/" + id;
  bool named = false;
  for (const auto& line : core::split(output, '\n')) {
    if (!named) {
      // "<name>  group/<id>", the ID whole (not the start of a longer one).
      std::string trimmed = core::trim(line);
      size_t at = trimmed.find(header);
      // For id "c1", "My chain  group/c1" gives at 8 and end 18, the whole length, so the name is
      // "My chain". With "group/c12" the character at 18 is "2" and the line is passed over.
      size_t end = at == std::string::npos ? at : at + header.size();
      if (at != std::string::npos && (end == trimmed.size() || trimmed[end] == ' ')) {
        c.name = trimmed.substr(0, at);
        named = true;
        continue;
      }
    }
    if (auto model = memberOf(line)) c.members.push_back(std::move(*model));
  }
  return c;
}

Result<engine::Catalog> App::Catalog(const Context& ctx) {
  auto held = TRY(mu_.acquire(ctx));
  auto list = TRY(gatewayModels(ctx, ""));
  const auto& table = stand_ins_.empty() ? signIns() : stand_ins_;
  engine::Catalog catalog;
  for (const auto& m : list) {
    // Groups are listed by the gateway too, but a chain is built from models, so they are left
    // out, as are IDs without a provider prefix.
    if (m.id.find('/') == std::string::npos || core::startsWith(m.id, "group/")) continue;
    catalog.models.push_back(m.id);
    for (const auto& [signIn, prefix] : table) {
      // The slash keeps a longer prefix apart: "codex/" does not match "codex-x/m". A subscription
      // model appears in both lists.
      if (core::startsWith(m.id, prefix + "/")) catalog.subscriptions[signIn].push_back(m.id);
    }
  }
  return catalog;
}

// Three results: the chain, an empty optional when the group does not exist, or an error. It does
// not take mu_ itself; Chain and SaveChain already hold it when they call.
Result<std::optional<engine::Chain>> App::chain(const Context& ctx, const std::string& path,
                                                const std::string& id) {
  auto ran = output(ctx, kReadLimit, path, {"group", id});
  if (ran.error) {
    // Cancellation is checked before the output, so that a stopped command is not read as an
    // absent group.
    if (Error c = ctx.err()) return fail(c);
    if (mentionsNoGroup(ran.value)) return std::optional<engine::Chain>();
    std::string line = lastLine(ran.value, "");
    return fail(
        commandFailed(line.empty() ? msg::kChainUnreadable : line, ran.value, ran.error, ""));
  }
  return std::optional<engine::Chain>(parseChain(ran.value, id));
}

Result<std::optional<engine::Chain>> App::Chain(const Context& ctx, const std::string& id) {
  auto held = TRY(mu_.acquire(ctx));
  std::string path = binaryPath();
  if (path.empty()) return fail(errNotInstalled());
  return chain(ctx, path, id);
}

Error App::ChainReady(const Context& ctx) {
  auto held = TRY(mu_.acquire(ctx));
  return ready(ctx, kChainsSince);
}

// A new chain is added first; its name, members and order are always set in one
// `group set`, so saving an existing chain overwrites it whole.
Error App::SaveChain(const Context& ctx, const engine::Chain& c) {
  auto held = TRY(mu_.acquire(ctx));
  std::string path = binaryPath();
  if (path.empty()) return errNotInstalled();
  // An unreadable group ends the save here; only a definite "no group" leads to the add below.
  auto existing = TRY(chain(ctx, path, c.id));
  std::string models = membersPair(c.members);
  if (!existing) {
    auto added = output(ctx, kChangeLimit, path, {"group", "add", c.id, models, "routing=order"});
    if (added.error) {
      return failedAs(ctx, msg::kChainNotAdded, "group", added.value, added.error);
    }
  }
  // Runs after an add as well, since the add does not carry the name. If this step fails, the new
  // group remains, and the next save finds it and goes straight to the set.
  auto set = output(ctx, kChangeLimit, path,
                    {"group", "set", c.id, "name=" + c.name, models, "routing=order"});
  if (set.error) {
    return failedAs(ctx, msg::kChainNotSet, "group", set.value, set.error);
  }
  return {};
}

Error App::RemoveChain(const Context& ctx, const std::string& id) {
  auto held = TRY(mu_.acquire(ctx));
  std::string path = binaryPath();
  if (path.empty()) return errNotInstalled();
  auto ran = output(ctx, kChangeLimit, path, {"group", "rm", id});
  if (!ran.error) return {};
  // A cancelled removal must not count as done, so this comes before the look at the output.
  if (Error e = ctx.err()) return e;
  // Gone already is what was asked for.
  if (mentionsNoGroup(ran.value)) return {};
  return failedAs(ctx, msg::kChainNotRemoved, "group", ran.value, ran.error);
}

Error App::SetTool(const Context& ctx, const std::string& tool, const std::string& model) {
  // An unknown tool is turned down before waiting for the lock.
  if (!harnessOf(tool)) return err(msg::kUnknownTool);
  auto held = TRY(mu_.acquire(ctx));
  std::string path = binaryPath();
  if (path.empty()) return errNotInstalled();
  if (tool == kClaudeDesktop) {
    // For Claude Desktop, an empty model or "default" undoes the earlier setup from its receipt
    // instead of pointing it at a model.
    return model.empty() || model == "default" ? restoreClaudeDesktop(ctx, path)
                                               : configureClaudeDesktop(ctx, path, model);
  }
  Error e = pointTool(ctx, path, tool, model.empty() ? std::string("default") : model);
  // Success and cancellation pass through unchanged; only real failures get the tool's name in
  // front.
  if (!e || e.cancelled()) return e;
  return Error::make<core::TextError>(core::format(msg::kToolNotSet, tool, e.message()), e);
}

}  // namespace vel::magpie
