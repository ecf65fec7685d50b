#pragma once
// The service's only view of the local gateway. The service holds an Engine and
// asks for further abilities by testing whether it also is a Lister, Cataloger,
// Rescanner, Drawer or Chainer (dynamic_cast). magpie::App is the implementation.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/record.h"
#include "core/result.h"

namespace vel::engine {

// Why Magpie cannot be used now, beside the snapshot's `error`, so the window can
// say it in its own language.
enum class Problem {
  busy,           // another operation holds Magpie; its state is read again soon
  not_installed,  // no executable
  port_taken,     // what answers on the gateway port is not Magpie
  no_port,        // the gateway port could not be chosen or noted in Magpie's settings
  no_version,     // the executable does not tell its version
};
constexpr auto enumNames(Problem) {
  using enum Problem;
  return std::array{EnumName{busy, "busy"}, EnumName{not_installed, "not_installed"},
                    EnumName{port_taken, "port_taken"}, EnumName{no_port, "no_port"},
                    EnumName{no_version, "no_version"}};
}

// Magpie's state as the snapshot shows it.
struct Status {
  bool installed = false;
  bool installable = false;  // filled by the service from the installer, never by Status()
  std::string path;
  bool running = false;
  bool ready = false;
  std::string version;
  std::string error;
  std::optional<Problem> reason;  // with `error`, when it is a known problem

  static constexpr auto fields() {
    return std::tuple{field("installed", &Status::installed),
                      field("installable", &Status::installable, omitEmpty),
                      field("path", &Status::path, omitEmpty),
                      field("running", &Status::running),
                      field("ready", &Status::ready),
                      field("version", &Status::version),
                      field("error", &Status::error, omitEmpty),
                      field("reason", &Status::reason, omitEmpty)};
  }
};

// The inference endpoints of one provider (full URLs; empty when absent).
struct Endpoints {
  std::string chat;
  std::string responses;
  std::string messages;
  std::string gemini;
};

// What is imported into Magpie. It leaves the process only through the import link
// and the provider settings command, so it has no JSON form.
struct Provider {
  std::string id;  // vellor-u<user>-g<group>-k<key>
  std::string name;
  std::string api_key;
  engine::Endpoints endpoints;
  std::string models_url;
  std::string balance_url;
  std::vector<std::string> models;
  bool native_compaction = false;
  bool forward_user_agent = false;
  std::string icon;  // PNG or SVG bytes; may be empty
};

// One row per tool or target of an import, a wiring or a drawing.
// Why a row reads as it does, when its detail is this program's own sentence (the
// others quote Magpie or say nothing), so the window can say it in its own language.
enum class RowReason {
  tools_unreadable,    // Magpie's list of detected tools could not be read
  nothing_served,      // the gateway does not list the group's models yet
  no_tool_detected,    // no coding tool on this computer
  no_line,             // no model of the tool's family among the group's (`family` says which)
  nothing_suits,       // no model suits a tool of no family
  added_to_menu,       // the user's own model stays; ours joined its menu
  desktop_configured,  // Claude Desktop set up; it needs a restart
  no_drawing_tool,     // no coding tool that can take the image tool
};
constexpr auto enumNames(RowReason) {
  using enum RowReason;
  return std::array{EnumName{tools_unreadable, "tools_unreadable"},
                    EnumName{nothing_served, "nothing_served"},
                    EnumName{no_tool_detected, "no_tool_detected"},
                    EnumName{no_line, "no_line"},
                    EnumName{nothing_suits, "nothing_suits"},
                    EnumName{added_to_menu, "added_to_menu"},
                    EnumName{desktop_configured, "desktop_configured"},
                    EnumName{no_drawing_tool, "no_drawing_tool"}};
}

struct ToolResult {
  std::string id;
  std::string name;
  std::string status;
  std::string detail;
  std::optional<RowReason> reason;  // with `detail`, when it is this program's own words
  std::string model;
  std::string command;
  std::string app;
  std::string family;
  std::string offer;
  std::vector<std::string> unread;  // the note's row: the tools that cannot read the note

