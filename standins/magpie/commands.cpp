/*
 * Carries out one command line: runCommand picks a function by the first argument, and each
 * returns the text to show or an error. Commands that change providers or groups check their
 * arguments first and then edit the state inside a callback given to updateState. Pointing a
 * coding tool at a model instead writes the tool's own settings, under StateLock, after checking a
 * gateway model against the state. Listing commands load the state and change nothing.
 */
#include "standins/magpie/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "core/text.h"
#include "standins/magpie/catalog.h"
#include "standins/magpie/import_link.h"
#include "standins/magpie/state.h"
#include "standins/magpie/tools.h"

namespace vel::standins::magpie {

namespace {

constexpr size_t kIconLimit = 1 << 20;
// Shown in place of a model when a tool has none set or its settings cannot be read.
constexpr char kNoModel[] = "—";

Error usage(std::string_view text) {
  return err("usage: magpie " + std::string(text));
}

struct Pair {
  std::string key;
  std::string value;
};

// Reads the arguments from index `from` on. The first "=" splits, so "name=a=b" gives the value
// "a=b". An empty value is let through, because `provider set` uses it to remove a setting; an
// empty key is an error.
Result<std::vector<Pair>> readPairs(const std::vector<std::string>& args, size_t from) {
  std::vector<Pair> out;
  for (size_t i = from; i < args.size(); ++i) {
    size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      return fail(err("expected key=value, got " + core::quote(args[i])));
    }
    out.push_back({args[i].substr(0, eq), args[i].substr(eq + 1)});
  }
  return out;
}

// ---- version, gui --------------------------------------------------------

Result<std::string> version(const Invocation& inv) {
  return "magpie " + inv.knobs.version + "\n";
}

// The window is not part of this program: a request to open it is written to
// gui.log in the configuration folder, where tests read it back.
Result<std::string> gui(const Invocation& inv) {
  static const char* const tabs[] = {"home",   "agents",  "usage",   "providers",
                                     "groups", "library", "settings"};
  std::string tab = inv.args.size() > 1 ? inv.args[1] : "home";
  if (inv.args.size() > 2) return fail(usage("gui [page]"));
  // Checked before the log is touched, so an unknown page leaves no line behind.
  if (std::find(std::begin(tabs), std::end(tabs), tab) == std::end(tabs)) {
    return fail(err("unknown page " + core::quote(tab)));
  }
  TRY(core::makeDirs(inv.paths.config_dir, 0700));
  std::string log = core::joinPath(inv.paths.config_dir, "gui.log");
  // With O_APPEND each line goes to the current end of the file, so commands running at the same
  // time do not overwrite each other's lines.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(core::sysError("open", log, errno));
  std::string line = std::to_string(nowMillis()) + " " + tab + "\n";
  // The line goes out in a single write, and a short write counts as a failure.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) return fail(err("cannot write " + log));
  return "Magpie window opened at " + tab + "\n";
}

// ---- import, provider -----------------------------------------------------

Result<std::string> import(const Invocation& inv) {
  bool yes = false;
  std::vector<std::string> links;
  for (size_t i = 1; i < inv.args.size(); ++i) {
    // The flag may stand before or after the link; whatever else is given counts as a link, so an
    // unknown option ends in the usage error.
    if (inv.args[i] == "-y" || inv.args[i] == "--yes") {
      yes = true;
    } else {
      links.push_back(inv.args[i]);
    }
  }
  if (links.size() != 1) return fail(usage("import -y <magpie://import?...>"));
  Provider p = TRY(parseImportLink(links[0]));
  // The link is parsed first, so a malformed one is reported as such even without -y.
  if (!yes) return fail(err("import asks before it changes anything; run it with -y to accept"));
  // Until this time servedModels leaves the provider's models out when called with Pending::hide.
  if (inv.knobs.models_delay_ms > 0) p.ready_at = nowMillis() + inv.knobs.models_delay_ms;

  return updateState(inv.paths, [&](State& state) -> Result<std::string> {
    // A provider of the same id or the same name is the one being replaced (a
    // group whose key was renewed comes back under a new id and the old name).
    auto& list = state.providers;
    auto same = [&](const Provider& old) { return old.id == p.id || old.name == p.name; };
    // Remembers where the first match stood, so the new provider takes its place in the list:
    // replacing b in a, b, c gives a, new, c. With no match this is the end, and the provider is
    // appended.
    auto first = std::find_if(list.begin(), list.end(), same);
    size_t at = static_cast<size_t>(first - list.begin());
    // Two entries can match, one by id and another by name; both go. Entries before the first
    // match all stay, so `at` still points to the right place. Nothing is copied from the old
    // entries, their settings included.
    list.erase(std::remove_if(list.begin(), list.end(), same), list.end());
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(at, list.size())), p);
    return core::format("Imported %s (%s) with %d models\n", p.name, p.id, p.models.size());
  });
}

