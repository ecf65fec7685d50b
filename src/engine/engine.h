#pragma once
// The service's only view of the local gateway. The service holds an Engine and
// asks for further abilities by testing whether it also is a Lister, Cataloger,
// Rescanner, Drawer or Chainer (dynamic_cast). magpie::App is the implementation.
//
// Note: engine::Result is the per-tool outcome row of the domain; the error-or-value
// template is written vel::Result<T> in this namespace.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/record.h"
#include "core/result.h"

namespace vel::engine {

// Magpie's state as the snapshot shows it.
struct Status {
  bool Installed = false;
  bool Installable = false;  // filled by the service from the installer, never by Status()
  std::string Path;
  bool Running = false;
  bool Ready = false;
  std::string Version;
  std::string Error;

  static constexpr auto fields() {
    return std::tuple{field("installed", &Status::Installed),
                      field("installable", &Status::Installable, omitEmpty),
                      field("path", &Status::Path, omitEmpty),
                      field("running", &Status::Running),
                      field("ready", &Status::Ready),
                      field("version", &Status::Version),
                      field("error", &Status::Error, omitEmpty)};
  }
};

// The inference endpoints of one provider (full URLs; empty when absent).
struct Endpoints {
  std::string Chat;
  std::string Responses;
  std::string Messages;
  std::string Gemini;
};

// What is imported into Magpie. It leaves the process only through the import link
// and the provider settings command, so it has no JSON form.
struct Provider {
  std::string ID;  // vellor-u<user>-g<group>-k<key>
  std::string Name;
  std::string APIKey;
  engine::Endpoints Endpoints;
  std::string ModelsURL;
  std::string BalanceURL;
  std::vector<std::string> Models;
  bool NativeCompaction = false;
  bool ForwardUserAgent = false;
  std::string Icon;  // PNG or SVG bytes; may be empty
};

// One row per tool or target of an import, a wiring or a drawing.
struct Result {
  std::string ID;
  std::string Name;
  std::string Status;
  std::string Detail;
  std::string Model;
  std::string Command;
  std::string App;
  std::string Family;
  std::string Offer;

  static constexpr auto fields() {
    return std::tuple{field("id", &Result::ID),
                      field("name", &Result::Name),
                      field("status", &Result::Status),
                      field("detail", &Result::Detail),
                      field("model", &Result::Model, omitEmpty),
                      field("command", &Result::Command, omitEmpty),
                      field("app", &Result::App, omitEmpty),
                      field("family", &Result::Family, omitEmpty),
                      field("offer", &Result::Offer, omitEmpty)};
  }
};

// The outcome of Apply.
struct Applied {
  std::string ProviderID;
  bool Imported = false;
  bool ModelsReady = false;
  std::vector<Result> Results;
};

struct Catalog {
  std::vector<std::string> Models;
  std::map<std::string, std::vector<std::string>> Subscriptions;
  static constexpr auto fields() {
    return std::tuple{field("models", &Catalog::Models),
                      field("subscriptions", &Catalog::Subscriptions)};
  }
};

struct Chain {
  std::string ID;
  std::string Name;
  std::vector<std::string> Members;
  static constexpr auto fields() {
    return std::tuple{field("id", &Chain::ID), field("name", &Chain::Name),
                      field("members", &Chain::Members)};
  }
};

// The state of Magpie's image tool.
struct Drawing {
  std::string Model;
  bool Tool = false;
  std::vector<std::string> Tools;
  std::vector<std::string> Readers;
  bool Advised = false;
  static constexpr auto fields() {
    return std::tuple{field("model", &Drawing::Model, omitEmpty), field("tool", &Drawing::Tool),
                      field("tools", &Drawing::Tools),
                      field("readers", &Drawing::Readers, omitEmpty),
                      field("advised", &Drawing::Advised, omitEmpty)};
  }
};

// One test image.
struct Picture {
  std::string Model;
  std::string Type;  // MIME type
  std::string Data;  // bytes
};

// A page of Magpie's own window.
using View = std::string;
inline constexpr const char* kViewHarnesses = "harnesses";
inline constexpr const char* kViewUsage = "usage";

// Magpie is older than a feature needs. The service shows both versions.
class Outdated : public core::ErrorNode {
 public:
  Outdated(std::string have, std::string need) : Have(std::move(have)), Need(std::move(need)) {}
  std::string message() const override {
    return "Magpie " + (Have.empty() ? std::string("（读不到版本）") : Have) + " 太旧，要 " + Need +
           " 或更新的版本";
  }
  std::string Have;
  std::string Need;
};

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
  virtual Outcome<std::vector<Result>> Tools(const Context& ctx, const std::string& ns) = 0;
};

class Cataloger {
 public:
  virtual ~Cataloger() = default;
  virtual vel::Result<engine::Catalog> Catalog(const Context& ctx) = 0;
};

class Rescanner {
 public:
  virtual ~Rescanner() = default;
  virtual void Rescan() = 0;
};

struct Drawn {
  engine::Drawing Drawing;
  std::vector<Result> Results;
};

class Drawer {
 public:
  virtual ~Drawer() = default;
  virtual Outcome<Drawn> Draw(const Context& ctx, const std::string& model,
                              const std::string& note) = 0;
  virtual Error DrawReady(const Context& ctx) = 0;
  virtual vel::Result<engine::Drawing> Drawing(const Context& ctx) = 0;
  virtual std::string ImageModel(const Context& ctx) = 0;
  virtual vel::Result<Picture> Sketch(const Context& ctx, const std::string& prompt) = 0;
  virtual Error Undraw(const Context& ctx, const std::string& model,
                       const engine::Drawing& before) = 0;
};

class Chainer : public Cataloger {
 public:
  // The chain with this id, or nullopt when there is none.
  virtual vel::Result<std::optional<engine::Chain>> Chain(const Context& ctx,
                                                          const std::string& id) = 0;
  virtual Error ChainReady(const Context& ctx) = 0;
  virtual Error RemoveChain(const Context& ctx, const std::string& id) = 0;
  virtual Error SaveChain(const Context& ctx, const engine::Chain& chain) = 0;
  virtual Error SetTool(const Context& ctx, const std::string& tool, const std::string& model) = 0;
};

}  // namespace vel::engine
