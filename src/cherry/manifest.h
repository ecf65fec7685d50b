#pragma once
// Cherry Studio's release manifest (latest-mac.yml, latest-linux.yml): the small part
// of YAML it uses, read line by line.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/http.h"
#include "core/result.h"

namespace vel::cherry {

struct ManifestFile {
  std::string url;
  std::string sum;  // Base64 of the SHA-512 digest
  int64_t size = 0;
};

struct Manifest {
  std::string version;
  std::vector<ManifestFile> files;
};

// Reads the manifest's text; without a version or any file entry it is refused.
Result<Manifest> parseManifest(std::string_view text);

// GETs and parses the manifest at `url` (30 seconds, at most 1 MiB).
Result<Manifest> fetchManifest(const Context& ctx, core::HttpClient& client,
                               const std::string& url);

// The last file whose address is a bare name ending in `suffix`, or nullptr.
const ManifestFile* pickFile(const Manifest& m, std::string_view suffix);

}  // namespace vel::cherry
