#pragma once
// Desktop apps: Claude Desktop's configuration library, whose applied gateway
// profile this program gives the user's site models (with a receipt to undo it
// exactly), and the desktop apps whose state the tool rows show and which the
// program restarts so that they read new settings.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "magpie/app.h"
#include "magpie/locate.h"

namespace vel::magpie {

// A desktop app of a tool: its macOS bundle identifier and app names, and its
// Windows Store package.
struct DesktopApp {
  std::string_view tool;
  std::string_view bundle_id;
  std::array<std::string_view, 2> apps;  // an empty name ends the list
  std::string_view package;
};

inline constexpr std::array<DesktopApp, 2> desktops = {{
    {"codex", "com.openai.codex", {"ChatGPT.app", "Codex.app"}, "OpenAI.Codex"},
    {"claude-desktop", "com.anthropic.claudefordesktop", {"Claude.app", ""}, "Claude"},
}};

// The desktop app of `tool`, or nullptr.
const DesktopApp* desktopOf(std::string_view tool);

// The receipt of the Claude Desktop setup, in Magpie's configuration directory.
inline constexpr const char* kDesktopReceipt = "claude-desktop-velloran.json";
// Next to each profile: its bytes before this program last changed it.
inline constexpr const char* kDesktopBackup = ".velloran-backup";

// Claude Desktop's configuration library folders on `goos`, for Magpie's
// environment `env`; none when the home folder is unknown.
std::vector<std::string> claudeLibraries(Os goos, const std::vector<std::string>& env);

// The rows Claude Desktop should offer for `selected` (a model name) of `provider`:
// every Claude model of the user's providers, named in English, the selected one
// first.
Result<std::vector<DesktopModelRow>> desktopRows(const std::vector<GatewayModel>& models,
                                                 const std::string& provider,
                                                 const std::string& selected);

// CFBundleIdentifier of an XML Info.plist; empty when it is not there (a binary
// property list, say).
std::string bundleIDInPlist(std::string_view plist);

enum class DesktopAction { state, restart };

// The PowerShell script that reads the state of the app (`running`, `installed`, or
// nothing when it is not installed) or restarts it (exit status 2: it would not
// quit). `localAppData` is where a classic Claude Desktop installs.
std::string desktopScript(const DesktopApp& app, DesktopAction action,
                          const std::string& localAppData);

// Asks `stillThere` until it says no (true), every 300 ms for `wait`, then once
// more; false when the context ends first.
bool waitGone(const Context& ctx, const std::function<bool()>& stillThere,
              core::Clock::duration wait);

}  // namespace vel::magpie