// The icon file belongs to the caller and may be gone right after this command,
// so it is copied next to the state.
Result<std::string> keepIcon(const Paths& paths, const std::string& id, const std::string& file) {
  // Asks for one byte more than the limit, so that a file that is too large can be told from one
  // that just fits: 1048576 bytes pass, 1048577 are refused below.
  auto bytes = core::readFileLimited(file, kIconLimit + 1);
  if (!bytes) return fail(wrap("cannot read the icon: %w", bytes.error()));
  if (bytes->size() > kIconLimit) return fail(err("the icon is larger than 1 MiB"));
  std::string ext;
  // The type is judged by the content, not by the file's name. An SVG may begin with an XML
  // declaration or a comment, so its tag is looked for anywhere in the first 512 bytes.
  if (core::startsWith(*bytes, "\x89PNG\r\n\x1a\n")) {
    ext = ".png";
  } else if (bytes->substr(0, 512).find("<svg") != std::string::npos) {
    ext = ".svg";
  } else {
    return fail(err("the icon must be a PNG or SVG file"));
  }
  std::string dir = core::joinPath(paths.config_dir, "icons");
  TRY(core::makeDirs(dir, 0700));
  std::string path = core::joinPath(dir, id + ext);
  TRY(core::writeFileAtomic(path, *bytes, 0600, ".icon-"));
  // Once the new icon is in place, one left in the other format is removed, so an id does not keep
  // both a .png and a .svg. Usually there is none, and the result of unlink is ignored.
  std::string other = core::joinPath(dir, id + (ext == ".png" ? ".svg" : ".png"));
  ::unlink(other.c_str());
  return path;
}

Error checkSetting(const Pair& pair) {
  const std::string& k = pair.key;
  const std::string& v = pair.value;
  // An empty value removes the setting, so it passes for any key, even an unknown one. An icon is
  // checked later, when keepIcon reads the file.
  if (v.empty() || k == "icon") return {};
  if (k == "balance" || k == "models.url") {
    if (!webAddress(v)) return err(k + " must be an http(s) address");
    return {};
  }
  if (k == "user-agent") {
    if (v != "agent" && v != "magpie") return err("user-agent must be agent or magpie");
    return {};
  }
  if (k == "compaction") {
    if (v != "native" && v != "magpie") return err("compaction must be native or magpie");
    return {};
  }
  return err("unknown provider setting " + core::quote(k));
}

Result<std::string> providerSet(const Invocation& inv) {
  if (inv.args.size() < 4) return fail(usage("provider set <id> <key=value>..."));
  const std::string& id = inv.args[2];
  auto pairs = TRY(readPairs(inv.args, 3));
  // All pairs are checked before the state is opened, so one bad pair stops the command before any
  // other is applied.
  for (const auto& pair : pairs) TRY(checkSetting(pair));
  return updateState(inv.paths, [&](State& state) -> Result<std::string> {
    Provider* p = state.provider(id);
    if (!p) return fail(err("no provider " + core::quote(id)));
    std::vector<std::string> names;
    // Pairs apply in order: a key given twice ends with its last value and is named twice in the
    // reply.
    for (const auto& [key, value] : pairs) {
      names.push_back(key);
      if (value.empty()) {
        p->settings.erase(key);
      } else if (key == "icon") {
        // Keeps the path of the copy, not the path the caller gave.
        p->settings[key] = TRY(keepIcon(inv.paths, id, value));
      } else {
        p->settings[key] = value;
      }
    }
    return "Updated " + id + ": " + core::join(names, ", ") + "\n";
  });
}

Result<std::string> providerCommand(const Invocation& inv) {
  std::string sub = inv.args.size() > 1 ? inv.args[1] : "ls";
  if (sub == "set") return providerSet(inv);
  // `provider` alone means `provider ls`; extra arguments lead to the usage error.
  if (sub == "ls" && inv.args.size() <= 2) {
    State state = TRY(loadState(inv.paths));
    if (state.providers.empty()) return std::string("no providers\n");
    std::string out;
    for (const auto& p : state.providers) {
      out += core::format("%s  %s  %d models\n", p.id, p.name, p.models.size());
    }
    return out;
  }
  if (sub == "rm" && inv.args.size() == 3) {
    const std::string& id = inv.args[2];
    return updateState(inv.paths, [&](State& state) -> Result<std::string> {
      // Looked up first because erase_if would quietly do nothing for an unknown id.
      if (!state.provider(id)) return fail(err("no provider " + core::quote(id)));
      std::erase_if(state.providers, [&](const Provider& p) { return p.id == id; });
      return "Removed " + id + "\n";
    });
  }
  return fail(usage("provider [ls | set <id> <key=value>... | rm <id>]"));
}

