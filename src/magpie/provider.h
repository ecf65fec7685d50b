#pragma once
// Getting a provider into Magpie: the checks that must pass before its key leaves
// this process, the import link that carries it, and the extra settings that follow.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "engine/engine.h"

namespace vel::magpie {

// The site's public address, sent along in the import link so that Magpie can show
// where the provider comes from.
inline constexpr const char* kWebsite = "https://velloran.app";

// Refuses a provider whose identity is incomplete, whose key could break a command
// line, whose endpoints could send the key anywhere but one safe origin, or whose
// model IDs could not travel in a comma-separated list.
Error validateProvider(const engine::Provider& provider);

// magpie://import?... with the provider's identity, key, models and endpoints.
std::string importLink(const engine::Provider& provider, const std::string& website = kWebsite);

// The key=value settings of `provider set`, in the order Magpie applies them; the
// icon file, when there is one, comes last.
std::vector<std::string> providerPairs(const engine::Provider& provider,
                                       const std::string& iconPath);

// The prefix shared by every key of one user: "vellor-u7-g3-k9" gives "vellor-u7-";
// an ID without "-g" after its first character stands for itself.
std::string providerNamespace(const std::string& id);

// A temporary file of this process (mode 0600), deleted when the value goes.
class ScratchFile {
 public:
  ScratchFile() = default;
  ~ScratchFile();
  ScratchFile(ScratchFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchFile& operator=(ScratchFile&&) = delete;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // `bytes` in a new file "<stem>XXXXXX<ending>" in `dir` (empty: the system's
  // temporary folder); nothing is left behind when it cannot be written whole.
  static Result<ScratchFile> write(std::string_view bytes, std::string_view stem,
                                   std::string_view ending, const std::string& dir = "");
  // The provider's icon, ".svg" or ".png" by its content. No icon gives no file.
  static Result<ScratchFile> icon(const std::string& icon, const std::string& dir = "");
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vel::magpie
