#pragma once
// Each coding tool's own settings file, where `<tool> <model>` writes the model the
// tool uses and `ls` reads it back. A gateway model is written as magpie/<model> (the
// tool then reaches it through this gateway); a model of the tool's own as it is.
// Files are replaced whole, keep their mode, and are never rewritten when they do
// not parse.

#include <optional>
#include <string>

#include "core/result.h"
#include "standins/magpie/catalog.h"
#include "standins/magpie/env.h"

namespace vel::standins::magpie {

// Where a tool keeps its model; nullptr for tools without a settings file of their
// own here (Claude Desktop, wired through its configuration library instead).
struct ToolSettings {
  const char* tool;
  const char* file;  // inside the tool's folder
  enum class Format { json, toml } format;
  const char* key;  // the member (JSON) or top-level key (TOML) holding the model
};

const ToolSettings* settingsOf(std::string_view tool);

// The settings file's path for `tool`.
std::string settingsPath(const ToolSettings& s, const Paths& paths);

// The model the file names, nullopt when it names none (or there is no file); an
// error when the file cannot be read as its format.
Result<std::optional<std::string>> readToolModel(const ToolSettings& s, const Paths& paths);

// Sets the model (nullopt removes it, giving the tool its own default again).
Error writeToolModel(const ToolSettings& s, const Paths& paths,
                     const std::optional<std::string>& model);

}  // namespace vel::standins::magpie