// ---- coding tools --------------------------------------------------------

constexpr char kGatewayPrefix[] = "magpie/";

// The second column of `ls`: the model read back from the tool's own settings.
std::string currentModel(const State& state, const Paths& paths, const Agent& agent) {
  const ToolSettings* settings = settingsOf(agent.id);
  // A tool without a settings entry has no model to read back; the state's desktop.wired flag
  // decides what is shown.
  if (!settings) return state.desktop.wired ? "magpie gateway" : kNoModel;
  auto model = readToolModel(*settings, paths);
  // Unreadable settings become part of the line instead of an error, so one broken file does not
  // stop `ls` from listing the other tools.
  if (!model)
    return std::string(kNoModel) + " · cannot read " +
           core::baseName(settingsPath(*settings, paths));
  if (!*model || (*model)->empty()) return kNoModel;
  // Tells a model set through the gateway from the tool's own: "magpie/p/m" is shown as
  // "magpie/p/m · gateway", plain "m" as it is.
  if (core::startsWith(**model, kGatewayPrefix)) return **model + " · gateway";
  return **model;
}

Result<std::string> listAgents(const Invocation& inv) {
  if (inv.args.size() != 1) return fail(usage("ls"));
  State state = TRY(loadState(inv.paths));
  std::vector<std::string> found = detectedAgents(inv.paths, inv.knobs);
  if (found.empty()) return fail(err("no supported agents detected on this computer"));
  size_t width = 0;
  // Measured over the whole table, not only the tools found, so the columns stay put. The longest
  // names have 14 characters, so the second column starts after 16.
  for (const auto& a : agents()) width = std::max(width, std::string_view(a.name).size());
  std::string out;
  for (const auto& a : agents()) {
    bool present = std::find(found.begin(), found.end(), a.id) != found.end();
    std::string name = a.name;
    name.resize(width + 2, ' ');
    out += name + (present ? currentModel(state, inv.paths, a) : "not detected") + "\n";
  }
  return out;
}

// A model with a "/" is one of the gateway's and must be served; one without is the
// tool's own (as a user would type it into the tool).
Result<std::string> pointAgent(const Invocation& inv, const Agent& agent) {
  std::vector<std::string> found = detectedAgents(inv.paths, inv.knobs);
  if (std::find(found.begin(), found.end(), agent.id) == found.end()) {
    return fail(err(std::string(agent.name) + " not detected on this computer"));
  }
  const ToolSettings* settings = settingsOf(agent.id);
  if (!settings) return fail(usage("claude-desktop [provider magpie | default]"));
  // Without a model the command only reports the current one and takes no lock.
  if (inv.args.size() == 1) {
    State state = TRY(loadState(inv.paths));
    return std::string(agent.name) + "  " + currentModel(state, inv.paths, agent) + "\n";
  }
  if (inv.args.size() != 2) return fail(usage(std::string(agent.id) + " <model> | default"));
  const std::string& model = inv.args[1];
  // Taken before the state is read and held until return, so the check that the model is served
  // and the write to the tool's settings happen under one lock.
  auto lock = TRY(StateLock::take(inv.paths));
  // The word is taken before model names are considered, so a model called "default" cannot be
  // chosen.
  if (model == "default") {
    TRY(writeToolModel(*settings, inv.paths, std::nullopt));
    return std::string(agent.name) + " uses its own default model again\n";
  }
  if (core::trim(model).empty() || model.find_first_of("\r\n") != std::string::npos) {
    return fail(err("invalid model " + core::quote(model)));
  }
  if (model.find('/') == std::string::npos) {
    TRY(writeToolModel(*settings, inv.paths, model));
    return std::string(agent.name) + " now uses its own model " + model + "\n";
  }
  State state = TRY(loadState(inv.paths));
  if (!serves(state, inv.knobs, model)) {
    return fail(err("unknown model " + core::quote(model) + "; import its provider first"));
  }
  // The model is written as typed, variant mark included: "p/m[x]" is checked as "p/m" but stored
  // as "magpie/p/m[x]". The prefix is what currentModel later recognises.
  TRY(writeToolModel(*settings, inv.paths, kGatewayPrefix + model));
  return std::string(agent.name) + " now uses magpie/" + model + "\n";
}

// ---- routing groups ------------------------------------------------------

Result<std::vector<std::string>> groupMembers(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& m : core::split(text, ',')) {
    std::string model = core::trim(m);
    // Only the form is checked, so a group may name a model whose provider has not been imported
    // yet.
    if (model.empty() || model.find('/') == std::string::npos) {
      return fail(err("group members are <provider>/<model>, got " + core::quote(model)));
    }
    out.push_back(model);
  }
  return out;
}

