#pragma once
// The coding tools this program knows, how Magpie lists them, and which of the
// user's models each one should use. The tools' own settings files are Magpie's to
// edit: this program only asks it to (Claude Desktop, which the program sets up
// itself, is the one exception; see desktop.h).

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace vel::magpie {

// Whether a tool can be handed Magpie's image tool.
enum class Draws { no, yes };

struct Harness {
  std::string_view id;       // the tool's ID in Magpie's commands and in the service
  std::string_view name;     // the tool's name as `ls` lists it
  std::string_view command;  // what the user types to run it; empty for an app
  std::string_view family;   // the model family it prefers; empty when any
  Draws draws;
};

inline constexpr std::array<Harness, 12> harnesses = {{
    {"claude", "Claude Code", "claude", "claude", Draws::yes},
    {"claude-desktop", "Claude Desktop · Code", "", "claude", Draws::no},
    {"codex", "Codex", "codex", "gpt", Draws::yes},
    {"opencode", "OpenCode", "opencode", "", Draws::yes},
    {"gemini", "Gemini CLI", "gemini", "gemini", Draws::yes},
    {"qwen", "Qwen Code", "qwen", "", Draws::no},
    {"kimi", "Kimi Code", "kimi", "", Draws::yes},
    {"crush", "Crush", "crush", "", Draws::yes},
    {"droid", "Droid", "droid", "", Draws::yes},
    {"codebuddy", "CodeBuddy Code", "codebuddy", "", Draws::yes},
    {"qoder", "Qoder", "qodercli", "", Draws::yes},
    {"grok", "Grok Build", "grok", "grok", Draws::yes},
}};

inline constexpr std::string_view kClaudeDesktop = "claude-desktop";
// How `ls` names Claude Desktop, whose row above carries the page's longer name.
inline constexpr std::string_view kClaudeDesktopListed = "Claude Desktop";

// The row of `id`, or nullptr.
const Harness* harnessOf(std::string_view id);

// The family's display name in messages ("Claude", "OpenAI", ...); empty when unknown.
std::string_view vendorName(std::string_view family);

// The row about the coding tools as a whole ("magpie-agents"): Magpie's list of them
// could not be read, or holds none that fits.
engine::ToolResult toolsRow(const char* status, engine::RowReason reason, std::string detail);

// The status words of tool rows.
namespace status {
inline constexpr const char* kConfigured = "configured";
inline constexpr const char* kAlready = "already";
inline constexpr const char* kAdded = "added";
inline constexpr const char* kSkipped = "skipped";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kManual = "manual";
inline constexpr const char* kNoted = "noted";  // the note row: the note was written
inline constexpr const char* kOther = "other";
inline constexpr const char* kNone = "none";
}  // namespace status

// Magpie's `ls` as a map from a tool's listed name to its model text (before any
// " · "), leaving out absent tools.
std::map<std::string, std::string> listedTools(std::string_view output);

// The best of `models` (<provider>/<name>) for a tool of `family`, image and video
// models left out; empty when none suits.
std::string pick(const std::vector<std::string>& models, std::string_view family);

// The model a tool already on one of the user's models should stay on: that model
// while it is served, else the same model of the same group under its current key;
// empty when the tool is not on a model of `ns`, or neither is served.
std::string kept(const std::vector<std::string>& models, const std::string& current,
                 const std::string& ns);

}  // namespace vel::magpie