  static constexpr auto fields() {
    return std::tuple{field("id", &ToolResult::id),
                      field("name", &ToolResult::name),
                      field("status", &ToolResult::status),
                      field("detail", &ToolResult::detail),
                      field("reason", &ToolResult::reason, omitEmpty),
                      field("model", &ToolResult::model, omitEmpty),
                      field("command", &ToolResult::command, omitEmpty),
                      field("app", &ToolResult::app, omitEmpty),
                      field("family", &ToolResult::family, omitEmpty),
                      field("offer", &ToolResult::offer, omitEmpty),
                      field("unread", &ToolResult::unread, omitEmpty)};
  }
};

// The outcome of Apply.
struct Applied {
  std::string provider_id;
  bool imported = false;
  bool models_ready = false;
  std::vector<ToolResult> results;
};

struct Catalog {
  std::vector<std::string> models;
  std::map<std::string, std::vector<std::string>> subscriptions;
  static constexpr auto fields() {
    return std::tuple{field("models", &Catalog::models),
                      field("subscriptions", &Catalog::subscriptions)};
  }
};

struct Chain {
  std::string id;
  std::string name;
  std::vector<std::string> members;
  static constexpr auto fields() {
    return std::tuple{field("id", &Chain::id), field("name", &Chain::name),
                      field("members", &Chain::members)};
  }
};

// The state of Magpie's image tool.
struct Drawing {
  std::string model;
  bool tool = false;
  std::vector<std::string> tools;
  std::vector<std::string> readers;
  bool advised = false;
  static constexpr auto fields() {
    return std::tuple{field("model", &Drawing::model, omitEmpty), field("tool", &Drawing::tool),
                      field("tools", &Drawing::tools),
                      field("readers", &Drawing::readers, omitEmpty),
                      field("advised", &Drawing::advised, omitEmpty)};
  }
};

// One test image.
struct Picture {
  std::string model;
  std::string type;  // MIME type
  std::string data;  // bytes
};

// A page of Magpie's own window.
using View = std::string;
inline constexpr const char* kViewHarnesses = "harnesses";
inline constexpr const char* kViewUsage = "usage";

// Magpie is older than a feature needs. The service shows both versions.
class Outdated : public core::ErrorNode {
 public:
  Outdated(std::string have_version, std::string need_version)
      : have(std::move(have_version)), need(std::move(need_version)) {}
  std::string message() const override {
    return "Magpie " + (have.empty() ? std::string("（读不到版本）") : have) + " 太旧，要 " + need +
           " 或更新的版本";
  }
  std::string have;
  std::string need;
};

// What kept the engine from doing what it was asked, as a closed set the window can
// say in its own language.
enum class Trouble {
  not_installed,         // no executable
  not_running,           // nothing answers on the gateway port
  settings_unreadable,   // its settings file exists but cannot be read as an object
  settings_not_written,  // its settings file could not be written
  backup_failed,         // what was there could not be backed up first; nothing changed
  command_failed,        // a sub-command ended in failure
  command_timed_out,     // a sub-command did not finish within its time
  refused_input,         // what it was given is not something it can take (a model name)
  picture_refused,       // the gateway answered a picture request with a refusal
  no_picture,            // the gateway's answer holds no usable picture
};

// One of those troubles. The text is the message this program shows; `line` is the
// engine's own words (the last output line of a failed command, secrets masked, or
// the gateway's reason for a refused picture), which may be quoted as they are; it
// may be empty.
class Failure : public core::ErrorNode {
 public:
  Failure(Trouble trouble, std::string text, std::string line = {}, Error cause = {})
      : trouble_(trouble),
        text_(std::move(text)),
        line_(std::move(line)),
        cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  const Error* cause() const override { return cause_ ? &cause_ : nullptr; }
  Trouble trouble() const { return trouble_; }
  const std::string& line() const { return line_; }

 private:
  Trouble trouble_;
  std::string text_;
  std::string line_;
  Error cause_;
};

// `e` as a Failure of `trouble`, its text unchanged; an error that already holds one,
// or a cancellation, stays as it is.
inline Error marked(Trouble trouble, Error e) {
  if (!e || e.as<Failure>() || e.cancelled()) return e;
  std::string text = e.message();
  return Error::make<Failure>(trouble, std::move(text), "", std::move(e));
}

class Engine {
 public:
  virtual ~Engine() = default;
  // Imports the provider and, when connectAll, wires the coding tools to it. The
  // record says how far it got even when it fails.
  virtual Outcome<Applied> Apply(const Context& ctx, const Provider& provider, bool connectAll) = 0;
  // Stops the engine for good.
  virtual void Close() = 0;
  // Makes sure Magpie runs and its gateway answers.
  virtual Error Prepare(const Context& ctx) = 0;
  // Quits and reopens a desktop app so it reads new settings.
  virtual Error RestartApp(const Context& ctx, const std::string& tool) = 0;
  // Returns a tool to its own default model, or undoes the desktop app's setup.
  virtual Error Restore(const Context& ctx, const std::string& tool) = 0;
  // Opens Magpie's own window at a page.
  virtual Error Show(const Context& ctx, const View& view) = 0;
  virtual engine::Status Status(const Context& ctx) = 0;
};

class Lister {
 public:
  virtual ~Lister() = default;
  virtual Outcome<std::vector<ToolResult>> Tools(const Context& ctx, const std::string& ns) = 0;
};

class Cataloger {
 public:
  virtual ~Cataloger() = default;
  virtual Result<engine::Catalog> Catalog(const Context& ctx) = 0;
};

class Rescanner {
 public:
  virtual ~Rescanner() = default;
  virtual void Rescan() = 0;
};

struct Drawn {
  engine::Drawing drawing;
  std::vector<ToolResult> results;
};

class Drawer {
 public:
  virtual ~Drawer() = default;
  virtual Outcome<Drawn> Draw(const Context& ctx, const std::string& model,
                              const std::string& note) = 0;
  virtual Error DrawReady(const Context& ctx) = 0;
  virtual Result<engine::Drawing> Drawing(const Context& ctx) = 0;
  virtual std::string ImageModel(const Context& ctx) = 0;
  virtual Result<Picture> Sketch(const Context& ctx, const std::string& prompt) = 0;
  virtual Error Undraw(const Context& ctx, const std::string& model,
                       const engine::Drawing& before) = 0;
};

class Chainer : public Cataloger {
 public:
  // The chain with this id, or nullopt when there is none.
  virtual Result<std::optional<engine::Chain>> Chain(const Context& ctx, const std::string& id) = 0;
  virtual Error ChainReady(const Context& ctx) = 0;
  virtual Error RemoveChain(const Context& ctx, const std::string& id) = 0;
  virtual Error SaveChain(const Context& ctx, const engine::Chain& chain) = 0;
  virtual Error SetTool(const Context& ctx, const std::string& tool, const std::string& model) = 0;
};

}  // namespace vel::engine