// Changes `g` pair by pair and may stop halfway with an error, so callers pass a group that is not
// in the state yet or a copy of one that is.
Error applyGroupPairs(Group& g, const std::vector<Pair>& pairs) {
  for (const auto& [key, value] : pairs) {
    if (key == "name") {
      g.name = core::trim(value);
    } else if (key == "models") {
      g.models = TRY(groupMembers(value));
    } else if (key == "routing") {
      if (value != "order" && value != "random") return err("routing must be order or random");
      g.routing = value;
    } else {
      return err("unknown group setting " + core::quote(key));
    }
  }
  // Checked after all pairs, so their order does not matter, and a `set` that changes only the
  // name passes when the group already has models.
  if (g.models.empty()) return err("a group needs at least one model (models=a,b)");
  return {};
}

std::string showGroup(const Group& g) {
  std::string out = (g.name.empty() ? "" : g.name + "  ") + "group/" + g.id + "\n";
  out += "  routing  " + g.routing + "\n";
  for (size_t i = 0; i < g.models.size(); ++i) {
    // Members are numbered from 1. The label and the blanks are both ten characters wide, so the
    // numbers line up.
    out +=
        (i == 0 ? "  models  " : "          ") + std::to_string(i + 1) + " " + g.models[i] + "\n";
  }
  return out;
}

Error noGroup(const std::string& id) {
  return err("no group " + core::quote(id));
}

Result<std::string> groupCommand(const Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() == 1) {
    State state = TRY(loadState(inv.paths));
    if (state.groups.empty()) return std::string("no groups\n");
    std::string out;
    for (const auto& g : state.groups) {
      out += core::format("group/%s  %s  %d models\n", g.id, g.name.empty() ? "-" : g.name,
                          g.models.size());
    }
    return out;
  }
  const std::string& sub = a[1];
  if ((sub == "add" || sub == "set") && a.size() >= 3) {
    const std::string id = a[2];
    if (!validId(id)) return fail(err("group ids are lower-case letters, digits and hyphens"));
    auto pairs = TRY(readPairs(a, 3));
    return updateState(inv.paths, [&](State& state) -> Result<std::string> {
      Group* existing = state.group(id);
      if (sub == "add") {
        if (existing) return fail(err("group " + core::quote(id) + " already exists"));
        Group g;
        g.id = id;
        // An error returns before the push, so a group without models is not added.
        TRY(applyGroupPairs(g, pairs));
        state.groups.push_back(std::move(g));
        return "Added group/" + id + "\n";
      }
      if (!existing) return fail(noGroup(id));
      if (pairs.empty()) return fail(usage("group set <id> <key=value>..."));
      // Works on a copy: if a later pair is wrong, the group in the state keeps all its old
      // values, not a mix of old and new.
      Group g = *existing;
      TRY(applyGroupPairs(g, pairs));
      *existing = std::move(g);
      return "Updated group/" + id + "\n";
    });
  }
  if (sub == "rm" && a.size() == 3) {
    const std::string id = a[2];
    return updateState(inv.paths, [&](State& state) -> Result<std::string> {
      if (!state.group(id)) return fail(noGroup(id));
      std::erase_if(state.groups, [&](const Group& g) { return g.id == id; });
      return "Removed group/" + id + "\n";
    });
  }
  // `add`, `set` and `rm` are kept for the subcommands: `group rm` without an id gives the usage
  // text, not a search for a group of that name.
  if (a.size() == 2 && sub != "add" && sub != "set" && sub != "rm") {
    State state = TRY(loadState(inv.paths));
    const Group* g = state.group(sub);
    if (!g) return fail(noGroup(sub));
    return showGroup(*g);
  }
  return fail(
      usage("group [<id> | add <id> models=<a,b> [name=<n>] [routing=order] | "
            "set <id> <key=value>... | rm <id>]"));
}

}  // namespace

Result<std::string> runCommand(const Invocation& inv) {
  // at() throws on an empty list, so the caller must pass at least the command's name.
  const std::string& cmd = inv.args.at(0);
  if (cmd == "version") return version(inv);
  if (cmd == "gui") return gui(inv);
  if (cmd == "import") return import(inv);
  if (cmd == "provider") return providerCommand(inv);
  if (cmd == "ls") return listAgents(inv);
  if (cmd == "group") return groupCommand(inv);
  if (cmd == "library") return libraryCommand(inv);
  // Must come before the search by tool id: "claude-desktop" is in the agents table too, and
  // pointAgent would take it otherwise.
  if (cmd == "claude-desktop") return claudeDesktopCommand(inv);
  // Any other tool id is a command of its own, as in `codex p/m`.
  if (const Agent* agent = findAgent(cmd)) return pointAgent(inv, *agent);
  return fail(err("unknown command " + core::quote(cmd)));
}

}  // namespace vel::standins::magpie
