// The tool library: MCP servers handed to coding tools, and the shared instructions
// with the tools that read them.

#include <algorithm>

#include "core/files.h"
#include "core/text.h"
#include "standins/magpie/catalog.h"
#include "standins/magpie/commands.h"
#include "standins/magpie/import_link.h"
#include "standins/magpie/state.h"

namespace vel::standins::magpie {

namespace {

// 1,048,576 bytes, a limit that a file may reach but not pass.
constexpr size_t kInstructionsLimit = 1 << 20;

Error usage(std::string_view text) {
  return err("usage: magpie library " + std::string(text));
}

// Selects only the wording of a refusal; the checks are the same for both uses.
enum class Use { mcp, instructions };

// "none" or comma-separated tool ids. Tools listed in VELLOR_STANDIN_MAGPIE_REFUSE_AGENTS
// stand for tools that cannot take the feature, so a caller's one-by-one fallback
// has something to find.
Result<std::vector<std::string>> agentList(const Invocation& inv, std::string_view text, Use use) {
  // Ids keep the order given and repeats are dropped, so "a,b,a" gives "a" and "b". One unknown or
  // refused id fails the whole list.
  std::vector<std::string> out;
  if (core::trim(text) == "none") return out;
  for (const auto& part : core::split(text, ',')) {
    std::string id = core::trim(part);
    if (id.empty()) continue;
    if (!findAgent(id)) return fail(err("unknown agent " + core::quote(id)));
    const auto& refused = inv.knobs.refuse_agents;
    if (std::find(refused.begin(), refused.end(), id) != refused.end()) {
      return fail(err(id + (use == Use::mcp ? " cannot use MCP servers"
                                            : " does not read the shared instructions")));
    }
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  // Text such as "," names nobody. It is an error, so that clearing a list takes an explicit
  // "none".
  if (out.empty()) return fail(err("no agent given (use none for none)"));
  return out;
}

std::string agentsText(const std::vector<std::string>& ids) {
  return ids.empty() ? "no agent" : core::join(ids, ", ");
}

// A last line without a line break still counts: "a\nb" and "a\nb\n" both give 2, and empty text
// gives 0.
size_t lineCount(const std::string& text) {
  if (text.empty()) return 0;
  size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

std::string mcpSection(const Library& lib) {
  std::string out = "MCP servers\n";
  if (lib.servers.empty()) out += "  (none)\n";
  for (const auto& s : lib.servers) {
    out += "  " + s.name + "  " + core::join(s.command, " ") + "  → " + agentsText(s.agents) + "\n";
  }
  return out;
}

std::string overview(const Library& lib) {
  return mcpSection(lib) + "Instructions\n" +
         core::format("  shared instructions  %d lines  → %s\n", lineCount(lib.instructions),
                      agentsText(lib.readers));
}

// The pointer leads into lib.servers, so adding or erasing servers can invalidate it. Returns
// nullptr when no name matches.
McpServer* server(Library& lib, std::string_view name) {
  for (auto& s : lib.servers) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Error noServer(std::string_view name) {
  return err("no MCP server " + core::quote(name));
}

// libraryCommand calls this with at least two words. Exactly two means show the text, so a[2]
// exists once that case has returned.
Result<std::string> instructions(const Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() == 2) {
    State state = TRY(loadState(inv.paths));
    return state.library.instructions;
  }
  if (a[2] == "set" && a.size() == 4) {
    // The extra byte lets a file one byte over the limit be read and then refused by the size
    // check below.
    auto text = core::readFileLimited(a[3], kInstructionsLimit + 1);
    if (!text) return fail(wrap("cannot read the instructions: %w", text.error()));
    if (text->size() > kInstructionsLimit) return fail(err("instructions larger than 1 MiB"));
    // The file has been read by now, so the state lock is held only for the change itself.
    // Capturing by reference works because updateState runs the function before it returns.
    return updateState(inv.paths, [&](State& state) -> Result<std::string> {
      state.library.instructions = *text;
      return core::format("Shared instructions replaced (%d lines)\n", lineCount(*text));
    });
  }
  if (a[2] == "agents" && a.size() == 4) {
    // The list is checked before the lock is taken, and it replaces the earlier readers instead of
    // adding to them.
    auto ids = TRY(agentList(inv, a[3], Use::instructions));
    return updateState(inv.paths, [&](State& state) -> Result<std::string> {
      state.library.readers = ids;
      return "Shared instructions → " + agentsText(ids) + "\n";
    });
  }
  return fail(usage("instructions [set <file> | agents <ids>|none]"));
}

Result<std::string> mcp(const Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() == 2) {
    State state = TRY(loadState(inv.paths));
    return mcpSection(state.library);
  }
  const std::string& sub = a[2];
  if (sub == "add" && a.size() >= 5) {
    McpServer s;
    s.name = a[3];
    if (!validId(s.name)) return fail(err("server names are lower-case letters, digits, hyphens"));
    // The agents= word may stand anywhere after the name; the other words form the command in
    // their given order. "add files run fast agents=none" stores the command "run", "fast" and no
    // agents. If agents= is repeated, the last one wins.
    for (size_t i = 4; i < a.size(); ++i) {
      if (core::startsWith(a[i], "agents=")) {
        s.agents = TRY(agentList(inv, a[i].substr(7), Use::mcp));
      } else {
        s.command.push_back(a[i]);
      }
    }
    // Five words are not proof of a command, since the word after the name may be agents=.
    if (s.command.empty()) return fail(usage("mcp add <name> <command>... [agents=<ids>]"));
    return updateState(inv.paths, [&](State& state) -> Result<std::string> {
      // Checked under the lock, on the state just loaded, so two simultaneous adds of one name
      // cannot both succeed. Failing here makes updateState return before it saves.
      if (server(state.library, s.name)) {
        return fail(err("MCP server " + core::quote(s.name) + " already exists"));
      }
      state.library.servers.push_back(s);
      return "Added MCP server " + s.name + " → " + agentsText(s.agents) + "\n";
    });
  }
  if (sub == "agents" && a.size() == 5) {
    auto ids = TRY(agentList(inv, a[4], Use::mcp));
    return updateState(inv.paths, [&](State& state) -> Result<std::string> {
      // Points into the state that updateState saves afterwards, so assigning through it is
      // enough.
      McpServer* s = server(state.library, a[3]);
      if (!s) return fail(noServer(a[3]));
      s->agents = ids;
      return "MCP server " + s->name + " → " + agentsText(ids) + "\n";
    });
  }
  if (sub == "rm" && a.size() == 4) {
    return updateState(inv.paths, [&](State& state) -> Result<std::string> {
      // erase_if would accept an unknown name silently; this check turns it into an error and
      // skips the save.
      if (!server(state.library, a[3])) return fail(noServer(a[3]));
      std::erase_if(state.library.servers, [&](const McpServer& s) { return s.name == a[3]; });
      return "Removed MCP server " + a[3] + "\n";
    });
  }
  return fail(
      usage("mcp [add <name> <command>... agents=<ids> | agents <name> <ids>|none | "
            "rm <name>]"));
}

}  // namespace

// The first word is the command itself, so a single word asks for the overview. Showing takes no
// lock; the changes below go through updateState.
Result<std::string> libraryCommand(const Invocation& inv) {
  if (inv.args.size() == 1) {
    State state = TRY(loadState(inv.paths));
    return overview(state.library);
  }
  if (inv.args[1] == "instructions") return instructions(inv);
  if (inv.args[1] == "mcp") return mcp(inv);
  return fail(usage("[instructions ... | mcp ...]"));
}

}  // namespace vel::standins::magpie
