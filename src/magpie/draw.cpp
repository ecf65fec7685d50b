// Magpie Image: making a model Magpie's image model, handing the image tool to the
// coding tools that can draw, the note for the AI in the shared instructions, and
// the way back to the state before.

#include "magpie/draw.h"

#include <algorithm>
#include <set>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "magpie/app.h"
#include "magpie/environment.h"
#include "magpie/harness.h"
#include "magpie/last_line.h"
#include "magpie/messages.h"
#include "magpie/provider.h"
#include "magpie/settings_edit.h"

namespace vel::magpie {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadLimit = 20s;
constexpr auto kChangeLimit = 60s;
constexpr std::string_view kNoAgent = "no agent";
constexpr std::string_view kArrow = "→";
constexpr const char* kInstructionsBackup = "shared-instructions.vellor-backup.md";
// Magpie keeps the instructions small; a backup larger than this is not one of ours.
constexpr size_t kInstructionsLimit = 4u << 20;

bool indented(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

std::string firstField(std::string_view line) {
  std::string trimmed = core::trim(line);
  size_t end = trimmed.find_first_of(" \t");
  return end == std::string::npos ? trimmed : trimmed.substr(0, end);
}

// The agents after "→", without empty entries and "no agent".
std::vector<std::string> agentsAfterArrow(std::string_view line) {
  std::vector<std::string> out;
  size_t at = line.find(kArrow);
  if (at == std::string_view::npos) return out;
  for (const auto& part : core::split(line.substr(at + kArrow.size()), ',')) {
    std::string id = core::trim(part);
    if (!id.empty() && id != kNoAgent) out.push_back(std::move(id));
  }
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Magpie's form of an agent list: comma-separated ids, or "none".
std::string idsOf(const std::vector<std::string>& agents) {
  return agents.empty() ? std::string("none") : core::join(agents, ",");
}

std::string trimLineFeeds(std::string_view s) {
  size_t from = s.find_first_not_of('\n');
  if (from == std::string_view::npos) return {};
  size_t to = s.find_last_not_of('\n');
  return std::string(s.substr(from, to - from + 1));
}

Error failed(const Context& ctx, std::string_view pattern, std::string_view word,
             const Outcome<std::string>& ran) {
  return failedAs(ctx, pattern, word, ran.value, ran.error);
}

// The instructions' backup that failed: nothing was changed.
Error noBackup(Error e) {
  return engine::marked(engine::Trouble::backup_failed, wrap(msg::kInstructionsNoBackup, e));
}

}  // namespace

// ---- the text forms ----------------------------------------------------------------

LibraryView parseLibrary(std::string_view output) {
  LibraryView view;
  std::string section;
  bool toolSeen = false, readersSeen = false;
  for (const auto& line : core::split(output, '\n')) {
    if (core::trim(line).empty()) continue;
    if (!indented(line)) {
      section = core::trim(line);
      continue;
    }
    if (section == "MCP servers" && !toolSeen && firstField(line) == kImageTool) {
      toolSeen = true;
      view.tool = true;
      view.tools = agentsAfterArrow(line);
    } else if (section == "Instructions" && !readersSeen &&
               line.find(kArrow) != std::string::npos && line.find(" lines") != std::string::npos) {
      readersSeen = true;
      view.readers = agentsAfterArrow(line);
    }
  }
  return view;
}

std::string withNote(std::string_view text, std::string_view note) {
  // 1. Every block of ours goes; the parts around it meet at one blank line. A block
  //    is an end line with the nearest begin line before it: a begin line the user
  //    left without its end (or an end without its begin) is the user's text, and
  //    what follows it is never taken for part of a block.
  std::string rest(text);
  size_t from = 0;
  for (;;) {
    size_t end = rest.find(kNoteEnd, from);
    if (end == std::string::npos) break;
    size_t begin = end < kNoteBegin.size() ? std::string::npos
                                           : rest.rfind(kNoteBegin, end - kNoteBegin.size());
    if (begin == std::string::npos) {
      from = end + kNoteEnd.size();
      continue;
    }
    std::string before = rest.substr(0, begin);
    std::string after = rest.substr(end + kNoteEnd.size());
    while (!before.empty() && before.back() == '\n') before.pop_back();
    after.erase(0, std::min(after.find_first_not_of('\n'), after.size()));
    rest = before.empty() || after.empty() ? before + after : before + "\n\n" + after;
    from = before.size();
  }
  std::string out = trimLineFeeds(rest);
  // 2. The new block at the end.
  std::string body = core::trim(note);
  if (!body.empty()) {
    if (!out.empty()) out += "\n\n";
    out += std::string(kNoteBegin) + "\n" + body + "\n" + std::string(kNoteEnd);
  }
  if (!out.empty()) out += "\n";
  return out;
}

std::string withoutNote(std::string_view text, std::string_view backup, bool haveBackup) {
  std::string cleaned = withNote(text, "");
  if (haveBackup && backup.find(kNoteBegin) == std::string_view::npos &&
      withNote(backup, "") == cleaned) {
    return std::string(backup);
  }
  return cleaned;
}

bool sameAgents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

// ---- App -------------------------------------------------------------------------

Result<LibraryView> App::library(const Context& ctx, const std::string& path) {
  auto ran = output(ctx, kReadLimit, path, {"library"});
  if (ran.error) return fail(failed(ctx, msg::kLibraryUnreadable, "library", ran));
  return parseLibrary(ran.value);
}

std::string App::instructionsBackup() const {
  std::string dir = configDir();
  return dir.empty() ? std::string() : core::joinPath(dir, kInstructionsBackup);
}

Error App::DrawReady(const Context& ctx) {
  auto held = TRY(mu_.acquire(ctx));
  return ready(ctx, kDrawSince);
}

std::string App::ImageModel(const Context& ctx) {
  auto held = mu_.acquire(ctx);
  if (!held) return {};
  std::string file = settingsFile();
  if (file.empty()) return {};
  auto model = imageGen(file);
  return model ? *model : std::string();
}

Result<engine::Drawing> App::Drawing(const Context& ctx) {
  auto held = TRY(mu_.acquire(ctx));
  std::string path = binaryPath();
  if (path.empty()) return fail(errNotInstalled());
  std::string file = settingsFile();
  if (file.empty()) return fail(err(msg::kNoSettingsFolder));
  engine::Drawing d;
  d.model = TRY(imageGen(file));
  // One listing tells the tool, its agents and the readers alike.
  LibraryView lib = TRY(library(ctx, path));
  d.tool = lib.tool;
  d.tools = std::move(lib.tools);
  d.readers = std::move(lib.readers);
  d.advised = true;
  return d;
}

Outcome<engine::Drawn> App::Draw(const Context& ctx, const std::string& model,
                                 const std::string& note) {
  engine::Drawn out;
  // 1-2. A model of the right form, and a Magpie that has the image tool.
  if (!validImageModel(model)) {
    return {out, Error::make<engine::Failure>(engine::Trouble::refused_input, msg::kBadImageModel)};
  }
  auto held = mu_.acquire(ctx);
  if (!held) return {out, held.error()};
  std::string path = binaryPath();
  if (path.empty()) return {out, errNotInstalled()};
  if (Error e = ready(ctx, kDrawSince)) return {out, e};
  std::string file = settingsFile();
  if (file.empty()) return {out, err(msg::kNoSettingsFolder)};

  // 3. What there was before.
  auto current = imageGen(file);
  if (!current) return {out, current.error()};
  out.drawing.model = *current;
  auto lib = library(ctx, path);
  if (!lib) return {out, lib.error()};
  out.drawing.tool = lib->tool;
  out.drawing.tools = lib->tools;

  // 4. The image model; from here on every problem is a row.
  if (Error e = setImageGen(file, model)) return {out, wrap(msg::kImageModelNotSet, e)};

  // 5. The tool for every coding tool that can draw.
  out.results = giveImageTool(ctx, path, model, out.drawing);

  // 6. The note, read by the tools that have the image tool.
  if (!note.empty()) {
    std::vector<std::string> given;
    for (const auto& r : out.results) {
      if (r.status == status::kConfigured || r.status == status::kAlready) given.push_back(r.id);
    }
    Advice advice = advise(ctx, path, note, given);
    out.drawing.readers = advice.readers;
    out.drawing.advised = !advice.error;
    engine::ToolResult row;
    row.id = "magpie-note";
    row.name = msg::kNoteRow;
    row.status = status::kNoted;
    if (!advice.unreadable.empty()) {
      std::vector<std::string> names;
      for (const auto& h : harnesses) {
        if (!has(advice.unreadable, h.id)) continue;
        names.emplace_back(h.name);
        row.unread.emplace_back(h.id);
      }
      row.detail = core::join(names, "、") + msg::kNoteUnread;
    }
    if (advice.error) {
      row.status = status::kFailed;
      row.detail = advice.error.message();
    }
    out.results.push_back(std::move(row));
  }
  return {out, {}};
}

std::vector<engine::ToolResult> App::giveImageTool(const Context& ctx, const std::string& path,
                                                   const std::string& model,
                                                   const engine::Drawing& before) {
  // 1-2. The coding tools Magpie found that can draw.
  auto found = detected(ctx, path);
  if (!found) {
    return {toolsRow(status::kFailed, engine::RowReason::tools_unreadable,
                     msg::kToolsUnreadable + found.error().message())};
  }
  std::vector<const Harness*> wanted;
  for (const auto& h : harnesses) {
    if (h.draws == Draws::yes && found->contains(std::string(h.name))) wanted.push_back(&h);
  }
  if (wanted.empty()) {
    return {toolsRow(status::kManual, engine::RowReason::no_drawing_tool, msg::kNoDrawingTool)};
  }

  // 3-4. Whoever had it keeps it; the wanted tools are added.
  bool exists = before.tool;
  auto give = [&](const std::vector<std::string>& agents) {
    if (exists) {
      return output(ctx, kChangeLimit, path,
                    {"library", "mcp", "agents", kImageTool, idsOf(agents)});
    }
    return output(
        ctx, kChangeLimit, path,
        {"library", "mcp", "add", kImageTool, path, "mcp", "image", "agents=" + idsOf(agents)});
  };
  std::vector<std::string> target = before.tools;
  for (const Harness* h : wanted) {
    if (!has(target, h->id)) target.emplace_back(h->id);
  }

  // 5. All at once; when Magpie refuses the list, one by one, so that one tool that
  //    cannot take it does not keep it from the others.
  std::vector<std::string> given = before.tools;
  std::map<std::string, std::string> why;  // by tool id: Magpie's last line
  if (!exists || target.size() > before.tools.size()) {
    auto all = give(target);
    if (!all.error) {
      given = target;
    } else {
      for (const Harness* h : wanted) {
        if (has(given, h->id)) continue;
        if (Error c = ctx.err()) {
          why[std::string(h->id)] = c.message();
          continue;
        }
        std::vector<std::string> list = given;
        list.emplace_back(h->id);
        auto one = give(list);
        if (one.error) {
          why[std::string(h->id)] = failureLine("library", one.value, one.error, "");
          continue;
        }
        given = std::move(list);
        exists = true;
      }
    }
  }

  // 6. One row per tool that can draw.
  std::vector<engine::ToolResult> rows;
  for (const Harness* h : wanted) {
    engine::ToolResult row;
    row.id = h->id;
    row.name = h->name;
    row.command = h->command;
    row.model = model;
    row.app = desktopState(ctx, row.id);
    if (!has(given, h->id)) {
      row.status = status::kFailed;
      row.detail = why[row.id];
    } else {
      row.status = has(before.tools, h->id) ? status::kAlready : status::kConfigured;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Error App::writeInstructions(const Context& ctx, const std::string& path,
                             const std::string& current, const std::string& next) {
  // 1. The text as it was, kept first beside Magpie's settings.
  std::string backup = instructionsBackup();
  if (backup.empty()) return noBackup(err(msg::kNoSettingsFolder));
  if (Error e = core::makeDirs(core::parentDir(backup), 0700)) return noBackup(e);
  if (Error e = core::writeFileAtomic(backup, current, 0600, ".instructions-backup-")) {
    return noBackup(e);
  }
  // 2. Magpie replaces its text with the whole file or not at all; the file goes after.
  auto file = ScratchFile::write(next, "vellor-instructions-", ".md", temp_dir_);
  if (!file) return file.error();
  auto set = output(ctx, kChangeLimit, path, {"library", "instructions", "set", file->path()});
  if (set.error) return failed(ctx, msg::kInstructionsNotWritten, "library", set);
  return {};
}

// Byte for byte, since the text goes back to Magpie with the note changed: no escape
// sequences taken out, and a text longer than what is kept of an output is refused
// rather than written back without its middle.
Result<std::string> App::sharedInstructions(const Context& ctx, const std::string& path) {
  core::Command cmd;
  cmd.program = path;
  cmd.args = {"library", "instructions"};
  cmd.env = env();
  setEnv(cmd.env, "NO_COLOR=1");
  cmd.limit = kReadLimit;
  cmd.output_limit = kInstructionsLimit;
  auto ran = runner_->run(ctx, cmd);
  if (ran.error) {
    return fail(failed(ctx, msg::kInstructionsUnreadable, "library",
                       {core::stripAnsi(ran.value.output), ran.error}));
  }
  if (ran.value.omitted > 0) {
    return fail(Error::make<engine::Failure>(
        engine::Trouble::command_failed,
        core::format(msg::kInstructionsUnreadable, msg::kInstructionsTooLong)));
  }
  return std::move(ran.value.output);
}

App::Advice App::advise(const Context& ctx, const std::string& path, const std::string& note,
                        const std::vector<std::string>& agents) {
  Advice out;
  // 1. The instructions now, whole.
  auto read = sharedInstructions(ctx, path);
  if (!read) {
    out.error = read.error();
    return out;
  }
  const std::string& current = *read;

  // 2. With the note, or without it; a text that only differs in the line feeds at its
  //    ends is left as it is.
  std::string next;
  bool write = false;
  if (note.empty()) {
    auto backup = core::readFileLimited(instructionsBackup(), kInstructionsLimit + 1);
    bool usable = backup && backup->size() <= kInstructionsLimit;
    next = withoutNote(current, usable ? *backup : std::string(), usable);
    write = current.find(kNoteBegin) != std::string::npos && next != current;
  } else {
    next = withNote(current, note);
    write = next != current && next != trimLineFeeds(current) + "\n";
  }
  if (write) {
    if (Error e = writeInstructions(ctx, path, current, next)) {
      out.error = e;
      return out;
    }
  }

  // 3. Who reads them.
  auto lib = library(ctx, path);
  if (!lib) {
    out.error = lib.error();
    return out;
  }
  out.readers = lib->readers;
  if (note.empty()) return out;

  // 4. The given agents become readers too: all at once, else one by one.
  std::vector<std::string> wanted = out.readers;
  for (const auto& a : agents) {
    if (!has(wanted, a)) wanted.push_back(a);
  }
  if (wanted.size() == out.readers.size()) return out;
  auto all = output(ctx, kChangeLimit, path, {"library", "instructions", "agents", idsOf(wanted)});
  if (!all.error) return out;
  std::vector<std::string> list = out.readers;
  for (const auto& a : agents) {
    if (has(list, a)) continue;
    std::vector<std::string> more = list;
    more.push_back(a);
    if (!ctx.err() &&
        !output(ctx, kChangeLimit, path, {"library", "instructions", "agents", idsOf(more)})
             .error) {
      list = std::move(more);
    } else {
      out.unreadable.push_back(a);
    }
  }
  return out;
}

Error App::Undraw(const Context& ctx, const std::string& model, const engine::Drawing& before) {
  auto held = TRY(mu_.acquire(ctx));
  // 1.
  std::string path = binaryPath();
  if (path.empty()) return errNotInstalled();
  std::string file = settingsFile();
  if (file.empty()) return err(msg::kNoSettingsFolder);
  std::string current = TRY(imageGen(file));

  // 2. The image model, unless the user chose another one since.
  if (current == model) {
    if (Error e = setImageGen(file, before.model)) return wrap(msg::kImageModelNotRestored, e);
  }

  // 3. The note out of the instructions.
  Advice advice = advise(ctx, path, "", {});
  if (advice.error) return advice.error;

  // 4. The readers as they were.
  if (before.advised && !sameAgents(advice.readers, before.readers)) {
    auto ran = output(ctx, kChangeLimit, path,
                      {"library", "instructions", "agents", idsOf(before.readers)});
    if (ran.error) return failed(ctx, msg::kReadersNotRestored, "library", ran);
  }

  // 5. The image tool as it was: its old agents, or gone when there was none.
  LibraryView lib = TRY(library(ctx, path));
  if (!lib.tool) return {};
  Outcome<std::string> ran{"", {}};
  if (before.tool) {
    if (sameAgents(lib.tools, before.tools)) return {};
    ran = output(ctx, kChangeLimit, path,
                 {"library", "mcp", "agents", kImageTool, idsOf(before.tools)});
  } else {
    ran = output(ctx, kChangeLimit, path, {"library", "mcp", "rm", kImageTool});
  }
  if (ran.error) return failed(ctx, msg::kImageToolNotRemoved, "library", ran);
  return {};
}

}  // namespace vel::magpie
